/*
 * Runs the program's start-up against a fake desktop shell and checks what it leaves behind: tray,
 * registered shortcuts, notifications, stderr text and the settings file. The icon is decoded
 * first, then the tray is built, then the shortcuts are registered. A failure in the first two
 * ends set-up with an error, while refused shortcuts lead to defaults and a notification and
 * set-up still succeeds. Tests prepare the shell and the settings file, call run_setup(), and only
 * then inspect the shell, the stored result and the returned stderr text.
 */
#include "main/setup.hpp"

#include <gmock/gmock.h>

#include "appshell_fixture.hpp"

namespace vantrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds one run of set-up to the app and fake shell of the base fixture. The stderr text is
// returned and the outcome is stored, so a test can check both after a single call.
class SetupTest : public AppShellTest {
protected:
    // Runs set-up and returns what it wrote to stderr.
    std::string run_setup() {
        ::testing::internal::CaptureStderr();
        // Tests look at the length of this buffer, not at its content: the fake shell logs it as
        // "decode_png 5784". GoogleTest allows one stderr capture at a time, so the capture opened
        // above must be ended before another starts.
        result = setup(app, std::vector<uint8_t>(5784, 0x89));
        return ::testing::internal::GetCapturedStderr();
    }

    // Overwritten by run_setup(), so read it only after that call.
    Result<void> result;
};

// This is a printf format with two places, the recording shortcut and then the screenshot
// shortcut. A literal percent sign added here would have to be doubled.
const char* const kSavedPair =
    "{\n  \"server_url\": \"https://example.test\",\n  \"api_key\": \"\",\n  \"audio_device\": \"\",\n"
    "  \"fps\": 30,\n  \"hotkey\": \"%s\",\n  \"screenshot_hotkey\": \"%s\"\n}";

// The texts go into the JSON unescaped, so they must not contain quotes or backslashes.
std::string settings_with(const std::string& hotkey, const std::string& screenshot_hotkey) {
    char text[512];
    // snprintf cuts the text at 511 characters without an error, so a much longer template or
    // shortcut needs a larger buffer to stay valid JSON.
    std::snprintf(text, sizeof text, kSavedPair, hotkey.c_str(), screenshot_hotkey.c_str());
    return text;
}

// Having no saved pair is not a fallback: the defaults are used without a line on stderr, and
// set-up does not create the settings file.
TEST_F(SetupTest, WithoutSettingsRegistersTheDefaultsSilentlyAndWritesNoFile) {
    EXPECT_EQ(run_setup(), "");
    ASSERT_TRUE(result.has_value());
    EXPECT_THAT(shell.shortcuts(), ElementsAre("Ctrl+Shift+G", "Ctrl+Shift+S"));
    EXPECT_FALSE(read_settings().has_value());
}

TEST_F(SetupTest, BuildsTheTrayWithItsMenuAndHandlers) {
    run_setup();
    auto tray = shell.tray();
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->tooltip, "Morva Clone");
    EXPECT_TRUE(tray->menu_on_left_click);
    // The menu is flattened to one list, items as "id=label" and separators as "---", so that a
    // single comparison covers order, ids, labels and the place of the separator.
    std::vector<std::string> menu;
    for (const auto& entry : tray->menu) {
        if (auto* item = std::get_if<TrayMenuItem>(&entry))
            menu.push_back(item->id + "=" + item->label);
        else
            menu.push_back("---");
    }
    EXPECT_THAT(menu, ElementsAre("capture=Capture", "settings=Settings", "check-updates=Check for Updates", "---",
                                  "quit=Quit"));

    // The handler picks its action by the item's id, not its label. The fake shell records the
    // exit status instead of ending the test process.
    tray->on_menu_event("quit");
    EXPECT_EQ(shell.exit_status(), 0);
    shell.set_visible("main", false);
    // A click is delivered with its button state, and here it is the release of the left button
    // that has to open the overlay, even with the main window hidden.
    tray->on_icon_event(TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Released});
    EXPECT_TRUE(shell.visible("overlay"));
}

