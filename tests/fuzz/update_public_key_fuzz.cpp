// libFuzzer target for the parser of the update key setting: any input must end
// in a key or an error without a crash or sanitizer report, and a key read must
// read the same once written back as a minisign key file in Base64.

#include "fuzz_check.hpp"
#include "shell/updater.hpp"

using namespace vantrel::updater;
using vantrel::fuzz::as_text;
using vantrel::fuzz::base64;
using vantrel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto key = parse_public_key(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!key) {
        check(!key.error().empty());
        return 0;
    }
    std::string file = "untrusted comment: fuzz\n" + base64("Ed" + as_text(key->key_id) + as_text(key->key)) + "\n";
    auto again = parse_public_key(base64(file));
    check(again && again->key_id == key->key_id && again->key == key->key);
    return 0;
}
