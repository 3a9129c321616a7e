#include "settings/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "settings/settings_protect.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object, then restores it.
class ScopedVariable {
  public:
    // A null `value` unsets the variable. The old value is copied before the change, because
    // setenv and unsetenv may invalidate the pointer that getenv returned.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    // Empty means the variable was not set at all, which the destructor restores differently from
    // a variable set to "".
    std::optional<std::string> old_;
};

// Returns the bytes unchanged, or "" when the file cannot be opened, so a missing file looks like
// an empty one here.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Replaces the content of an existing file but keeps its mode, and follows a symbolic link. The
// parent folder must already exist.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Keeps only the nine permission bits, so results compare directly with values such as 0600. If
// stat fails, the test is marked failed and 0 is returned.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // folders.
        root_ = fs::temp_directory_path() / ("vantrel-settings-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run that never reached TearDown may have left under the same
        // name.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The settings folder is named but not created, so that a test can check that loading or
        // saving creates it.
        dir_ = root_ / "settings";
        file_ = dir_ / "settings.json";
        settings_env_.emplace("VANTREL_SETTINGS_DIR", dir_.c_str());
        // The key file lives under this folder, so redirecting it keeps the tests away from the
        // user's own key.
        data_env_.emplace("XDG_DATA_HOME", (root_ / "data").c_str());
    }
    void TearDown() override {
        // Resetting the optionals runs the destructors, which put the old environment back.
        settings_env_.reset();
        data_env_.reset();
        fs::remove_all(root_);
    }

    // Puts `text` in place of the settings file and loads it. The folder is created first because
    // a test may call this before any load or save has made it.
    Settings load_text(std::string_view text) {
        fs::create_directories(dir_);
        write_file(file_, text);
        return load_settings();
    }

    fs::path root_, dir_, file_;
    std::optional<ScopedVariable> settings_env_, data_env_;
};

// Compared byte for byte, so member order, the two-space indent and the missing final newline all
// count. An empty API key is stored as "", not sealed.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"server_url\": \"https://morva.app\",\n"
    "  \"api_key\": \"\",\n"
    "  \"audio_device\": \"\",\n"
    "  \"fps\": 30,\n"
    "  \"hotkey\": \"Ctrl+Shift+G\",\n"
    "  \"screenshot_hotkey\": \"Ctrl+Shift+S\",\n"
    "  \"output_format\": \"both\",\n"
    "  \"quality\": 50,\n"
    "  \"show_cursor\": true\n"
    "}";

