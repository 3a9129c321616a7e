// The recording and screenshot shortcuts when they cannot all be had: one held by
// another program at start and at a save, one combination saved twice, one that is
// no key combination, a save into a settings folder that cannot be written.
// Whatever happens, the user is told and some shortcuts that the user was told of
// open the overlay.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "desktop_tools.hpp"
#include "e2e_support.hpp"
#include "x_keys.hpp"

namespace vantrel::e2e {
namespace {

namespace fs = std::filesystem;

// A folder that nobody may write, root included, until destruction: the
// immutable flag holds where permission bits do not.
class UnwritableFolder {
public:
    explicit UnwritableFolder(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY)) {
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        int immutable = flags_ | FS_IMMUTABLE_FL;
        if (::ioctl(fd_, FS_IOC_SETFLAGS, &immutable) != 0) error_ = std::strerror(errno);
    }
    ~UnwritableFolder() {
        if (fd_ < 0) return;
        if (error_.empty()) (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        ::close(fd_);
    }
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;
    // Why the folder could not be made unwritable; "" once it is.
    const std::string& error() const { return error_; }

private:
    int fd_;
    int flags_ = 0;
    std::string error_;
};

// The Settings tab of the main window. The page is scrolled with the wheel to its
// top or its end, where it stays however far it is turned; at its end "Save
// Settings" and the status line under it are on screen, whatever the page does to
// bring the line into view. A busy machine may not have begun to move the page
// when the wheel has been turned, so a page at rest is not yet one at its place:
// what is about to be clicked must be on screen where the click goes.
class SettingsTab {
public:
    SettingsTab() : area_(visible_window("Vantrel").value_or(Geometry{})) {}

    // Clicks "Record" by the recording shortcut and, once the page listens, presses
    // the keys. The page listens when a pulsing "Listening…" in the accent colour
    // stands where the button stood; the button under the pointer changes its look
    // too, before the page has had the click.
    bool record_hotkey(const std::string& keys) {
        if (!scroll(4, [&] { return shows_accent(area_.x + 136, area_.y + 107, 1); })) return false;
        auto listening = [&] {
            Image place = grab(area_.x + 370, area_.y + 214, 64, 24);
            int blue = 0;
            for (int y = 0; y < place.height; ++y)
                for (int x = 0; x < place.width; ++x) {
                    const uint8_t* pixel = place.at(x, y);
                    blue += pixel[2] >= pixel[0] + 50 && pixel[2] >= pixel[1] + 30;
                }
            return blue > 10;
        };
        click(area_.x + 402, area_.y + 226);
        if (!wait_until(listening, 20s)) return false;
        key(keys);
        return true;
    }
    std::string hotkey_field() { return text_at(area_.x + 200, area_.y + 226); }

    bool save() {
        if (!scroll(5, [&] { return shows_accent(area_.x + 60, area_.y + 381, 80); })) return false;
        click(area_.x + 240, area_.y + 381);
        return true;
    }
    // Waits for an error in the status line and reads it.
    std::string status_error() {
        // The error red in the line's band; the danger zone's red is further down.
        const bool shown = wait_until(
            [&] {
                Image line = grab(area_.x + 20, area_.y + 405, 440, 30);
                int red = 0;
                for (int y = 0; y < line.height; ++y)
                    for (int x = 0; x < line.width; ++x) red += near(line.at(x, y), 0xe5484d, 40);
                return red > 20;
            },
            20s);
        return shown ? text_at(area_.x + 240, area_.y + 420) : "";
    }

private:
    // Turns the wheel and waits for the page to come to rest, as it scrolls smoothly,
    // with what tells that it is in place on screen.
    bool scroll(int button, const std::function<bool()>& in_place) {
        desktop::run("xdotool mousemove " + std::to_string(area_.x + 240) + " " + std::to_string(area_.y + 400) +
                     " sleep 0.1 click --repeat 12 --delay 40 " + std::to_string(button));
        auto page = [&] { return grab(area_.x, area_.y, 480, 680).rgb; };
        auto last = page();
        return wait_until(
            [&] {
                auto now = page();
                const bool still = now == last;
                last = std::move(now);
                return still && in_place();
            },
            20s, 200ms);
    }

    // A run of pixels in the accent colour (or the lighter one under the pointer):
    // the active Settings tab, whose place says the page is at its top, and "Save
    // Settings" left of its label, at the place of the click.
    static bool shows_accent(int x, int y, int width) {
        Image pixels = grab(x, y, width, 1);
        if (pixels.rgb.empty()) return false;
        for (int i = 0; i < width; ++i)
            if (!near(pixels.at(i, 0), 0x4f8cff, 40)) return false;
        return true;
    }

