#pragma once
// Signed updates: the release manifest at the update endpoint, the version rule,
// Minisign signature verification and the replacement of the program file.
//
// Everything fails closed: addresses must be https, the version that the release
// key signed must be the offered one and newer than the running version, and a
// downloaded file is installed only when its signature verifies against the
// configured key; otherwise it is deleted and the program file stays as it was.
// The format and the signing steps are in docs/updates.md.

#include <sodium.h>

#include <array>
#include <chrono>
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

// The largest release file that is downloaded; a program is a small fraction of it.
constexpr uint64_t kDownloadLimit = 128ull << 20;

// How long one GET may take from its start to its end: `base`, and one second more
// for every `bytes_per_second` bytes that the reply announces (`max_length` when it
// announces no length).
struct TimeLimit {
    std::chrono::seconds base;
    uint64_t bytes_per_second = 0;  // 0: the limit does not grow with the length
    uint64_t max_length = 0;

    std::chrono::seconds total(std::optional<uint64_t> announced) const;
};

// A manifest is small: a few minutes is ample even on a poor link. A download
// may take as long as its length needs at 32 KiB/s.
constexpr TimeLimit kManifestTime{std::chrono::minutes(3)};
constexpr TimeLimit kDownloadTime{std::chrono::minutes(5), 32 * 1024, kDownloadLimit};

// A Minisign signature file of the prehashed algorithm "ED" (minisign's default):
// the signature covers the BLAKE2b-512 hash of the file.
struct Signature {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<uint8_t, crypto_sign_BYTES> global_signature{};  // over signature + trusted comment
};

Result<Signature> parse_signature(std::string_view minisig);

// The version that the signature's trusted comment names. The comment counts only
// once the key id and the global signature (over the signature and the comment)
// show that the release key made it, and it must read exactly "vantrel X.Y.Z":
// a signature of any other file names no version of this program.
Result<SemVer> signed_version(const PublicKey& key, const Signature& signature);

using FileHash = std::array<uint8_t, crypto_generichash_BYTES_MAX>;  // BLAKE2b-512

// Checks the signature over the hash of the file.
Result<void> verify_file_hash(const PublicKey& key, const Signature& signature, const FileHash& hash);

// One HTTP GET whose body is handed over piece by piece, ended with an error when it
// lasts longer than `limit` allows. `started` is called once, when the reply's head
// has arrived, with the body length if the server gave one; `piece` for every piece
// of the body. An error of either handler ends the transfer with that error; a reply
// status outside 2xx is an error.
class Transfer {
public:
    virtual ~Transfer() = default;
    virtual Result<void> get(const std::string& url, const TimeLimit& limit,
                             const std::function<Result<void>(std::optional<uint64_t>)>& started,
                             const std::function<Result<void>(std::string_view)>& piece) = 0;
};

// libcurl, https only (also for every redirect), TLS verification always on.
std::shared_ptr<Transfer> https_transfer();

// Asks the endpoints in order until one answers with a usable manifest: one whose
// signature, made with the key of `pubkey_setting`, names its version. Answers the
// manifest when that version is newer than the running one, else nothing.
Result<std::optional<Manifest>> check(Transfer& transfer, const std::vector<std::string>& endpoints,
                                      std::string_view pubkey_setting, const SemVer& running);

struct DownloadEvents {
    std::function<void(std::optional<uint64_t> content_length)> started;
    std::function<void(uint64_t chunk_length)> progress;
    std::function<void()> finished;  // the whole file has arrived; verification follows
};

// Checks, as `check` does, that the release key signed the manifest's version and
// that it is newer than `running`, downloads the release into a temporary file next to `program`
// (at most kDownloadLimit bytes, hashed on the way), verifies it with the key of
// `pubkey_setting` and renames it over `program`. On any failure the temporary
// file is removed and `program` is left untouched.
Result<void> download_and_install(Transfer& transfer, const Manifest& manifest, std::string_view pubkey_setting,
                                  const SemVer& running, const std::filesystem::path& program,
                                  const DownloadEvents& events);

// Removes the temporary files of the downloads still under way, for the program's
// exit: the task writing one is not waited for, and its file would stay beside the
// program. Such a download then fails.
void remove_unfinished_downloads();

// Removes the temporary files that downloads of an earlier run of the program left
// beside `program` (a run that was killed cannot remove its own).
void remove_stale_downloads(const std::filesystem::path& program);

}  // namespace vantrel::updater
