// libFuzzer target for the update manifest reader: any input must end in a
// manifest or a "not valid" error without a crash or sanitizer report, a manifest
// read must hold a usable version and address, and it must read the same once
// written back as JSON.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "shell/updater.hpp"

using namespace vantrel::updater;
using vantrel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto manifest = parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!manifest) {
        check(manifest.error().starts_with("the update manifest is not valid: "));
        return 0;
    }
    auto version = vantrel::parse_semver(manifest->version);
    check(version && format_version(*version) == manifest->version && !manifest->url.empty());

    nlohmann::json written = {{"version", manifest->version},
                              {"notes", manifest->notes},
                              {"pub_date", manifest->pub_date},
                              {"url", manifest->url},
                              {"signature", manifest->signature}};
    auto again = parse_manifest(written.dump());
    check(again && again->version == manifest->version && again->notes == manifest->notes &&
          again->pub_date == manifest->pub_date && again->url == manifest->url &&
          again->signature == manifest->signature);
    return 0;
}