    Geometry area_;
};

// The text of a notification body, which the program escaped for a notification
// service that reads markup.
std::string unescaped(std::string body) {
    for (auto [entity, character] : {std::pair{"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"},
                                     {"&amp;", "&"}}) {
        for (size_t at = 0; (at = body.find(entity, at)) != std::string::npos; ++at)
            body.replace(at, std::strlen(entity), character);
    }
    return body;
}

// Presses the keys and waits for the overlay, then closes it with Escape.
bool opens_the_overlay(const std::string& keys) {
    key(keys);
    const bool opened = wait_until([] { return overlay_shown(); }, 20s);
    key("Escape");
    return wait_until([] { return !window_visible("Capture Overlay"); }, 10s) && opened;
}

const char* const kInForceDefaults = "Recording shortcut: Ctrl+Shift+G\nScreenshot shortcut: Ctrl+Shift+S";

TEST(Shortcuts, AShortcutHeldAtStartIsToldOfAndAFailedSaveKeepsTheDefaultsInForce) {
    Sandbox sandbox;
    sandbox.write_settings({{"server_url", "http://127.0.0.1:9"},
                            {"api_key", "key"},
                            {"hotkey", "F9"},
                            {"screenshot_hotkey", "Ctrl+Shift+Space"}});
    KeyHolder other_program(XK_F9, 0);
    ASSERT_TRUE(other_program.holding());
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    auto told = wait_for_notification("Shortcut unavailable", 30s);
    ASSERT_TRUE(told.has_value()) << "no notification";
    EXPECT_EQ(unescaped(told->body),
              "Couldn't register \"F9\": the key combination is held by another program (BadAccess (attempt to "
              "access private resource denied))\n" +
                  std::string(kInForceDefaults));
    EXPECT_TRUE(opens_the_overlay("ctrl+shift+g"));

    // "Save Settings" with the form as loaded asks for F9 again.
    SettingsTab settings;
    ASSERT_TRUE(settings.save());
    EXPECT_EQ(settings.status_error(),
              "Failed to save: Couldn't register \"F9\": the key combination is held by another program (BadAccess "
              "(attempt to access private resource denied))");
    EXPECT_TRUE(opens_the_overlay("ctrl+shift+g")) << "the recording shortcut in force was lost";
    EXPECT_TRUE(opens_the_overlay("ctrl+shift+s")) << "the screenshot shortcut in force was lost";

    // A recording tells the user to stop it with the shortcut in force, not the saved one.
    key("ctrl+shift+g");
    ASSERT_TRUE(wait_until([] { return overlay_shown(); }, 20s)) << "the overlay did not come up";
    drag(600, 400, 901, 701);
    ASSERT_TRUE(wait_until([] { return window_visible("Recording"); }, 30s)) << "no recording window";
    auto notice = wait_for_notification("Recording", 30s);
    ASSERT_TRUE(notice.has_value()) << "no notification of the recording";
    EXPECT_EQ(notice->body, "Press Ctrl+Shift+G to stop");
    key("ctrl+shift+g");
    EXPECT_TRUE(wait_until([] { return !window_visible("Recording"); }, 30s)) << "the shortcut did not stop it";
    // Nothing listens at the server's address: the finish ends here.
    EXPECT_TRUE(wait_for_notification("Upload failed", 60s).has_value());
    EXPECT_TRUE(program.running());
}

// A saved shortcut that cannot be used is told of, and the defaults stand in for it.
TEST(Shortcuts, ASavedShortcutThatCannotBeUsedIsToldOf) {
    struct Case {
        const char* name;
        const char* hotkey;
        const char* screenshot_hotkey;
        std::string told;
        const char* opens[2];
    };
    const Case cases[] = {
        {"a hand-edited shortcut that is no key combination", "Ctrl+Shift+NoSuchKey", "Ctrl+Alt+K",
         "\"Ctrl+Shift+NoSuchKey\" isn't a key combination Vantrel can use\n"
         "Recording shortcut: Ctrl+Shift+G\nScreenshot shortcut: Ctrl+Alt+K",
         {"ctrl+shift+g", "ctrl+alt+k"}},
        {"one combination saved twice in two spellings", "Ctrl+Alt+K", "ctrl+alt+k",
         "Couldn't register \"ctrl+alt+k\": the same key combination is already registered as \"Ctrl+Alt+K\"\n" +
             std::string(kInForceDefaults),
         {"ctrl+shift+g", "ctrl+shift+s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        sandbox.write_settings({{"server_url", "http://127.0.0.1:9"},
                                {"api_key", "key"},
                                {"hotkey", c.hotkey},
                                {"screenshot_hotkey", c.screenshot_hotkey}});
        Program program(sandbox);
        ASSERT_TRUE(program.wait_ready());

        auto told = wait_for_notification("Shortcut unavailable", 30s);
        ASSERT_TRUE(told.has_value()) << "no notification";
        EXPECT_EQ(unescaped(told->body), c.told);
        for (const char* keys : c.opens) EXPECT_TRUE(opens_the_overlay(keys)) << keys;
    }
}

TEST(Shortcuts, ASaveThatCannotWriteTheFileKeepsTheShortcutsOfTheFile) {
    Sandbox sandbox;
    sandbox.write_settings({{"server_url", "http://127.0.0.1:9"}, {"api_key", "key"}, {"hotkey", "F9"}});
    const std::string saved = read_file(sandbox.settings_file());
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());
    ASSERT_TRUE(opens_the_overlay("F9"));

    UnwritableFolder folder(sandbox.settings_dir());
    if (!folder.error().empty()) GTEST_SKIP() << "the settings folder cannot be made unwritable: " << folder.error();
    SettingsTab settings;
    ASSERT_TRUE(settings.record_hotkey("ctrl+alt+j"));
    ASSERT_TRUE(wait_until([&] { return settings.hotkey_field() == "Ctrl+Alt+J"; }, 30s)) << settings.hotkey_field();
    ASSERT_TRUE(settings.save());
    EXPECT_EQ(settings.status_error(), "Failed to save: Operation not permitted (os error 1)");

    EXPECT_EQ(read_file(sandbox.settings_file()), saved);
    EXPECT_TRUE(opens_the_overlay("F9")) << "the shortcut of the file is no longer in force";
    // The one that was not saved is the desktop's again.
    KeyCatcher catcher;
    ASSERT_TRUE(catcher.focus());
    key("ctrl+alt+j");
    EXPECT_TRUE(catcher.wait_for(XK_j, ControlMask | Mod1Mask)) << "the shortcut that was not saved is in force";
    EXPECT_FALSE(window_visible("Capture Overlay"));
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace vantrel::e2e