TEST_F(SettingsFile, DefaultRecordAndFirstLoadCreatesOnlyTheFolder) {
    const Settings defaults;
    EXPECT_EQ(defaults.server_url, "https://morva.app");
    EXPECT_EQ(defaults.fps, 30u);
    EXPECT_EQ(defaults.hotkey, "Ctrl+Shift+G");
    EXPECT_EQ(defaults.screenshot_hotkey, "Ctrl+Shift+S");
    EXPECT_EQ(defaults.output_format, "both");
    EXPECT_EQ(defaults.quality, 50u);
    EXPECT_TRUE(defaults.show_cursor);

    // Loading with no file gives the defaults and creates the folder for its owner only, but must
    // not write a settings file.
    EXPECT_EQ(load_settings(), Settings{});
    EXPECT_TRUE(fs::is_directory(dir_));
    EXPECT_EQ(mode_of(dir_), 0700u);
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SettingsFile, ReadsGoodFilesAndFallsBackToDefaultsOnBadOnes) {
    Settings custom;
    custom.server_url = "http://127.0.0.1:9";
    custom.api_key = "k";
    custom.audio_device = "mic";
    custom.fps = 60;
    // Left without its closing brace so that each case can append more members or a fault.
    const std::string head = R"({"server_url":"http://127.0.0.1:9","api_key":"k","audio_device":"mic","fps":60)";
    Settings zero_fps = custom;
    // An fps of 0 and a quality of 500 come back as read: loading checks the type and the 32-bit
    // range, not whether a value is sensible.
    zero_fps.fps = 0;
    zero_fps.quality = 500;
    Settings all = custom;
    all.hotkey = "Alt+F1";
    all.screenshot_hotkey = "F9";
    all.output_format = "gif";
    all.quality = 7;
    all.show_cursor = false;
    Settings without_quality = all;
    without_quality.quality = 50;

    // The first four fields are required and the rest take defaults when absent, in both the
    // object and the array form. One bad field discards the whole record, good values included:
    // 4294967296 is one past the largest u32, so even the server address falls back. Unknown
    // members are skipped and names are case-sensitive, so "Fps" may hold a string, but a repeated
    // "fps", a byte order mark, a comment or invalid UTF-8 rejects the file.
    const std::pair<std::string, Settings> cases[] = {
        {head + "}", custom},
        {head + R"(,"hotkey":"Alt+F1","screenshot_hotkey":"F9","output_format":"gif","quality":7,"show_cursor":false})",
         all},
        {R"({"fps":60,"audio_device":"mic","api_key":"k","server_url":"http://127.0.0.1:9"})", custom},
        {R"({"fps":60,"audio_device":"mic","api_key":"k","server_\u0075rl":"http://127.0.0.1:9"})", custom},
        {head + R"(,"hotkey":"Alt+F1","screenshot_hotkey":"F9","output_format":"gif","show_cursor":false})",
         without_quality},
        {head + R"(,"extra":{"deep":[[[{"x":null}]]]},"Fps":"x"})", custom},
        {head + "}\n\n \r\n\t", custom},
        {R"(["http://127.0.0.1:9","k","mic",60])", custom},
        {R"(["http://127.0.0.1:9","k","mic",0,"Ctrl+Shift+G","Ctrl+Shift+S","both",500])", zero_fps},
        {R"({"server_url":"http://127.0.0.1:9","api_key":"k","audio_device":"mic","fps":0,"quality":500})",
         zero_fps},
        // Each of these loads as the default record.
        {"", Settings{}},
        {"not json", Settings{}},
        {"{", Settings{}},
        {"null", Settings{}},
        {"\"settings\"", Settings{}},
        {"[]", Settings{}},
        {R"({"server_url":"http://127.0.0.1:9","api_key":"k","audio_device":"mic"})", Settings{}},
        {R"({"api_key":"k","audio_device":"mic","fps":60})", Settings{}},
        {R"({"server_url":"x","audio_device":"mic","fps":60})", Settings{}},
        {R"({"server_url":"x","api_key":"k","fps":60})", Settings{}},
        {R"({"server_url":"x","api_key":"k","audio_device":"mic","fps":-1})", Settings{}},
        {R"({"server_url":"x","api_key":"k","audio_device":"mic","fps":29.97})", Settings{}},
        {R"({"server_url":"x","api_key":"k","audio_device":"mic","fps":"30"})", Settings{}},
        {R"({"server_url":"x","api_key":"k","audio_device":"mic","fps":4294967296})", Settings{}},
        {R"({"server_url":"x","api_key":"k","audio_device":"mic","fps":1e400})", Settings{}},
        {R"({"server_url":"x","api_key":"k","audio_device":"mic","fps":99999999999999999999999})", Settings{}},
        {head + R"(,"hotkey":null})", Settings{}},
        {head + R"(,"show_cursor":1})", Settings{}},
        {head + R"(,"fps":60})", Settings{}},
        {head + "} x", Settings{}},
        {head + "}}", Settings{}},
        {head + ",}", Settings{}},
        {"// settings\n" + head + "}", Settings{}},
        {"\xEF\xBB\xBF" + head + "}", Settings{}},
        {R"({"server_url":"x","api_key":"k","audio_device":"mic)" "\xFF" R"(","fps":60})", Settings{}},
        {R"({"server_url":"x","api_key":"k","audio_device":"mic","fps":60,"unknown":")" "\xC0" R"("})", Settings{}},
        {R"(["x","k","mic",60,"a","b","mp4",50,true,"tenth"])", Settings{}},
        {R"(["x","k","mic"])", Settings{}},
    };
    // Every case overwrites the same file, so the text is printed on a mismatch to tell which one
    // failed.
    for (const auto& [text, expected] : cases) EXPECT_EQ(load_text(text), expected) << text;
}

// The bytes that this thread has read so far, from files and devices alike.
uint64_t bytes_read_by_this_thread() {
    std::ifstream io("/proc/thread-self/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/thread-self/io";
    return 0;
}

// The files in the settings folder other than settings.json itself.
std::set<std::string> others_in(const fs::path& dir, const fs::path& file) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path() != file) names.insert(entry.path().filename().string());
    return names;
}

// A device in the file's place is not read at all (a link to /dev/zero would read
// until memory runs out), loads the defaults, and is replaced by the next save
// without a copy kept of it.
TEST_F(SettingsFile, ADeviceInPlaceOfTheFileIsNotReadAndGivesWayToASave) {
    fs::create_directories(dir_);
    fs::create_symlink("/dev/zero", file_);
    const uint64_t before = bytes_read_by_this_thread();
    EXPECT_EQ(load_settings(), Settings{});
    EXPECT_LT(bytes_read_by_this_thread() - before, 4096u) << "the device was read";

    ::testing::internal::CaptureStderr();
    const auto saved = save_settings(Settings{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(file_), kDefaultFile);
    EXPECT_EQ(others_in(dir_, file_), std::set<std::string>{});
}

// A folder in the file's place loads the defaults; a save fails with the system's
// text and leaves the folder and what it holds as they were.
TEST_F(SettingsFile, AFolderInPlaceOfTheFileLoadsTheDefaultsAndIsLeftAlone) {
    fs::create_directories(file_);
    write_file(file_ / "inside", "kept");
    EXPECT_EQ(load_settings(), Settings{});
    ::testing::internal::CaptureStderr();
    const auto saved = save_settings(Settings{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file(file_ / "inside"), "kept");
    EXPECT_EQ(others_in(dir_, file_), std::set<std::string>{});
}

// A file over the size cap loads as a damaged one does, without being read whole,
// and the next save keeps it aside.
TEST_F(SettingsFile, AFileOverTheSizeCapLoadsTheDefaultsUnread) {
    Settings custom;
    custom.fps = 60;
    const std::string record = R"({"server_url":"https://morva.app","api_key":"","audio_device":"","fps":60})";
    constexpr size_t cap = 1024 * 1024;
    const std::pair<size_t, Settings> cases[] = {{cap, custom}, {cap + 1, Settings{}}};
    for (const auto& [size, expected] : cases)
        EXPECT_EQ(load_text(record + std::string(size - record.size(), ' ')), expected) << size << " bytes";

    // A gigabyte, sparse, so that it takes no room.
    fs::resize_file(file_, 1ull << 30);
    const uint64_t before = bytes_read_by_this_thread();
    EXPECT_EQ(load_settings(), Settings{});
    EXPECT_LT(bytes_read_by_this_thread() - before, 2 * cap) << "the file was read whole";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_settings(custom));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("could not be read; it is kept as"), std::string::npos) << said;
    const auto kept = others_in(dir_, file_);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::file_size(dir_ / *kept.begin()), 1ull << 30);
    EXPECT_EQ(load_settings(), custom);
}

TEST_F(SettingsFile, SavesTheExactFileFormatAndLoadsItBack) {
    ASSERT_TRUE(save_settings(Settings{}));
    EXPECT_EQ(read_file(file_), kDefaultFile);
    EXPECT_EQ(mode_of(file_), 0600u);

    Settings odd;
    odd.server_url = "https://a.example";
    // The NUL is added as a separate character because a string literal converted to std::string
    // would end there.
    odd.audio_device = std::string("quote\" back\\ feed\n tab\t cr\r bs\b ff\f unit\x1f nul") + '\0' +
                       " del\x7f caf\xC3\xA9 \xF0\x9F\x94\x8A speaker";
    odd.fps = 0;
    odd.hotkey = "";
    odd.output_format = "anything";
    // The largest u32, which must be written in full and read back without wrapping.
    odd.quality = 4294967295u;
    odd.show_cursor = false;
    ASSERT_TRUE(save_settings(odd));
    const std::string expected =
        "{\n"
        "  \"server_url\": \"https://a.example\",\n"
        "  \"api_key\": \"\",\n"
        "  \"audio_device\": \"quote\\\" back\\\\ feed\\n tab\\t cr\\r bs\\b ff\\f unit\\u001f nul\\u0000 "
        "del\x7f caf\xC3\xA9 \xF0\x9F\x94\x8A speaker\",\n"
        "  \"fps\": 0,\n"
        "  \"hotkey\": \"\",\n"
        "  \"screenshot_hotkey\": \"Ctrl+Shift+S\",\n"
        "  \"output_format\": \"anything\",\n"
        "  \"quality\": 4294967295,\n"
        "  \"show_cursor\": false\n"
        "}";
    EXPECT_EQ(read_file(file_), expected);
    EXPECT_EQ(load_settings(), odd);
}

TEST_F(SettingsFile, UnknownKeysDisappearAtTheNextSave) {
    // The text also leaves out the optional members, so the saved file shows both that `extra` is
    // gone and that the defaults are written out.
    const Settings loaded = load_text(
        R"({"server_url":"https://morva.app","api_key":"","audio_device":"","fps":30,"extra":[1,2]})");
    ASSERT_TRUE(save_settings(loaded));
    EXPECT_EQ(read_file(file_), kDefaultFile);
}

TEST_F(SettingsFile, TheApiKeyIsStoredProtected) {
    Settings signed_in;
    signed_in.api_key = "secret-key-\xC3\xA9";
    ASSERT_TRUE(save_settings(signed_in));
    const std::string text = read_file(file_);
    // No part of the plain key may be readable anywhere in the file, not just in its own member.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    const auto stored = nlohmann::json::parse(text).at("api_key").get<std::string>();
    EXPECT_EQ(stored.size() % 4, 0u);  // standard Base64 with padding
    // This opening marks a sealed value; loading uses such a marker to tell a sealed key from a
    // plain one.
    EXPECT_TRUE(stored.starts_with("iVZLA"));
    EXPECT_EQ(load_settings(), signed_in);

    // The first save of a non-empty key created this file and its folder, both restricted to the
    // owner.
    const fs::path key_file = root_ / "data" / "vantrel" / "settings-key";
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
    EXPECT_EQ(fs::file_size(key_file), 32u);

    // Each save seals afresh; the key file stays.
    ASSERT_TRUE(save_settings(signed_in));
    EXPECT_NE(nlohmann::json::parse(read_file(file_)).at("api_key").get<std::string>(), stored);
    EXPECT_EQ(load_settings().api_key, signed_in.api_key);
}

TEST_F(SettingsFile, PlainKeysLoadAndUnopenableSealedKeysSignOut) {
    ASSERT_TRUE(protect_api_key("warm-up"));  // creates the user's key file
    const std::string sealed = *protect_api_key("key");
    std::string damaged = sealed;
    // Swapping one character for A, or for B if it is already A, always changes the value while
    // keeping it Base64. The position lies past the opening that marks a sealed key, so it is
    // still taken as sealed and fails to open.
    damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
    // Text that is not recognised as sealed is returned unchanged, while sealed text that does not
    // open gives an empty key. The cut to 12 characters leaves whole groups of four, so that case
    // is well-formed Base64 that is merely too short.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain-key", "plain-key"},
        {"dGVzdA==", "dGVzdA=="},  // valid Base64 without the marker is a plain key
        {"not base64!", "not base64!"},
        {sealed, "key"},
        {damaged, ""},
        {sealed.substr(0, 12), ""},
    };
    for (const auto& [stored, expected] : cases) {
        // The stored text is pasted into the JSON without escaping, so a case must not contain a
        // quote or a backslash.
        EXPECT_EQ(load_text(R"({"server_url":"s","api_key":")" + stored + R"(","audio_device":"","fps":1})").api_key,
                  expected)
            << stored;
    }
    // Without the key file the sealed value cannot be opened, and trying must not create a new
    // key, which could never open it either.
    fs::remove(root_ / "data" / "vantrel" / "settings-key");
    EXPECT_EQ(unprotect_api_key(sealed), "");
    EXPECT_FALSE(fs::exists(root_ / "data" / "vantrel" / "settings-key"));
}

// A file that does not load still holds what the user chose: a save keeps it, byte
// for byte and with its mode, beside the new file, and a later one never takes the
// place of an earlier copy.
TEST_F(SettingsFile, ASaveKeepsAFileThatDoesNotLoadBesideTheNewOne) {
    Settings signed_in;
    signed_in.api_key = "secret-key";
    ASSERT_TRUE(save_settings(signed_in));
    const std::string sealed = read_file(file_);
    // Drops the final newline and brace, then adds them back after a comma, so one character makes
    // an otherwise complete file unreadable.
    const std::string broken = sealed.substr(0, sealed.size() - 2) + ",\n}";  // a trailing comma
    ASSERT_EQ(load_text(broken), Settings{});
    // Differs from the 0600 of a fresh save, so the check below can tell that the copy kept the
    // mode of the file it came from.
    fs::permissions(file_, fs::perms(0640));

    // Maps the name of every other entry in the folder to its bytes. A temporary file left by a
    // save would be counted too, and break the size checks.
    const auto kept_copies = [&] {
        std::map<std::string, std::string> kept;
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path() != file_) kept[entry.path().filename().string()] = read_file(entry.path());
        return kept;
    };
    ::testing::internal::CaptureStderr();
    // This save finds the broken file in its way and must set it aside before writing the new one.
    ASSERT_TRUE(save_settings(Settings{}));
    const std::string said = ::testing::internal::GetCapturedStderr();
    auto kept = kept_copies();
    ASSERT_EQ(kept.size(), 1u);
    const std::string first = kept.begin()->first;
    EXPECT_TRUE(first.starts_with("settings.json.unreadable-")) << first;
    EXPECT_EQ(kept.begin()->second, broken);
    EXPECT_EQ(mode_of(dir_ / first), 0640u);
    // The message must name both paths, since it is how the user learns where the old settings
    // went.
    EXPECT_EQ(said, "[settings] the settings file " + file_.string() + " could not be read; it is kept as " +
                        (dir_ / first).string() + ", and the new settings take its place\n");
    EXPECT_EQ(read_file(file_), kDefaultFile);

    // A file that loads is replaced without a copy.
    ASSERT_TRUE(save_settings(signed_in));
    EXPECT_EQ(kept_copies().size(), 1u);

    // Broken twice more, at once: each gets a copy of its own, the first stays.
    write_file(file_, "second");
    ::testing::internal::CaptureStderr();
    // An update loads before it saves, so here it starts from the defaults, and it must set the
    // broken file aside just as a plain save does.
    ASSERT_TRUE(update_settings([](Settings& s) { s.fps = 15; }));
    write_file(file_, "third");
    ASSERT_TRUE(save_settings(Settings{}));
    ::testing::internal::GetCapturedStderr();
    kept = kept_copies();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[first], broken);
    // Only the prefix of a copy's name is known, so the copies are compared by content. A multiset
    // would also show a copy made twice.
    std::multiset<std::string> contents;
    for (const auto& [name, bytes] : kept) contents.insert(bytes);
    EXPECT_EQ(contents, (std::multiset<std::string>{broken, "second", "third"}));
    EXPECT_EQ(load_settings(), Settings{});
}

// The key file is used only while it is the user's alone; anything put in its
// place signs out (with the reason on standard error) and is never overwritten.
class KeyFile : public SettingsFile {
  protected:
    // The base SetUp must run first, since it sets the paths and variables that the save uses.
    // That save creates the key file, and the bytes of both files are then kept so that each case
    // can start from the same state.
    void SetUp() override {
        SettingsFile::SetUp();
        signed_in_.api_key = "secret-key";
        ASSERT_TRUE(save_settings(signed_in_));
        key_file_ = root_ / "data" / "vantrel" / "settings-key";
        copy_ = root_ / "copy-of-key";
        key_ = read_file(key_file_);
        sealed_settings_ = read_file(file_);
    }

    // `tamper` runs on a restored, working pair of files. `reason` is the exact text expected both
    // on standard error and in the failed save.
    struct Case {
        const char* name;
        std::function<void()> tamper;
        std::string reason;
    };
    // For each case, restores a working state, applies the tampering, then checks that loading
    // gives an empty key with the reason and that saving fails with the same reason. Neither the
    // key file nor the settings file may change.
    void expect_signed_out(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // An earlier case may have left a link here, and writing without removing it would go
            // through to its target.
            fs::remove(key_file_);
            fs::remove(copy_);
            write_file(key_file_, key_);
            // A newly written file gets its mode from the umask, and a key file open to others
            // would be reported and changed by the load below.
            fs::permissions(key_file_, fs::perms(0600));
            write_file(file_, sealed_settings_);
            // Proves that the restored files work, so that the failure after tampering comes from
            // the tampering alone.
            ASSERT_EQ(load_settings().api_key, "secret-key");
            c.tamper();
            const std::string tampered = read_file(key_file_);

            ::testing::internal::CaptureStderr();
            EXPECT_EQ(load_settings().api_key, "");
            EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                      "[settings] the API key cannot be opened, so it is taken as empty: " + c.reason + "\n");
            // A new key is not sealed with it, and it is left as it is.
            EXPECT_EQ(save_settings(signed_in_), fail(c.reason));
            EXPECT_EQ(read_file(key_file_), tampered);
            // The refused save must leave the old sealed key in place, so it can be opened again
            // if the right key file returns.
            EXPECT_EQ(read_file(file_), sealed_settings_);
        }
    }

    Settings signed_in_;
    fs::path key_file_, copy_;
    std::string key_, sealed_settings_;
};

