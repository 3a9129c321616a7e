// libFuzzer target for the update signature parser and the check of its trusted
// comment: any input must end in a signature or an error without a crash or
// sanitizer report; a signature read must read the same once written back; and a
// version is only ever taken from a comment that is exactly "vantrel X.Y.Z".

#include "fuzz_check.hpp"
#include "shell/updater.hpp"

namespace {

using namespace vantrel::updater;
using vantrel::fuzz::as_text;
using vantrel::fuzz::base64;
using vantrel::fuzz::check;

// The key that signed the seeds in corpus_update_signature, so that the seeds reach the
// comment check past the signature.
constexpr std::string_view kSeedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkEwMzhGNDRGRTkxMzZFClJXUnVFK2xQOURpZ0QvVmZCNy9jNjlyaGVVOTJs"
    "VWVUa2R0M0NQdEdRVkhMdUplYUR4c1l4ZkZKCg==";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const PublicKey key = *parse_public_key(kSeedKey);
    auto signature = parse_signature(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!signature) {
        check(!signature.error().empty());
        return 0;
    }

    // CRLF line ends keep a comment that itself ends in a carriage return whole.
    std::string written = "untrusted comment: fuzz\r\n" + base64("ED" + as_text(signature->key_id) +
                                                                 as_text(signature->signature)) +
                          "\r\ntrusted comment: " + signature->trusted_comment + "\r\n" +
                          base64(as_text(signature->global_signature)) + "\r\n";
    auto again = parse_signature(written);
    check(again && again->key_id == signature->key_id && again->signature == signature->signature &&
          again->trusted_comment == signature->trusted_comment &&
          again->global_signature == signature->global_signature);

    auto version = signed_version(key, *signature);
    if (version) check(signature->trusted_comment == "vantrel " + format_version(*version));
    (void)verify_file_hash(key, *signature, FileHash{});
    return 0;
}
