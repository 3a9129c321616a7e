/*
 * Finds a newer signed release and puts it in place of the program file. check asks the endpoints
 * in turn for a manifest, and download_and_install fetches the file it names; both go through
 * signed_release, so the install does not rely on an earlier check. The file is hashed while it is
 * written to a temporary file beside the program, and is renamed over the program only after the
 * hash matches the signature. The one piece of shared state is the locked set of temporary files,
 * which lets an exiting process delete them.
 */
#include "shell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <tuple>

#include "common/json_reader.hpp"
#include "common/os_error.hpp"

namespace vantrel::updater {
namespace {

// A manifest is a few hundred bytes; anything far beyond is not one.
constexpr size_t kManifestLimit = 1024 * 1024;

// The trailing space belongs to each comment prefix. What follows the trusted prefix is covered by
// a signature, so cutting one character more or less would make its verification fail.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kProgramName = "vantrel";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init returns 1 when the library is already initialised, so only a negative value is a
// failure and repeated calls cost little. The functions that parse or verify call this first.
Result<void> sodium_ready() {
    if (sodium_init() < 0) return fail("the signature library could not be initialised");
    return {};
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    // Room for the largest possible result: four characters give three bytes, and the extra three
    // cover a remainder. A text of 56 characters gets 45 bytes, then shrinks to the decoded
    // length.
    std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
    size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character it cannot decode and still
    // reports success. Comparing `end` with the end of the text is what rejects trailing rubbish,
    // line ends included.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// Lines without their line ends (LF or CRLF), trailing empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\n\nb\n\n" gives "a", "" and "b":
    // an empty line in the middle stays, so it still counts when callers compare the number of
    // lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// An absent key and a null both give an empty text, so callers cannot tell them apart from "". A
// value of another type is an error, not a default.
Result<std::string> optional_text(const nlohmann::json& manifest, const char* key) {
    auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(std::string("the update manifest is not valid: `") + key + "` is not a text");
    return it->get<std::string>();
}

Result<std::string> required_text(const nlohmann::json& manifest, const char* key) {
    auto text = optional_text(manifest, key);
    if (text && text->empty()) return fail(std::string("the update manifest is not valid: `") + key + "` is missing");
    return text;
}

// The files of the downloads under way: an exit does not wait for the task that
// writes one, so it removes them itself.
struct UnfinishedDownloads {
    std::mutex lock;
    std::set<std::filesystem::path> paths;
};

UnfinishedDownloads& unfinished_downloads() {
    // Never destroyed: a download task may still end after static destruction began.
    static auto* downloads = new UnfinishedDownloads;
    return *downloads;
}

// Removes the file when it goes out of scope, unless released.
class TempFile {
public:
    // The file must already exist under this path. From here on either the destructor or an exit
    // removes it, whichever comes first.
    explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {
        std::lock_guard lock(unfinished_downloads().lock);
        unfinished_downloads().paths.insert(path_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (path_.empty()) return;
        // The lock spans both the removal and the erase, so a cleanup at exit sees the path either
        // still listed or completely dealt with. Removing a file that is already gone merely
        // fails, and that result is ignored.
        std::lock_guard lock(unfinished_downloads().lock);
        ::unlink(path_.c_str());
        unfinished_downloads().paths.erase(path_);
    }
    const std::filesystem::path& path() const { return path_; }
    // The file has become the program: it is no longer ours to remove.
    void release() {
        std::lock_guard lock(unfinished_downloads().lock);
        unfinished_downloads().paths.erase(path_);
        // The empty path is the mark that the destructor has nothing to do; path() is of no use
        // after this.
        path_.clear();
    }

private:
    std::filesystem::path path_;
};

Result<void> write_all(int fd, std::string_view bytes) {
    // write may take fewer bytes than it is offered: if 4 of 10 are taken, the next pass offers
    // the other 6. A call interrupted by a signal is repeated with the same bytes.
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write the update file: " + os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

// --- the libcurl transfer ----------------------------------------------------

class CurlTransfer final : public Transfer {
public:
    Result<void> get(const std::string& url, const TimeLimit& limit,
                     const std::function<Result<void>(std::optional<uint64_t>)>& started,
                     const std::function<Result<void>(std::string_view)>& piece) override {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) return fail("cannot start a download");
        Exchange exchange(curl.get(), limit, started, piece);
        char error_buffer[CURL_ERROR_SIZE] = "";
        CURL* handle = curl.get();
        // Every option counts: a libcurl that cannot restrict the protocols or
        // verify certificates must not download updates.
        CURLcode set = CURLE_OK;
        // The first failure sticks and later options are skipped, so the one check after the list
        // covers them all. Numbers are passed as long (1L) because curl_easy_setopt is variadic
        // and reads that type.
        auto option = [&](CURLoption name, auto value) {
            if (set == CURLE_OK) set = curl_easy_setopt(handle, name, value);
        };
        option(CURLOPT_URL, url.c_str());
        option(CURLOPT_PROTOCOLS_STR, "https");
        option(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        option(CURLOPT_FOLLOWLOCATION, 1L);
        option(CURLOPT_MAXREDIRS, 10L);
        option(CURLOPT_SSL_VERIFYPEER, 1L);
        option(CURLOPT_SSL_VERIFYHOST, 2L);
        option(CURLOPT_NOSIGNAL, 1L);
        option(CURLOPT_CONNECTTIMEOUT, 30L);
        // A stalled download ends instead of hanging the update button for ever.
        option(CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Together with the limit above: less than one byte per second, averaged over 60 seconds,
        // ends the transfer.
        option(CURLOPT_LOW_SPEED_TIME, 60L);
        // A server that trickles bytes ends at the overall limit, checked here
        // about once a second.
        option(CURLOPT_NOPROGRESS, 0L);
        option(CURLOPT_XFERINFOFUNCTION, &CurlTransfer::progress);
        option(CURLOPT_XFERINFODATA, &exchange);
        option(CURLOPT_ERRORBUFFER, error_buffer);
        option(CURLOPT_WRITEFUNCTION, &CurlTransfer::write);
        option(CURLOPT_WRITEDATA, &exchange);
        if (set != CURLE_OK) return fail(std::string("cannot set up the download: ") + curl_easy_strerror(set));

        CURLcode code = curl_easy_perform(handle);
        // Looked at before curl's own code: when a callback stops the transfer, curl reports only
        // that it was aborted, while `failure` holds the actual reason.
        if (!exchange.failure.empty()) return fail(exchange.failure);
        if (code != CURLE_OK) {
            std::string cause = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
            return fail("cannot download " + url + ": " + cause);
        }
        // A reply without a body never reached the write callback.
        if (!exchange.head_seen) {
            // This is where the status of such a reply gets checked; without it a 404 with an
            // empty body would count as a success.
            if (auto head = exchange.take_head(); !head) return fail(head.error());
        }
        return {};
    }

private:
    // The state of one transfer, handed to both curl callbacks as their user pointer. It only
    // points at the caller's limit and functions, which is enough because get blocks until the
    // transfer is over.
    struct Exchange {
        Exchange(CURL* curl, const TimeLimit& limit, const std::function<Result<void>(std::optional<uint64_t>)>& started,
                 const std::function<Result<void>(std::string_view)>& piece)
            : curl(curl), limit(&limit), started(&started), piece(&piece), deadline(start + limit.base) {}

        CURL* curl;
        const TimeLimit* limit;
        const std::function<Result<void>(std::optional<uint64_t>)>* started;
        const std::function<Result<void>(std::string_view)>* piece;
        bool head_seen = false;
        std::string failure;
        // Must stay declared before `deadline`: members are initialised in declaration order, and
        // the deadline is computed from this value.
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        // Until the head has arrived, the reply's length is unknown: only the base time.
        std::chrono::steady_clock::time_point deadline;

        // Runs once per transfer, before the first piece is passed on. It rejects any status
        // outside 200 to 299, so an error page never reaches the receiver, then extends the
        // deadline to suit the announced length and lets `started` refuse the transfer. curl gives
        // a length of -1 when the server announced none.
        Result<void> take_head() {
            head_seen = true;
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            if (status < 200 || status > 299) {
                char* where = nullptr;
                curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &where);
                return fail(std::string(where ? where : "the update server") + " answered with HTTP status " +
                            std::to_string(status));
            }
            curl_off_t length = -1;
            curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            auto announced = length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt;
            deadline = start + limit->total(announced);
            return (*started)(announced);
        }
    };

    // libcurl calls this for each piece of the body. An error from the head, from `started` or
    // from `piece` is kept in `failure`, and the returned error value makes curl stop; no
    // exception is involved.
    static size_t write(char* data, size_t size, size_t count, void* user) {
        auto* exchange = static_cast<Exchange*>(user);
        Result<void> result;
        if (!exchange->head_seen) result = exchange->take_head();
        if (result) result = (*exchange->piece)(std::string_view(data, size * count));
        if (!result) {
            exchange->failure = result.error();
            return CURL_WRITEFUNC_ERROR;
        }
        return size * count;
    }

    static int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* exchange = static_cast<Exchange*>(user);
        // Zero lets the transfer go on and any other value aborts it. The deadline is read afresh
        // on each call because take_head moves it once the length is known.
        if (std::chrono::steady_clock::now() < exchange->deadline) return 0;
        auto allowed = std::chrono::duration_cast<std::chrono::seconds>(exchange->deadline - exchange->start);
        char* where = nullptr;
        curl_easy_getinfo(exchange->curl, CURLINFO_EFFECTIVE_URL, &where);
        exchange->failure = "cannot download " + std::string(where ? where : "the update") + ": it took longer than " +
                            std::to_string(allowed.count()) + " seconds";
        return 1;
    }
};

}  // namespace

Result<Manifest> parse_manifest(std::string_view json) {
    auto read = read_json(json);
    if (!read) return fail("the update manifest is not valid: " + read.fault().to_string());
    const nlohmann::json& value = read.value();
    if (!value.is_object()) return fail("the update manifest is not valid: it is not an object");
    Manifest manifest;
    // All five are read before the loop looks at them, and the first bad one in this order is
    // reported. A missing signature passes here and is refused later by parse_signature, with a
    // message of its own.
    std::pair<std::string*, Result<std::string>> fields[] = {
        {&manifest.version, required_text(value, "version")},
        {&manifest.notes, optional_text(value, "notes")},
        {&manifest.pub_date, optional_text(value, "pub_date")},
        {&manifest.url, required_text(value, "url")},
        {&manifest.signature, optional_text(value, "signature")},
    };
    for (auto& [field, text] : fields) {
        if (!text) return fail(text.error());
        *field = std::move(*text);
    }
    // Parsed only to reject a malformed version early; the manifest keeps the text as it was sent.
    if (auto version = parse_semver(manifest.version); !version)
        return fail("the update manifest is not valid: " + version.error());
    return manifest;
}

std::string format_version(const SemVer& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

// Compares numbers from left to right, so 1.10.0 is newer than 1.9.9. Equal versions are not
// newer, which also rules out reinstalling the running one.
bool is_newer(const SemVer& offered, const SemVer& running) {
    return std::tie(offered.major, offered.minor, offered.patch) >
           std::tie(running.major, running.minor, running.patch);
}

Result<void> require_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    std::string start(url.substr(0, scheme.size()));
    for (char& c : start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (start != scheme || url.size() == scheme.size())
        return fail("update addresses must use https: " + std::string(url));
    return {};
}

std::chrono::seconds TimeLimit::total(std::optional<uint64_t> announced) const {
    // A rate of zero means a fixed limit, and also keeps the division below from dividing by zero.
    // Otherwise the time grows with the length: a base of 60 s at 1000 bytes per second and 90,500
    // announced bytes give 60 + 90 = 150 s. With no announced length, max_length is assumed.
    if (bytes_per_second == 0) return base;
    return base + std::chrono::seconds(announced.value_or(max_length) / bytes_per_second);
}

Result<PublicKey> parse_public_key(std::string_view setting) {
    if (auto ready = sodium_ready(); !ready) return fail(ready.error());
    if (setting.empty()) return fail("no update signing key is configured");
    // The setting is base64 of the whole two-line key file, and the second of those lines is
    // base64 again, hence the two decoding steps.
    auto text = base64_decode(setting);
    if (!text) return fail("the update signing key is not valid");
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail("the update signing key is not valid");
    auto bytes = base64_decode(lines[1]);
    // The decoded line is a two-byte algorithm mark, an eight-byte key id and the 32-byte key, 42
    // bytes in all. That is why the id is copied from offset 2 and the key from offset 10.
    if (!bytes || bytes->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return fail("the update signing key is not valid");
    PublicKey key;
    std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

Result<Signature> parse_signature(std::string_view minisig) {
    if (auto ready = sodium_ready(); !ready) return fail(ready.error());
    if (minisig.empty()) return fail("the update has no signature");
    auto lines = lines_of(minisig);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return fail("the update signature is malformed");
    auto bytes = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // Line two holds the mark, the key id and a 64-byte signature, 74 bytes together; line four
    // holds a bare 64-byte signature. Checking the sizes first is what allows the fixed offsets
    // below.
    if (!bytes || bytes->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
        return fail("the update signature is malformed");
    // The legacy algorithm "Ed" signs the whole file, which then has to be held in
    // memory to be checked: releases are signed prehashed.
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd')
        return fail("the update signature is not prehashed (minisign -l); sign releases without -l");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'D') return fail("the update signature uses an unknown algorithm");
    Signature signature;
    std::copy_n(bytes->begin() + 2, signature.key_id.size(), signature.key_id.begin());
    std::copy_n(bytes->begin() + 10, signature.signature.size(), signature.signature.begin());
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::copy(global->begin(), global->end(), signature.global_signature.begin());
    return signature;
}

Result<SemVer> signed_version(const PublicKey& key, const Signature& signature) {
    if (auto ready = sodium_ready(); !ready) return fail(ready.error());
    if (signature.key_id != key.key_id) return fail("the update is signed with another key");
    // The global signature covers the 64 bytes of the file signature followed by the trusted
    // comment, which binds the two: a comment taken from another release fails here. The comment
    // is read only after this check.
    std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
        0)
        return fail("the trusted comment of the update signature is not valid");
    std::string_view comment = signature.trusted_comment;
    // The comment must be the program name, one space and the version, with nothing else that
    // parse_semver would not accept.
    std::string prefix = std::string(kProgramName) + " ";
    if (!comment.starts_with(prefix)) return fail("the update signature is not for a release of vantrel");
    auto version = parse_semver(comment.substr(prefix.size()));
    if (!version) return fail("the update signature is not for a release of vantrel");
    return *version;
}

Result<void> verify_file_hash(const PublicKey& key, const Signature& signature, const FileHash& hash) {
    if (auto ready = sodium_ready(); !ready) return fail(ready.error());
    if (signature.key_id != key.key_id) return fail("the update is signed with another key");
    // The signature was made over the hash, not over the file's bytes, so the 64 bytes of the hash
    // are the message here.
    if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0)
        return fail("the update signature does not match the downloaded file");
    return {};
}

// Meant for the exit. A task still writing keeps its open descriptor, but the name is gone, so its
// later chmod fails and nothing is installed.
void remove_unfinished_downloads() {
    UnfinishedDownloads& downloads = unfinished_downloads();
    std::lock_guard lock(downloads.lock);
    for (const auto& path : downloads.paths) ::unlink(path.c_str());
    downloads.paths.clear();
}

void remove_stale_downloads(const std::filesystem::path& program) {
    // The names that mkostemp gives: the prefix and six characters.
    std::string prefix = "." + program.filename().string() + ".update-";
    std::error_code error;
    // With the error code passed in, a folder that cannot be opened gives an empty loop instead of
    // an exception. For a program called "app" the prefix has 12 characters, so names of 18 match.
    // Only the name is judged, so a download under way would lose its file too: run this before
    // one starts.
    for (const auto& entry : std::filesystem::directory_iterator(program.parent_path(), error)) {
        std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        const std::filesystem::path& path = entry.path();
        if (::unlink(path.c_str()) == 0)
            std::fprintf(stderr, "[updater] removed %s, left by an earlier download\n", path.c_str());
    }
}

std::shared_ptr<Transfer> https_transfer() { return std::make_shared<CurlTransfer>(); }

namespace {

// What the release key vouches for in a manifest.
struct SignedRelease {
    PublicKey key;
    Signature signature;
    SemVer version;
};

// The manifest's own version is not signed: only the version of the signed
// comment counts, and it must be the one the manifest offers, so that an old
// signed release cannot pass for a new one.
Result<SignedRelease> signed_release(const Manifest& manifest, std::string_view pubkey_setting) {
    auto key = parse_public_key(pubkey_setting);
    if (!key) return fail(key.error());
    auto signature = parse_signature(manifest.signature);
    if (!signature) return fail(signature.error());
    auto version = signed_version(*key, *signature);
    if (!version) return fail(version.error());
    // Compared as text, so the manifest must spell the version exactly as format_version does: a
    // signed 1.2.3 matches "1.2.3" but not "1.2.3-beta".
    if (format_version(*version) != manifest.version)
        return fail("the update signature is for version " + format_version(*version) + ", not " + manifest.version);
    return SignedRelease{*key, *signature, *version};
}

}  // namespace

Result<std::optional<Manifest>> check(Transfer& transfer, const std::vector<std::string>& endpoints,
                                      std::string_view pubkey_setting, const SemVer& running) {
    // Holds the latest failure while the endpoints are tried, so the caller learns why the last
    // one failed. The initial text is returned only when the list is empty.
    Result<std::optional<Manifest>> outcome = fail("no update endpoint is configured");
    for (const std::string& endpoint : endpoints) {
        if (auto https = require_https(endpoint); !https) {
            outcome = fail(https.error());
            continue;
        }
        std::string body;
        auto fetched = transfer.get(endpoint, kManifestTime, [](std::optional<uint64_t>) -> Result<void> { return {}; },
                                    [&](std::string_view piece) -> Result<void> {
                                        if (body.size() + piece.size() > kManifestLimit)
                                            return fail("the update manifest is too large");
                                        body.append(piece);
                                        return {};
                                    });
        if (!fetched) {
            outcome = fail(fetched.error());
            continue;
        }
        auto manifest = parse_manifest(body);
        if (!manifest) {
            outcome = fail(manifest.error());
            continue;
        }
        auto release = signed_release(*manifest, pubkey_setting);
        if (!release) {
            outcome = fail(release.error());
            continue;
        }
        // The first endpoint with a properly signed manifest decides, even when it offers nothing
        // newer; the remaining ones are not asked. An empty optional means up to date, as opposed
        // to an error.
        if (!is_newer(release->version, running)) return std::optional<Manifest>();
        return std::optional<Manifest>(std::move(*manifest));
    }
    return outcome;
}

Result<void> download_and_install(Transfer& transfer, const Manifest& manifest, std::string_view pubkey_setting,
                                  const SemVer& running, const std::filesystem::path& program,
                                  const DownloadEvents& events) {
    // Everything that can be refused without the file is refused before downloading it.
    auto release = signed_release(manifest, pubkey_setting);
    if (!release) return fail(release.error());
    if (!is_newer(release->version, running))
        return fail("version " + format_version(release->version) + " is not newer than the running version " +
                    format_version(running));
    if (auto https = require_https(manifest.url); !https) return fail(https.error());

    struct stat program_stat {};
    if (::stat(program.c_str(), &program_stat) != 0 || !S_ISREG(program_stat.st_mode))
        return fail("cannot find the program file " + program.string());

    // Beside the program, so that the final rename stays on one file system.
    std::string name = (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
    // mkostemp replaces the six X characters inside `name` itself, so the real path is known only
    // after this call. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail("cannot write the update next to the program: " + os_error_text(errno));
    TempFile temp(name);
    crypto_generichash_state hashing;
    // The full 64-byte BLAKE2b hash is the one that prehashed minisign signatures are made over.
    // The final call has to ask for the same length.
    crypto_generichash_init(&hashing, nullptr, 0, crypto_generichash_BYTES_MAX);
    uint64_t received = 0;
    const std::string too_large = "the update is larger than " + std::to_string(kDownloadLimit >> 20) + " MiB";
    auto downloaded = transfer.get(
        manifest.url, kDownloadTime,
        [&](std::optional<uint64_t> length) -> Result<void> {
            if (length && *length > kDownloadLimit) return fail(too_large);
            events.started(length);
            return {};
        },
        [&](std::string_view piece) -> Result<void> {
            // Needed even when the length was checked, since a server may announce none.
            // `received` never exceeds the limit, so the subtraction cannot wrap: with a limit of
            // 100 and 90 received, a piece of 10 passes and one of 11 is refused.
            if (piece.size() > kDownloadLimit - received) return fail(too_large);
            received += piece.size();
            if (auto written = write_all(fd, piece); !written) return written;
            crypto_generichash_update(&hashing, reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
            events.progress(piece.size());
            return {};
        });
    bool synced = downloaded && ::fsync(fd) == 0;
    // Saved at once because close may change errno. The value matters only when the fsync ran and
    // failed.
    int sync_error = errno;
    ::close(fd);
    if (!downloaded) return fail(downloaded.error());
    if (!synced) return fail("cannot write the update file: " + os_error_text(sync_error));
    // Reports the end of the transfer, not of the installation: the signature check and the
    // replacement still follow and can fail.
    events.finished();

    FileHash hash;
    crypto_generichash_final(&hashing, hash.data(), hash.size());
    if (auto verified = verify_file_hash(release->key, release->signature, hash); !verified)
        return fail(verified.error());
    // mkostemp creates the file for its owner only, so the program's permission bits are carried
    // over, with full owner access added: 0555 becomes 0755. The mask leaves out set-user-id and
    // similar bits.
    if (::chmod(temp.path().c_str(), (program_stat.st_mode & 0777) | S_IRWXU) != 0)
        return fail("cannot make the update executable: " + os_error_text(errno));
    // rename replaces the name in one step, so the path leads to either the old program or the
    // complete new one. The running process keeps using the old file until it is restarted.
    if (::rename(temp.path().c_str(), program.c_str()) != 0)
        return fail("cannot replace the program file: " + os_error_text(errno));
    temp.release();
    // Makes the rename itself durable; the update is in place either way.
    int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace vantrel::updater