TEST_F(KeyFile, OpenToOthersItIsMadeOwnerOnlyAgainAndUsed) {
    // The mode is the only fault here, so it is repaired and reported instead of signing the user
    // out, as the cases below do.
    fs::permissions(key_file_, fs::perms(0644));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_settings().api_key, "secret-key");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[settings] the settings key file " + key_file_.string() +
                  " was open to other users; it is owner-only again\n");
    EXPECT_EQ(mode_of(key_file_), 0600u);
}

// The size must be exactly 32 bytes: the two damaged files hold 31 and 33.
TEST_F(KeyFile, ALinkOrAWrongSizeSignsOut) {
    expect_signed_out({
        {"a link to the right key",
         [&] {
             // The link leads to the correct key bytes, so the refusal can only come from the link
             // itself.
             write_file(copy_, key_);
             fs::remove(key_file_);
             fs::create_symlink(copy_, key_file_);
         },
         "Too many levels of symbolic links (os error 40)"},
        {"one byte short", [&] { write_file(key_file_, key_.substr(1)); },
         "The settings key file " + key_file_.string() + " is damaged"},
        {"one byte long", [&] { write_file(key_file_, key_ + "x"); },
         "The settings key file " + key_file_.string() + " is damaged"},
    });
}

TEST_F(KeyFile, OneOfAnotherUserSignsOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    // Content and mode stay right; only the owner differs.
    expect_signed_out({
        {"owned by another user", [&] { ASSERT_EQ(::chown(key_file_.c_str(), 65534, 65534), 0); },
         "The settings key file " + key_file_.string() + " belongs to another user"},
    });
}

