// The Settings tab as a user works it: a screenshot shortcut recorded by pressing
// it, an audio source of the sound server picked from the list, a new format, frame
// rate and quality, and Save; then the shortcuts as the desktop takes them; and the
// form worked with the keyboard alone.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <stdlib.h>

#include <algorithm>

#include "e2e_support.hpp"
#include "x_keys.hpp"

namespace vantrel::e2e {
namespace {

namespace fs = std::filesystem;

// Which mode the overlay's mode bar marks, by the colour of its active button's
// label: "screenshot", "record", or "" while the overlay is not up.
std::string overlay_mode() {
    if (!overlay_shown()) return "";
    Image bar = grab(760, 16, 400, 50);
    int shot = 0, record = 0;
    for (int y = 0; y < bar.height; ++y) {
        for (int x = 0; x < bar.width; ++x) {
            shot += near(bar.at(x, y), 0x7eb3ff, 24);
            record += near(bar.at(x, y), 0xff7070, 24);
        }
    }
    if (shot > 20 && record == 0) return "screenshot";
    if (record > 20 && shot == 0) return "record";
    return "";
}

TEST(Settings, SavedChoicesReachTheSettingsFileAndTheNewScreenshotShortcutReplacesTheOld) {
    Sandbox sandbox;
    PulseServer pulse(sandbox);
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server, {{"output_format", "both"}, {"fps", 30}, {"quality", 80}, {"audio_device", ""}});
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());
    const Geometry main = *visible_window("Vantrel");
    auto at = [&](int x, int y) { return std::pair{main.x + x, main.y + y}; };

    // The view opens before the audio devices have been listed: the list holds the
    // sound server's source once it has more than its "No audio".
    ASSERT_TRUE(wait_until(
        [&] {
            auto list = read_audio_list(main);
            return list && list->height > 30;
        },
        60s))
        << "the audio list did not fill";

    // Record the screenshot shortcut: its "Record" button, then the keys.
    auto [record_x, record_y] = at(402, 297);
    click(record_x, record_y);
    key("ctrl+alt+k");
    auto [field_x, field_y] = at(200, 297);
    ASSERT_TRUE(wait_until([&] { return text_at(field_x, field_y) == "Ctrl+Alt+K"; }, 10s))
        << text_at(field_x, field_y);

    // From the shortcut field on by keyboard: past the "Record" button to the audio
    // list, whose first entry after "No audio" is the sound server's only source.
    key("Tab Tab Down");
    // The "MP4" format, then on to the frame rate (30 to 60) and the quality (to 25).
    auto [mp4_x, mp4_y] = at(109, 505);
    click(mp4_x, mp4_y);
    key("Tab Down Tab Home");
    for (int i = 1; i < 25; ++i) key("Right");
    // Past the cursor box to "Save Settings".
    key("Tab Tab Return");

    json saved;
    ASSERT_TRUE(wait_until(
        [&] {
            saved = json::parse(read_file(sandbox.settings_file()), nullptr, false);
            return saved.is_object() && saved.value("quality", 0) == 25;
        },
        20s))
        << read_file(sandbox.settings_file());
    EXPECT_EQ(saved["screenshot_hotkey"], "Ctrl+Alt+K");
    EXPECT_EQ(saved["hotkey"], "Ctrl+Shift+G");
    EXPECT_EQ(saved["output_format"], "mp4");
    EXPECT_EQ(saved["fps"], 60);
    EXPECT_EQ(saved["audio_device"], "\xF0\x9F\x94\x8A vantrel_test.monitor");
    EXPECT_EQ(saved["show_cursor"], false);
    EXPECT_EQ(saved["server_url"], server.url());

    // The new shortcut opens the overlay for a screenshot.
    key("ctrl+alt+k");
    EXPECT_TRUE(wait_until([] { return overlay_mode() == "screenshot"; }, 20s)) << "mode: " << overlay_mode();
    key("Escape");
    ASSERT_TRUE(wait_until([] { return !window_visible("Capture Overlay"); }, 10s));