TEST_F(SetupTest, TheTrayIconIsTheDecodedEmbeddedPng) {
    // The decoded image must be set before set-up runs, since decoding happens inside it. Its size
    // is 128 * 128 * 4 = 65536 bytes, four for each pixel.
    shell.set_decoded_png(RgbaImage{128, 128, std::vector<uint8_t>(128 * 128 * 4, 7)});
    run_setup();
    EXPECT_THAT(shell.log_of({"decode_png"}), ElementsAre("decode_png 5784"));
    EXPECT_EQ(shell.tray()->image.width, 128u);
    EXPECT_EQ(shell.tray()->image.pixels.size(), 128u * 128 * 4);
}

TEST_F(SetupTest, AnIconThatDoesNotDecodeFailsSetUpBeforeTheTray) {
    // The decoder's reason gets a prefix in the returned error, and nothing goes to stderr. The
    // empty log below proves that set-up stopped before it touched the tray or the shortcuts.
    shell.fail_on("decode_png", "not a PNG file");
    EXPECT_EQ(run_setup(), "");
    EXPECT_EQ(result, fail("Failed to load tray icon: not a PNG file"));
    EXPECT_THAT(shell.log_of({"set_tray", "register_shortcut"}), IsEmpty());
}

TEST_F(SetupTest, ATrayThatCannotBeBuiltFailsSetUpBeforeTheShortcuts) {
    // Unlike the icon's error, the tray's error is returned without a prefix.
    shell.fail_on("set_tray", "no tray here");
    run_setup();
    EXPECT_EQ(result, fail("no tray here"));
    EXPECT_THAT(shell.log_of({"register_shortcut", "unregister_all_shortcuts"}), IsEmpty());
}

// What the user must know of the desktop before closing the window or pressing a
// shortcut, said once at start.
TEST_F(SetupTest, SaysOnceWhenNoTrayKeepsTheProgramOrNoCaptureCanBeMade) {
    struct Case {
        bool tray_shown;
        bool on_wayland;
        std::vector<std::string> titles;
    };
    // The two conditions are independent: with neither a shown tray nor captures, both notices
    // appear, the tray's first.
    const Case cases[] = {
        {true, false, {}},
        {false, false, {"No system tray"}},
        {true, true, {"No captures in this session"}},
        {false, true, {"No system tray", "No captures in this session"}},
    };
    for (const Case& c : cases) {
        // A new shell for each row keeps the notices of earlier rows out of its log.
        FakeShell desktop;
        desktop.set_tray_icon_shown(c.tray_shown);
        App on_desktop{desktop, {}};
        // Set directly, so that a row does not depend on the session the tests run in.
        on_desktop.on_wayland = c.on_wayland;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(setup(on_desktop, std::vector<uint8_t>(5784, 0x89)).has_value());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        std::vector<std::string> titles;
        // A log line reads "notify title | text". The title starts after the 7 characters of
        // "notify "; for "notify No system tray | ..." the separator is at 21, so 21 - 7 = 14
        // characters are kept.
        for (const std::string& line : desktop.log_of({"notify"})) titles.push_back(line.substr(7, line.find(" | ") - 7));
        EXPECT_EQ(titles, c.titles) << c.tray_shown << c.on_wayland;
    }
}

TEST_F(SetupTest, TheTrayNoticeSaysThatClosingTheWindowQuits) {
    shell.set_tray_icon_shown(false);
    run_setup();
    // Compares the full text, which the test of the titles cuts off, and shows that this is the
    // only notice.
    EXPECT_THAT(shell.log_of({"notify"}),
                ElementsAre("notify No system tray | This desktop has no system tray to keep Vantrel in, so closing "
                            "the Vantrel window quits Vantrel."));
}

struct SavedPairCase {
    // Also becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    const char* hotkey;
    const char* screenshot_hotkey;
    // Combinations that another program has taken before set-up starts.
    std::vector<std::string> held_elsewhere;
    const char* stderr_text;
    // What is in force at the end, in order of registration: recording before screenshot.
    std::vector<std::string> registered;
    const char* notification;  // "" for none
};