// Runs the work on a thread of its own; the test fails when the work waits more
// than 10 s, as an open of the named pipe at `fifo` waits for a writer.
template <class Work>
auto without_waiting_on(const fs::path& fifo, Work work) {
    auto outcome = std::async(std::launch::async, work);
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "opening " << fifo << " waited for a writer";
        // A writer lets each blocked open go on, so that the test ends.
        do {
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        } while (outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    }
    return outcome.get();
}

// A named pipe in place of the key file must not hold start-up: it is refused at
// once, as anything but a regular file is, and left where it is.
TEST_F(SettingsFile, ANamedPipeInPlaceOfTheKeyFileIsRefusedWithoutWaiting) {
    Settings signed_in;
    signed_in.api_key = "secret-key";
    ASSERT_TRUE(save_settings(signed_in));
    const fs::path key_file = root_ / "data" / "vantrel" / "settings-key";
    fs::remove(key_file);
    ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0);

    ::testing::internal::CaptureStderr();
    const auto [loaded, saved] =
        without_waiting_on(key_file, [&] { return std::pair{load_settings(), save_settings(signed_in)}; });
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string reason = "The settings key file " + key_file.string() + " is not a regular file";
    EXPECT_EQ(loaded.api_key, "");
    EXPECT_EQ(said, "[settings] the API key cannot be opened, so it is taken as empty: " + reason + "\n");
    EXPECT_EQ(saved, fail(reason));
    EXPECT_TRUE(fs::is_fifo(key_file));
}