    // The old one is the desktop's again: it reaches the window that has the focus.
    KeyCatcher catcher;
    ASSERT_TRUE(catcher.focus());
    key("ctrl+shift+s");
    EXPECT_TRUE(catcher.wait_for(XK_s, ControlMask | ShiftMask)) << "the old shortcut was still taken";
    EXPECT_FALSE(window_visible("Capture Overlay"));
    EXPECT_TRUE(program.running());
}

// The fields' focus ring, a 3 px band of the accent at 10 % over a section's surface,
// and the accent of a chosen format's border.
constexpr uint32_t kFocusRing = 0x171d2e;
constexpr uint32_t kAccent = 0x4f8cff;
constexpr uint32_t kDanger = 0xe5484d;

// Whether the format option whose middle is at this x, in the window, shows the focus
// ring: the band just above its top border, which is in the accent while it is chosen.
bool format_ring_at(const Geometry& main, int x) {
    Image column = grab(main.x + x, main.y + 380, 1, 240);
    for (int y = 2; y < column.height; ++y)
        if (near(column.at(0, y), kAccent, 24)) return near(column.at(0, y - 2), kFocusRing, 6);
    return false;
}

// The rows of the window where the border of "Permanently delete" runs: the rows with
// a run of the danger colour as wide as half a danger-zone button (the full-width
// "Delete Account" is wider).
std::vector<int> half_width_danger_rows(const Geometry& main) {
    Image image = grab(main.x, main.y, main.width, main.height);
    std::vector<int> rows;
    for (int y = 0; y < image.height; ++y) {
        int run = 0, longest = 0;
        for (int x = 0; x < image.width; ++x) longest = std::max(longest, run = near(image.at(x, y), kDanger, 40) ? run + 1 : 0);
        if (longest > 150 && longest < 250) rows.push_back(y);
    }
    return rows;
}

TEST(Settings, TheKeyboardAloneChoosesTheFormatSavesAndReachesTheAccountDeletion) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server, {{"output_format", "both"}});
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());
    const Geometry main = *visible_window("Vantrel");

    // From the window's first control, "Sign out": the tabs, the two shortcuts with
    // their "Record" buttons, the audio list and its "Refresh", then the format.
    key("Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab");
    ASSERT_TRUE(wait_until([&] { return format_ring_at(main, 370); }, 10s))
        << "the tenth Tab did not bring the focus ring to the chosen format, \"Both\"";
    key("Left");
    ASSERT_TRUE(wait_until([&] { return format_ring_at(main, 240) && !format_ring_at(main, 370); }, 10s))
        << "the arrow key did not move the choice and its focus ring to \"GIF\"";
    // Past the frame rate, the quality and the cursor box to "Save Settings".
    key("Tab Tab Tab Tab Return");
    json saved;
    ASSERT_TRUE(wait_until(
        [&] {
            saved = json::parse(read_file(sandbox.settings_file()), nullptr, false);
            return saved.is_object() && saved.value("output_format", "") == "gif";
        },
        20s))
        << read_file(sandbox.settings_file());
    EXPECT_EQ(saved["fps"], 30);

    // "Delete Account" opens its confirmation at the foot of the tab: the field, which
    // has the focus, and the buttons under it come into view.
    key("Tab Return");
    std::vector<int> rows;
    EXPECT_TRUE(wait_until(
        [&] {
            rows = half_width_danger_rows(main);
            return rows.size() >= 2 && rows.back() - rows.front() > 30 && rows.back() - rows.front() < 50;
        },
        10s))
        << "\"Permanently delete\" is not whole in the window; its border shows in rows "
        << ::testing::PrintToString(rows);
    type("secret-1");
    key("Return");
    EXPECT_TRUE(wait_until(
        [&] {
            saved = json::parse(read_file(sandbox.settings_file()), nullptr, false);
            return saved.is_object() && saved.value("api_key", "-") == "";
        },
        20s))
        << "the account was not deleted: " << read_file(sandbox.settings_file());
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace vantrel::e2e