// Test lists show the case's name, not the bytes of the record.
void PrintTo(const SavedPairCase& c, std::ostream* out) { *out << c.name; }

class SetupSavedPairTest : public SetupTest, public ::testing::WithParamInterface<SavedPairCase> {};

TEST_P(SetupSavedPairTest, FallsBackAsTheSavedPairRequires) {
    const auto& c = GetParam();
    const std::string saved = settings_with(c.hotkey, c.screenshot_hotkey);
    // The file and the held combinations must be in place before run_setup(), which reads the one
    // and runs into the other.
    write_settings(saved);
    for (const std::string& held : c.held_elsewhere) shell.hold_elsewhere(held);

    EXPECT_EQ(run_setup(), c.stderr_text);
    // Set-up succeeds even in the rows where no shortcut at all could be registered, and the tray
    // is there too.
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(shell.shortcuts(), c.registered);
    // An empty text means that no notice may be logged. A notice gives a repeated reason once: two
    // empty shortcuts write two lines to stderr but show "Shortcut is empty" a single time. Its
    // last two lines name what is in force, or "none".
    EXPECT_EQ(shell.log_of({"notify"}),
              *c.notification ? std::vector<std::string>{c.notification} : std::vector<std::string>{});
    EXPECT_TRUE(shell.tray().has_value());
    // The file stays as it was, byte for byte: neither normalised spellings nor fallback defaults
    // are written back.
    EXPECT_EQ(read_settings(), saved);
}