// Nor must one in place of the settings file: it loads at once as no file, and the
// next save puts the settings in its place.
TEST_F(SettingsFile, ANamedPipeInPlaceOfTheSettingsFileLoadsAsNoFileWithoutWaiting) {
    fs::create_directories(dir_);
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);

    ::testing::internal::CaptureStderr();
    const auto [loaded, updated] = without_waiting_on(file_, [] {
        return std::pair{load_settings(), update_settings([](Settings& settings) { settings.fps = 60; })};
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(loaded, Settings{});
    EXPECT_TRUE(updated) << updated.error();
    EXPECT_TRUE(fs::is_regular_file(file_));
    Settings expected;
    expected.fps = 60;
    EXPECT_EQ(load_settings(), expected);
}

TEST_F(SettingsFile, AnUnwritableFolderFailsWithTheSystemText) {
    // A folder cannot be created below a regular file, whoever runs the test. A folder without
    // write permission would not stop root.
    write_file(root_ / "plain-file", "x");
    ScopedVariable dir("VANTREL_SETTINGS_DIR", (root_ / "plain-file" / "sub").c_str());
    EXPECT_EQ(save_settings(Settings{}), fail("Not a directory (os error 20)"));
    EXPECT_EQ(load_settings(), Settings{});
}

TEST_F(SettingsFile, AFailedWriteKeepsTheOldFileWhole) {
    Settings old;
    old.audio_device = "old";
    ASSERT_TRUE(save_settings(old));
    const std::string before = read_file(file_);

    // The 8192 characters take the new file well past the 1024-byte limit set below, so the write
    // fails partway.
    Settings bigger;
    bigger.audio_device = std::string(8192, 'x');
    // Going over the limit raises SIGXFSZ, which ends the process by default. Once ignored, the
    // write fails with an error instead.
    const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto result = save_settings(bigger);
    // Restored before the checks, since the limit applies to any file this process writes,
    // including redirected test output.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(result, fail("File too large (os error 27)"));
    EXPECT_EQ(read_file(file_), before);
    EXPECT_EQ(load_settings(), old);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(SettingsFile, ConcurrentUpdatesLoseNothing) {
    ASSERT_TRUE(save_settings(Settings{}));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            // Each step depends on the value read just before it, so if loading and saving were
            // not one unit, two threads could read the same fps and one increment would vanish.
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(update_settings([](Settings& s) { ++s.fps; }));
        });
    }
    for (auto& thread : threads) thread.join();
    // Eight threads add 20 each to the default 30, which gives 190 only if no update was lost.
    EXPECT_EQ(load_settings().fps, 30u + 8 * 20);
}

