#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "common/user_dirs.hpp"
#include "common/utf8.hpp"
#include "settings/regular_file.hpp"
#include "settings/settings_protect.hpp"

namespace vantrel {

namespace {

// One table reads both the settings file and a JSON value handed in. to_json writes the same nine
// names, so a field added here must be added there too, or the next save drops it.
const JsonRecord<Settings> kSettingsRecord{
    "Settings",
    {
        json_text("server_url", &Settings::server_url),
        json_text("api_key", &Settings::api_key),
        json_text("audio_device", &Settings::audio_device),
        json_u32("fps", &Settings::fps),
        json_text("hotkey", &Settings::hotkey, JsonPresence::Defaulted),
        json_text("screenshot_hotkey", &Settings::screenshot_hotkey, JsonPresence::Defaulted),
        json_text("output_format", &Settings::output_format, JsonPresence::Defaulted),
        json_u32("quality", &Settings::quality, JsonPresence::Defaulted),
        json_bool("show_cursor", &Settings::show_cursor, JsonPresence::Defaulted),
    }};

// Every save, and every load-change-save, of this process.
std::mutex& settings_lock() {
    // A function-local static is built on first use, and the language makes that safe when several
    // threads arrive together.
    static std::mutex lock;
    return lock;
}

// Set once the program is ending; read and written under settings_lock().
bool saves_ended = false;

// The key is a separate argument because the file gets the sealed form and
// settings_to_compact_json the plain one. ordered_json keeps the members in the order written
// here.
nlohmann::ordered_json to_json(const Settings& s, const std::string& api_key) {
    return nlohmann::ordered_json{
        {"server_url", s.server_url}, {"api_key", api_key},
        {"audio_device", s.audio_device},  {"fps", s.fps},
        {"hotkey", s.hotkey},           {"screenshot_hotkey", s.screenshot_hotkey},
        {"output_format", s.output_format}, {"quality", s.quality},
        {"show_cursor", s.show_cursor},
    };
}

std::string dump(const nlohmann::ordered_json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A saved record takes a few hundred bytes; a larger file is no record of ours, and
// reading it whole would hold the start and every capture behind it.
constexpr size_t kMaxSettingsBytes = 1024 * 1024;

// A named pipe or a device in the file's place reads as no file, without waiting;
// so does a file over the size cap, read no further than the cap.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    auto file = open_regular_file(path);
    if (!file) return std::nullopt;
    const int fd = file->fd;
    std::optional<std::string> bytes;
    if (file->info.st_size <= static_cast<off_t>(kMaxSettingsBytes)) bytes.emplace();
    char buffer[65536];
    while (bytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        // It may have grown since fstat.
        if (n < 0 || bytes->size() + static_cast<size_t>(n) > kMaxSettingsBytes) bytes.reset();
        else bytes->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        // write may accept only part: if 4 of 10 bytes are taken, the next round offers the
        // remaining 6.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// A crash at any point leaves either the old file or the new one, never a part.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    // The temporary file goes in the target's own directory because a rename cannot cross file
    // systems. A bare "settings.json" has no parent path, hence ".".
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    std::string temp = (dir / ".settings.json.XXXXXX").string();
    // The X characters are overwritten in place, so from here on temp holds the real file name.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return fail(os_error_text(errno));
    Result<void> written = write_all(fd, bytes);
    // The contents must reach the disk before the rename does, or a crash could leave the new name
    // on an incomplete file.
    if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
    // The descriptor is closed even after a failure, but the first error is the one reported.
    if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    // The new file is already in place, so a directory that cannot be opened or synced does not
    // fail the save.
    if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        (void)::fsync(dir_fd);  // makes the rename itself durable
        ::close(dir_fd);
    }
    return {};
}

// The record as the file holds it, the API key still sealed; nothing when the file
// cannot be read or holds no record.
std::optional<Settings> read_stored_record(const std::filesystem::path& path) {
    const auto bytes = read_whole_file(path);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    auto read = read_json_record(*bytes, kSettingsRecord);
    if (!read) return std::nullopt;
    return std::move(read.value());
}

// A file that is there but does not load (one stray comma written by hand is
// enough) still holds the user's server, key and shortcuts, which the save about to
// replace it would lose. It is kept beside it under a name of its own: the link
// fails rather than take a name an earlier copy holds, and keeps the bytes and the
// mode as they were.
Result<void> keep_unloadable_file(const std::filesystem::path& path) {
    struct stat info {};
    // Nothing needs keeping when the file is missing, is not a regular file (lstat does not follow
    // a symbolic link) or loads properly.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || read_stored_record(path)) return {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path.string() + ".unreadable-" + stamp;
    // The first copy takes the plain stamped name; another one within the same second gets "-2",
    // then "-3".
    for (int n = 1;; ++n) {
        const std::string kept = n == 1 ? base : base + "-" + std::to_string(n);
        if (::link(path.c_str(), kept.c_str()) == 0) {
            std::fprintf(stderr,
                         "[settings] the settings file %s could not be read; it is kept as %s, and the new settings "
                         "take its place\n",
                         path.c_str(), kept.c_str());
            return {};
        }
        // Only a taken name is worth another try. Any other error stops the save, so the old file
        // is not replaced without a copy.
        if (errno != EEXIST) {
            return fail("The settings file " + path.string() + " could not be read, nor kept: " + os_error_text(errno));
        }
    }
}

// The caller must hold settings_lock(). The key is sealed before the disk is touched, so a failure
// there leaves the existing file alone. Keeping an unloadable file only adds a second link, so the
// settings path stays occupied until the rename.
Result<void> save_locked(const Settings& settings) {
    if (saves_ended) return fail("The program is ending");
    const std::filesystem::path path = settings_path();
    auto stored_key = protect_api_key(settings.api_key);
    if (!stored_key) return fail(stored_key.error());
    if (auto kept = keep_unloadable_file(path); !kept) return kept;
    return replace_file(path, dump(to_json(settings, *stored_key), 2));
}

}  // namespace

std::string default_hotkey() { return "Ctrl+Shift+G"; }
std::string default_screenshot_hotkey() { return "Ctrl+Shift+S"; }
std::string default_output_format() { return "both"; }
std::string default_upload_server() { return VANTREL_DEFAULT_SERVER_URL; }

// Loading also comes through here, so even a read may create the directory. Failure to create it
// is ignored at this point and shows up when the file is opened or written.
std::filesystem::path settings_path() {
    if (const char* env = std::getenv("VANTREL_SETTINGS_DIR"); env && is_valid_utf8(env)) {
        const std::filesystem::path dir(env);
        if (!dir.empty()) (void)create_private_directories(dir);
        return dir / "settings.json";
    }
    const auto config = user_config_dir();
    // Without both user directories the path is relative to the working directory.
    if (config && user_data_dir()) {
        const std::filesystem::path dir = *config / "morva-clone" / "MorvaClone" / "config";
        (void)create_private_directories(dir);
        return dir / "settings.json";
    }
    return "settings.json";
}

// Takes no lock on purpose: update_settings calls it while holding the lock, and a std::mutex
// cannot be locked twice by one thread.
Settings load_settings() {
    auto settings = read_stored_record(settings_path());
    if (!settings) return Settings{};
    settings->api_key = unprotect_api_key(settings->api_key);
    return std::move(*settings);
}

Result<void> save_settings(Settings settings) {
    std::lock_guard lock(settings_lock());
    return save_locked(settings);
}

// The change is applied to what the file holds now, so fields it does not touch keep their latest
// saved values. It runs with the lock held and must not call save_settings or update_settings
// itself.
Result<void> update_settings(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(settings_lock());
    Settings settings = load_settings();
    change(settings);
    return save_locked(settings);
}

// Waits for a save in progress to finish before closing the door to later ones.
void end_settings_saves() {
    std::lock_guard lock(settings_lock());
    saves_ended = true;
}

// The key is taken as given, with no unsealing, unlike a key read from the file.
Result<Settings> settings_from_json(const nlohmann::json& value) {
    auto read = read_json_record_from_value(value, kSettingsRecord);
    if (!read) return fail(read.fault().to_string());
    return std::move(read.value());
}

std::string settings_to_compact_json(const Settings& settings) { return dump(to_json(settings, settings.api_key), -1); }

}  // namespace vantrel
