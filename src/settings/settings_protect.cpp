#include "settings/settings_protect.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/os_error.hpp"
#include "common/user_dirs.hpp"
#include "common/utf8.hpp"
#include "settings/regular_file.hpp"

namespace vantrel {

namespace {

using SecretKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// First bytes of every sealed value; the last one is the format's version.
constexpr std::array<unsigned char, 4> kMarker{0x89, 'V', 'K', 0x01};

// sodium_init returns 1 rather than an error when the library is already set up, so both entry
// points can call this each time.
void init_sodium() {
    if (sodium_init() < 0) {
        std::fputs("[settings] libsodium cannot be initialised\n", stderr);
        std::abort();
    }
}

Result<std::filesystem::path> key_file_path() {
    const auto data = user_data_dir();
    if (!data) return fail("No user data folder for the settings key (HOME is not set)");
    return *data / "vantrel" / "settings-key";
}

// Reads the key file; nothing when it does not exist. Only a regular file of this
// user is read: whoever owns it can read or replace the key, and anything else put
// in its place (a named pipe, a device) could hold the program up. A file of this
// user that others can read is made owner-only again.
Result<std::optional<SecretKey>> read_key_file(const std::filesystem::path& path) {
    auto file = open_regular_file(path, O_NOFOLLOW);
    if (!file) {
        if (file.error().not_regular()) return fail("The settings key file " + path.string() + " is not a regular file");
        if (file.error().error == ENOENT) return std::optional<SecretKey>();
        return fail(os_error_text(file.error().error));
    }
    const int fd = file->fd;
    const struct stat& info = file->info;
    SecretKey key{};
    size_t got = 0;
    int error = 0;
    if (info.st_uid != ::geteuid()) {
        ::close(fd);
        return fail("The settings key file " + path.string() + " belongs to another user");
    }
    if ((info.st_mode & 077) != 0) {
        if (::fchmod(fd, 0600) != 0) {
            error = errno;
        } else {
            std::fprintf(stderr, "[settings] the settings key file %s was open to other users; it is owner-only again\n",
                         path.c_str());
        }
    }
    if (error == 0 && static_cast<size_t>(info.st_size) == key.size()) {
        while (got < key.size()) {
            const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : 0;
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    if (error != 0) return fail(os_error_text(error));
    if (got != key.size()) return fail("The settings key file " + path.string() + " is damaged");
    return std::optional<SecretKey>(key);
}

// Writes a fresh key under a temporary name and links it into place, so that a
// concurrent creator never sees a partial file and the first one wins.
Result<void> create_key_file(const std::filesystem::path& path) {
    if (auto made = create_private_directories(path.parent_path()); !made) return made;
    // The temporary file lies in the target's own folder because a hard link cannot cross file
    // systems. mkostemp writes the real name into `temp`, which link and unlink then use.
    std::string temp = (path.parent_path() / ".settings-key.XXXXXX").string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return fail(os_error_text(errno));
    SecretKey key{};
    crypto_secretbox_keygen(key.data());
    size_t written = 0;
    int error = 0;
    while (written < key.size()) {
        const ssize_t n = ::write(fd, key.data() + written, key.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        written += static_cast<size_t>(n);
    }
    // The bytes are synced before the link gives them their final name, so that a crash does not
    // leave a short key file there.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    sodium_memzero(key.data(), key.size());
    // Unlike a rename, link never replaces an existing file. EEXIST counts as success: another
    // creator's key is in place and the one generated here is dropped.
    if (error == 0 && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) error = errno;
    ::unlink(temp.c_str());
    if (error != 0) return fail(os_error_text(error));
    return {};
}

// After creating the file the key is read back from disk, not taken from create_key_file, because
// a concurrent creator may have won and its key is the one that later opens the value.
Result<SecretKey> user_key() {
    auto path = key_file_path();
    if (!path) return fail(path.error());
    auto existing = read_key_file(*path);
    if (!existing) return fail(existing.error());
    if (*existing) return **existing;
    if (auto created = create_key_file(*path); !created) return fail(created.error());
    auto fresh = read_key_file(*path);
    if (!fresh) return fail(fresh.error());
    if (!*fresh) return fail(os_error_text(ENOENT));
    return **fresh;
}

}  // namespace

Result<std::string> protect_api_key(std::string_view api_key) {
    if (api_key.empty()) return std::string();
    init_sodium();
    auto key = user_key();
    if (!key) return fail(key.error());

    // With a 4-byte marker, 24-byte nonce and 16-byte tag, a 32-character API key gives 76 sealed
    // bytes.
    std::vector<unsigned char> sealed(kMarker.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                      api_key.size());
    std::copy(kMarker.begin(), kMarker.end(), sealed.begin());
    unsigned char* nonce = sealed.data() + kMarker.size();
    // A secret box nonce must not repeat under the same key, so each call draws a new one; it is
    // stored in clear because opening needs it.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(api_key.data()),
                          api_key.size(), nonce, key->data());
    sodium_memzero(key->data(), key->size());

    // The length macro counts the terminating NUL: 76 sealed bytes need 104 characters plus 1.
    std::string text(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating NUL
    return text;
}

std::string unprotect_api_key(std::string_view stored) {
    if (stored.empty()) return std::string();
    init_sodium();
    std::vector<unsigned char> sealed(stored.size());
    size_t length = 0;
    // With no end pointer given, the decoder fails on trailing characters. A plain key that
    // happens to be valid Base64 still comes back unchanged, because its decoded bytes lack the
    // marker.
    if (sodium_base642bin(sealed.data(), sealed.size(), stored.data(), stored.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length < kMarker.size() || !std::equal(kMarker.begin(), kMarker.end(), sealed.begin())) {
        return std::string(stored);  // a plain key written by hand
    }
    const size_t overhead = kMarker.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // From here on the marker says the value was sealed, so failures return an empty string and
    // never the stored text. This check also keeps the subtraction for `plain` from wrapping
    // around.
    if (length < overhead) return std::string();
    auto path = key_file_path();
    if (!path) return std::string();
    auto key = read_key_file(*path);
    if (!key) {
        std::fprintf(stderr, "[settings] the API key cannot be opened, so it is taken as empty: %s\n",
                     key.error().c_str());
        return std::string();
    }
    if (!*key) return std::string();
    const unsigned char* nonce = sealed.data() + kMarker.size();
    std::string plain(length - overhead, '\0');
    const int opened =
        crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                   length - kMarker.size() - crypto_secretbox_NONCEBYTES, nonce, (*key)->data());
    sodium_memzero((*key)->data(), (*key)->size());
    if (opened != 0 || !is_valid_utf8(plain)) return std::string();
    return plain;
}

}  // namespace vantrel