// In a child process of the test, since the end of the program is for good: the
// end comes while another thread saves again and again, and finds no save half done.
TEST_F(SettingsFile, TheEndOfTheProgramCutsNoSaveShort) {
    // Waits for three saves so that the other thread is surely at work, then ends saving.
    // Afterwards the folder may hold nothing but the settings file, since a save cut short would
    // leave another entry, and a further save must fail. `_Exit` leaves at once, without running
    // destructors while the other thread still runs.
    EXPECT_EXIT(
        {
            std::atomic<int> saves = 0;
            std::thread([&] {
                // Counts only the saves that succeeded. The loop never ends, and `saves` stays
                // valid for it because the block leaves through `_Exit` and never returns.
                for (;;) saves += save_settings(Settings{}).has_value();
            }).detach();
            while (saves < 3) std::this_thread::yield();
            end_settings_saves();
            bool only_the_file = true;
            for (const auto& entry : fs::directory_iterator(dir_))
                only_the_file = only_the_file && entry.path() == file_;
            std::_Exit(only_the_file && !save_settings(Settings{}) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each block sets its own variables and restores them at its end, so the cases do not affect one
// another. They run from the most specific source of the folder to none at all.
TEST_F(SettingsFile, FindsTheFolder) {
    {
        ScopedVariable dir("VANTREL_SETTINGS_DIR", (root_ / "a" / "b").c_str());
        EXPECT_EQ(settings_path(), root_ / "a" / "b" / "settings.json");
        EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
        // The missing parent is created as well, with the same owner-only mode as the folder
        // itself.
        EXPECT_EQ(mode_of(root_ / "a"), 0700u);
    }
    {
        // Set but empty is not the same as unset: it gives a path relative to the working
        // directory and does not go on to the configuration folder.
        ScopedVariable dir("VANTREL_SETTINGS_DIR", "");
        EXPECT_EQ(settings_path(), fs::path("settings.json"));
    }
    const fs::path config_folder = root_ / "config" / "morva-clone" / "MorvaClone" / "config";
    {
        ScopedVariable dir("VANTREL_SETTINGS_DIR", nullptr);
        ScopedVariable config("XDG_CONFIG_HOME", (root_ / "config").c_str());
        EXPECT_EQ(settings_path(), config_folder / "settings.json");
        EXPECT_TRUE(fs::is_directory(config_folder));
    }
    {
        // These bytes are not valid UTF-8, and such a value counts as unset, so the configuration
        // folder is used.
        ScopedVariable dir("VANTREL_SETTINGS_DIR", "\xFF\xFE");
        ScopedVariable config("XDG_CONFIG_HOME", (root_ / "config").c_str());
        EXPECT_EQ(settings_path(), config_folder / "settings.json");
    }
    {
        ScopedVariable dir("VANTREL_SETTINGS_DIR", nullptr);
        ScopedVariable config("XDG_CONFIG_HOME", nullptr);
        // HOME points into the test's root, so whatever is created below it is removed in
        // TearDown.
        ScopedVariable home("HOME", root_.c_str());
        EXPECT_EQ(settings_path(), root_ / ".config" / "morva-clone" / "MorvaClone" / "config" / "settings.json");
    }
    {
        ScopedVariable dir("VANTREL_SETTINGS_DIR", nullptr);
        ScopedVariable config("XDG_CONFIG_HOME", nullptr);
        ScopedVariable data("XDG_DATA_HOME", nullptr);
        // With no variable left to build a folder from, the bare file name is the last resort.
        ScopedVariable home("HOME", nullptr);
        EXPECT_EQ(settings_path(), fs::path("settings.json"));
    }
}

TEST(SettingsJson, ReadsTheCommandArgumentAndWritesTheAnswer) {
    // Unlike loading the file, this conversion reports what is wrong instead of falling back to
    // the defaults, but optional members that are absent still take theirs.
    const auto missing_hotkey = settings_from_json(
        nlohmann::json::parse(R"({"server_url":"s","api_key":"k","audio_device":"","fps":15})"));
    ASSERT_TRUE(missing_hotkey);
    EXPECT_EQ(missing_hotkey->hotkey, "Ctrl+Shift+G");
    EXPECT_EQ(missing_hotkey->api_key, "k");

    // The texts are compared whole. An array of 3 stops short of the four required fields, while
    // one of 10 goes past the nine that exist; each has its own message.
    const std::pair<std::string_view, std::string_view> faults[] = {
        {R"({"server_url":"s","audio_device":"","fps":15})", "missing field `api_key`"},
        {R"({"server_url":"s","api_key":"k","audio_device":""})", "missing field `fps`"},
        {R"({"server_url":"s","api_key":"k","audio_device":"","fps":null})", "invalid type: null, expected u32"},
        {R"({"server_url":"s","api_key":"k","audio_device":"","fps":1,"quality":-3})",
         "invalid value: integer `-3`, expected u32"},
        {R"({"server_url":"s","api_key":"k","audio_device":"","fps":1,"show_cursor":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"(["s","k",""])", "invalid length 3, expected struct Settings with 9 elements"},
        {R"(["s","k","",1,"a","b","c",2,true,false])", "invalid length 10, expected fewer elements in array"},
        {R"("settings")", "invalid type: string \"settings\", expected struct Settings"},
    };
    for (const auto& [text, expected] : faults)
        EXPECT_EQ(settings_from_json(nlohmann::json::parse(text)), fail(std::string(expected))) << text;

    Settings s;
    // The quote checks the escaping. This form carries the key as plain text, unlike the settings
    // file, where it is sealed.
    s.api_key = "plain\"key";
    EXPECT_EQ(settings_to_compact_json(s),
              R"({"server_url":"https://morva.app","api_key":"plain\"key","audio_device":"","fps":30,)"
              R"("hotkey":"Ctrl+Shift+G","screenshot_hotkey":"Ctrl+Shift+S","output_format":"both","quality":50,)"
              R"("show_cursor":true})");
}

}  // namespace
}  // namespace vantrel