// A shortcut that cannot be parsed is replaced alone: "Ctrl+Shift" with "Alt+P" registers
// Ctrl+Shift+G and Alt+P. A refused registration gives up the whole pair: with Alt+R held, Alt+P
// is dropped as well and both defaults are tried. Two equal shortcuts end the same way, since the
// first Alt+X makes the second "already held". If a default is refused too, what was registered
// before it stays: with Ctrl+Shift+S held, only Ctrl+Shift+G is left, and with Ctrl+Shift+G held,
// nothing is.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupSavedPairTest,
    ::testing::Values(
        SavedPairCase{"ValidPairNormalised", " Alt + R ", "meta+P", {}, "", {"Alt+R", "Super+P"}, ""},
        SavedPairCase{"RecordingWithoutKey", "Ctrl+Shift", "Alt+P", {},
                      "[setup] saved hotkey rejected (\"Ctrl+Shift\" isn't a key combination Vantrel can use), "
                      "using default\n",
                      {"Ctrl+Shift+G", "Alt+P"},
                      "notify Shortcut unavailable | \"Ctrl+Shift\" isn't a key combination Vantrel can use\n"
                      "Recording shortcut: Ctrl+Shift+G\nScreenshot shortcut: Alt+P"},
        SavedPairCase{"ScreenshotWithoutModifier", "Alt+R", "G", {},
                      "[setup] saved screenshot hotkey rejected (\"G\" needs a modifier key (e.g. Ctrl+Shift+G). "
                      "Only F-keys and media keys work alone), using default\n",
                      {"Alt+R", "Ctrl+Shift+S"},
                      "notify Shortcut unavailable | \"G\" needs a modifier key (e.g. Ctrl+Shift+G). Only F-keys and "
                      "media keys work alone\nRecording shortcut: Alt+R\nScreenshot shortcut: Ctrl+Shift+S"},
        SavedPairCase{"BothEmpty", "", " ", {},
                      "[setup] saved hotkey rejected (Shortcut is empty), using default\n"
                      "[setup] saved screenshot hotkey rejected (Shortcut is empty), using default\n",
                      {"Ctrl+Shift+G", "Ctrl+Shift+S"},
                      "notify Shortcut unavailable | Shortcut is empty\nRecording shortcut: Ctrl+Shift+G\n"
                      "Screenshot shortcut: Ctrl+Shift+S"},
        SavedPairCase{"RecordingRejectedAndScreenshotHeldElsewhere", "Ctrl+Shift+NoSuchKey", "Alt+P", {"Alt+P"},
                      "[setup] saved hotkey rejected (\"Ctrl+Shift+NoSuchKey\" isn't a key combination Vantrel can "
                      "use), using default\n"
                      "[setup] Couldn't register \"Alt+P\": the shortcut Alt+P is already held; falling back to "
                      "default shortcuts\n",
                      {"Ctrl+Shift+G", "Ctrl+Shift+S"},
                      "notify Shortcut unavailable | \"Ctrl+Shift+NoSuchKey\" isn't a key combination Vantrel can "
                      "use\nCouldn't register \"Alt+P\": the shortcut Alt+P is already held\n"
                      "Recording shortcut: Ctrl+Shift+G\nScreenshot shortcut: Ctrl+Shift+S"},
        SavedPairCase{"SamePairTwice", "Alt+X", "Alt+X", {},
                      "[setup] Couldn't register \"Alt+X\": the shortcut Alt+X is already held; falling back to "
                      "default shortcuts\n",
                      {"Ctrl+Shift+G", "Ctrl+Shift+S"},
                      "notify Shortcut unavailable | Couldn't register \"Alt+X\": the shortcut Alt+X is already "
                      "held\nRecording shortcut: Ctrl+Shift+G\nScreenshot shortcut: Ctrl+Shift+S"},
        SavedPairCase{"RecordingHeldElsewhere", "Alt+R", "Alt+P", {"Alt+R"},
                      "[setup] Couldn't register \"Alt+R\": the shortcut Alt+R is already held; falling back to "
                      "default shortcuts\n",
                      {"Ctrl+Shift+G", "Ctrl+Shift+S"},
                      "notify Shortcut unavailable | Couldn't register \"Alt+R\": the shortcut Alt+R is already "
                      "held\nRecording shortcut: Ctrl+Shift+G\nScreenshot shortcut: Ctrl+Shift+S"},
        SavedPairCase{"DefaultHeldElsewhereToo", "Ctrl+Shift+G", "Ctrl+Shift+S", {"Ctrl+Shift+G"},
                      "[setup] Couldn't register \"Ctrl+Shift+G\": the shortcut Ctrl+Shift+G is already held; "
                      "falling back to default shortcuts\n"
                      "[setup] default shortcuts failed too: Couldn't register \"Ctrl+Shift+G\": the shortcut "
                      "Ctrl+Shift+G is already held\n",
                      {},
                      "notify Shortcut unavailable | Couldn't register \"Ctrl+Shift+G\": the shortcut Ctrl+Shift+G "
                      "is already held\nRecording shortcut: none\nScreenshot shortcut: none"},
        SavedPairCase{"DefaultScreenshotHeldElsewhere", "Ctrl+Shift+G", "Ctrl+Shift+S", {"Ctrl+Shift+S"},
                      "[setup] Couldn't register \"Ctrl+Shift+S\": the shortcut Ctrl+Shift+S is already held; "
                      "falling back to default shortcuts\n"
                      "[setup] default shortcuts failed too: Couldn't register \"Ctrl+Shift+S\": the shortcut "
                      "Ctrl+Shift+S is already held\n",
                      {"Ctrl+Shift+G"},
                      "notify Shortcut unavailable | Couldn't register \"Ctrl+Shift+S\": the shortcut Ctrl+Shift+S "
                      "is already held\nRecording shortcut: Ctrl+Shift+G\nScreenshot shortcut: none"},
        SavedPairCase{"RecordingHeldAndDefaultScreenshotHeld", "Alt+R", "Alt+P", {"Alt+R", "Ctrl+Shift+S"},
                      "[setup] Couldn't register \"Alt+R\": the shortcut Alt+R is already held; falling back to "
                      "default shortcuts\n"
                      "[setup] default shortcuts failed too: Couldn't register \"Ctrl+Shift+S\": the shortcut "
                      "Ctrl+Shift+S is already held\n",
                      {"Ctrl+Shift+G"},
                      "notify Shortcut unavailable | Couldn't register \"Alt+R\": the shortcut Alt+R is already "
                      "held\nCouldn't register \"Ctrl+Shift+S\": the shortcut Ctrl+Shift+S is already held\n"
                      "Recording shortcut: Ctrl+Shift+G\nScreenshot shortcut: none"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
