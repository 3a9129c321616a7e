#pragma once
// Signed updates: the release manifest at the update endpoint, the version rule,
// Minisign signature verification and the replacement of the program file.
//
// Everything fails closed: addresses must be https, an update must be newer than
// the running version, and a downloaded file is installed only when its signature
// verifies against the configured key; otherwise it is deleted and the program
// file stays as it was. The format and the signing steps are in docs/updates.md.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/context.hpp"

namespace vantrel::updater {

// What the update endpoint answers: the newest release.
struct Manifest {
    std::string version;    // "MAJOR.MINOR.PATCH"
    std::string notes;      // empty when the manifest has none
    std::string pub_date;   // empty when the manifest has none
    std::string url;        // where the release file is downloaded from
    std::string signature;  // the whole text of the release file's .minisig; empty when missing
};

Result<Manifest> parse_manifest(std::string_view json);

std::string format_version(const SemVer& version);
bool is_newer(const SemVer& offered, const SemVer& running);

// Fails unless the address uses https.
Result<void> require_https(std::string_view url);

// A Minisign public key (algorithm "Ed").
struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

// The key setting: one line of Base64 that decodes to the two-line text of a
// Minisign public key file.
Result<PublicKey> parse_public_key(std::string_view setting);

// A Minisign signature file.
struct Signature {
    bool prehashed = true;  // "ED": the signature covers the BLAKE2b-512 hash of the file; "Ed": the file
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<uint8_t, crypto_sign_BYTES> global_signature{};  // over signature + trusted comment
};

Result<Signature> parse_signature(std::string_view minisig);

// Checks the key id, the signature over the file and the global signature over the
// signature and the trusted comment.
Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

// One HTTP GET whose body is handed over piece by piece. `started` is called once,
// when the reply's head has arrived, with the body length if the server gave one;
// `piece` for every piece of the body. A piece handler's error ends the transfer
// with that error; a reply status outside 2xx is an error.
class Transfer {
public:
    virtual ~Transfer() = default;
    virtual Result<void> get(const std::string& url, const std::function<void(std::optional<uint64_t>)>& started,
                             const std::function<Result<void>(std::string_view)>& piece) = 0;
};

// libcurl, https only (also for every redirect), TLS verification always on.
std::shared_ptr<Transfer> https_transfer();

// Asks the endpoints in order until one answers with a usable manifest. Answers the
// manifest when its version is newer than the running one, else nothing.
Result<std::optional<Manifest>> check(Transfer& transfer, const std::vector<std::string>& endpoints,
                                      const SemVer& running);

struct DownloadEvents {
    std::function<void(std::optional<uint64_t> content_length)> started;
    std::function<void(uint64_t chunk_length)> progress;
    std::function<void()> finished;  // the whole file has arrived; verification follows
};

// Downloads the release into a temporary file next to `program`, verifies it with
// the key of `pubkey_setting` and renames it over `program`. On any failure the
// temporary file is removed and `program` is left untouched.
Result<void> download_and_install(Transfer& transfer, const Manifest& manifest, std::string_view pubkey_setting,
                                  const SemVer& running, const std::filesystem::path& program,
                                  const DownloadEvents& events);

// Removes the temporary files of the downloads still under way, for the program's
// exit: the task writing one is not waited for, and its file would stay beside the
// program. Such a download then fails.
void remove_unfinished_downloads();

}  // namespace vantrel::updater
