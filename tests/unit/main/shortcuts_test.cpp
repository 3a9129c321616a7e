/*
 * Exercises global shortcuts through a fake shell, from registration to what a key press does.
 * register_shortcuts replaces the pair in force and records in app.shortcuts what was accepted.
 * register_hotkey works on top of that: it checks and normalises the texts, registers them and
 * saves them, and brings back the earlier pair if registering or saving fails. Once registered, a
 * press opens the capture overlay in the matching mode, and Escape is held in addition for as long
 * as the overlay is shown.
 */
#include "main/shortcuts.hpp"

#include <gmock/gmock.h>

#include "appshell_fixture.hpp"
#include "settings/settings.hpp"

namespace vantrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using ShortcutsTest = AppShellTest;

// The fields beside the two shortcuts are filled in so that a save that loses one of them is
// noticed.
const char* const kSaved =
    "{\n  \"server_url\": \"https://example.test\",\n  \"api_key\": \"\",\n  \"audio_device\": \"mic\",\n"
    "  \"fps\": 60,\n  \"hotkey\": \"Alt+R\",\n  \"screenshot_hotkey\": \"Alt+P\",\n  \"output_format\": \"gif\",\n"
    "  \"quality\": 80,\n  \"show_cursor\": false\n}";

TEST_F(ShortcutsTest, RegisterShortcutsReplacesAllOfTheProgramsShortcuts) {
    ASSERT_TRUE(register_shortcuts(app, "Alt+R", "Alt+P").has_value());
    ASSERT_TRUE(register_shortcuts(app, "Ctrl+Shift+G", "Ctrl+Shift+S").has_value());
    EXPECT_THAT(shell.shortcuts(), ElementsAre("Ctrl+Shift+G", "Ctrl+Shift+S"));
    // The old pair is released before the new one is registered. Otherwise a shortcut kept from
    // the old pair would be refused as already held.
    EXPECT_THAT(shell.log_of({"unregister_all_shortcuts", "register_shortcut"}),
                ElementsAre("unregister_all_shortcuts", "register_shortcut Alt+R", "register_shortcut Alt+P",
                            "unregister_all_shortcuts", "register_shortcut Ctrl+Shift+G",
                            "register_shortcut Ctrl+Shift+S"));
}

TEST_F(ShortcutsTest, RegisterShortcutsStopsAtTheFirstRefusal) {
    shell.hold_elsewhere("Alt+R");
    EXPECT_EQ(register_shortcuts(app, "Alt+R", "Alt+P"),
              fail("Couldn't register \"Alt+R\": the shortcut Alt+R is already held"));
    EXPECT_THAT(shell.shortcuts(), IsEmpty());
    // app.shortcuts mirrors what is in force, with an empty string for a shortcut that is not
    // registered.
    EXPECT_EQ(app.shortcuts, (ShortcutPair{"", ""}));
    EXPECT_THAT(shell.log_of({"register_shortcut"}), ElementsAre("register_shortcut Alt+R"));

    // When the second shortcut is refused, the first stays: Alt+Q is accepted, Alt+R is not, and
    // the record is {"Alt+Q", ""}. Bringing back an earlier pair is left to register_hotkey.
    EXPECT_EQ(register_shortcuts(app, "Alt+Q", "Alt+R"),
              fail("Couldn't register \"Alt+R\": the shortcut Alt+R is already held"));
    EXPECT_THAT(shell.shortcuts(), ElementsAre("Alt+Q"));
    EXPECT_EQ(app.shortcuts, (ShortcutPair{"Alt+Q", ""}));

    // What a failure left in force is what registering it again gives.
    ASSERT_TRUE(register_shortcuts(app, "Alt+Q", "").has_value());
    // An empty shortcut is skipped here rather than refused, so a recorded pair with a gap can be
    // passed back as it is.
    EXPECT_THAT(shell.shortcuts(), ElementsAre("Alt+Q"));
}

TEST_F(ShortcutsTest, RegisterHotkeySavesOnlyTheTwoNormalisedShortcuts) {
    write_settings(kSaved);
    // Normalising removes the spaces and turns "meta" into "Super", but keeps the letter case as
    // typed, so "ctrl" stays lower case. The same spelling is registered and saved.
    ASSERT_TRUE(register_hotkey(app, " ctrl + alt + k ", std::string("meta+F5")).has_value());
    EXPECT_THAT(shell.shortcuts(), ElementsAre("ctrl+alt+k", "Super+F5"));
    Settings saved = load_settings();
    EXPECT_EQ(saved.hotkey, "ctrl+alt+k");
    EXPECT_EQ(saved.screenshot_hotkey, "Super+F5");
    EXPECT_EQ(saved.server_url, "https://example.test");
    EXPECT_EQ(saved.audio_device, "mic");
    EXPECT_EQ(saved.fps, 60u);
    EXPECT_EQ(saved.output_format, "gif");
    EXPECT_EQ(saved.quality, 80u);
    EXPECT_FALSE(saved.show_cursor);
}

TEST_F(ShortcutsTest, RegisterHotkeyWithoutAScreenshotShortcutKeepsTheSavedOne) {
    write_settings(kSaved);
    // A missing screenshot shortcut means "keep the saved one", Alt+P in this file.
    ASSERT_TRUE(register_hotkey(app, "Alt+K", std::nullopt).has_value());
    EXPECT_THAT(shell.shortcuts(), ElementsAre("Alt+K", "Alt+P"));
    EXPECT_EQ(load_settings().screenshot_hotkey, "Alt+P");
}

struct RefusedCase {
    const char* name;
    const char* hotkey;
    // nullopt makes register_hotkey take the shortcut from the settings file.
    std::optional<std::string> screenshot_hotkey;
    // Written to the settings file only; the pair in force is Alt+R and Alt+P in each case.
    const char* saved_screenshot_hotkey;
    const char* error;
};

// Test lists show the case's name, not the bytes of the record.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RegisterHotkeyRefusedTest : public ShortcutsTest, public ::testing::WithParamInterface<RefusedCase> {};

// Refusals before any registration leave the shortcuts and the settings file as they were.
TEST_P(RegisterHotkeyRefusedTest, ChangesNothing) {
    const auto& c = GetParam();
    std::string saved = kSaved;
    // Replaces the 7 characters of "Alt+P" with its quotes. The text must occur in kSaved, or
    // replace() throws std::out_of_range.
    saved.replace(saved.find("\"Alt+P\""), 7, std::string("\"") + c.saved_screenshot_hotkey + "\"");
    write_settings(saved);
    ASSERT_TRUE(register_shortcuts(app, "Alt+R", "Alt+P").has_value());
    // Drops the entries of the registration above, so that those found below could only come from
    // register_hotkey.
    shell.clear_log();

    EXPECT_EQ(register_hotkey(app, c.hotkey, c.screenshot_hotkey), fail(c.error));
    EXPECT_THAT(shell.log_of({"unregister_all_shortcuts", "register_shortcut"}), IsEmpty());
    EXPECT_THAT(shell.shortcuts(), ElementsAre("Alt+R", "Alt+P"));
    EXPECT_EQ(read_settings(), saved);
}

// Shortcuts are compared as combinations, not as text: "shift+control+g" equals "Ctrl+Shift+G"
// despite its order, case and spelling. In the third case the saved "G" is invalid, so the default
// Ctrl+Shift+S takes its place and collides with the requested recording shortcut. Two spaces
// count as empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterHotkeyRefusedTest,
    ::testing::Values(
        RefusedCase{"SameCombinationOtherSpelling", "Ctrl+Shift+G", "shift+control+g", "Alt+P",
                    "The recording and screenshot shortcuts must be different"},
        RefusedCase{"SameCombinationOtherCase", "Ctrl+Shift+G", "CTRL+SHIFT+G", "Alt+P",
                    "The recording and screenshot shortcuts must be different"},
        RefusedCase{"SavedScreenshotInvalidSoDefaultUsed", "Ctrl+Shift+S", std::nullopt, "G",
                    "The recording and screenshot shortcuts must be different"},
        RefusedCase{"RecordingWithoutModifier", "G", "Alt+P", "Alt+P",
                    "\"G\" needs a modifier key (e.g. Ctrl+Shift+G). Only F-keys and media keys work alone"},
        RefusedCase{"ScreenshotUnreadable", "Alt+K", "Ctrl++G", "Alt+P",
                    "\"Ctrl++G\" isn't a key combination Vantrel can use"},
        RefusedCase{"EmptyRecording", "  ", std::nullopt, "Alt+P", "Shortcut is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

// As after a start whose saved pair was held and that fell back to the defaults:
// the saved pair is what cannot be registered, so the defaults in force stay.
TEST_F(ShortcutsTest, AHeldNewPairFailsAndTheShortcutsInForceBeforeAreRegisteredAgain) {
    write_settings(kSaved);
    shell.hold_elsewhere("Alt+R");
    ASSERT_TRUE(register_shortcuts(app, "Ctrl+Shift+G", "Ctrl+Shift+S").has_value());
    // The first round asks for the saved pair itself, the second for another screenshot shortcut;
    // both are refused at Alt+R. The second round also relies on the first having put the defaults
    // back.
    for (const char* screenshot : {"Alt+P", "Alt+L"}) {
        EXPECT_EQ(register_hotkey(app, " Alt + R ", std::string(screenshot)),
                  fail("Couldn't register \"Alt+R\": the shortcut Alt+R is already held"));
        EXPECT_THAT(shell.shortcuts(), ElementsAre("Ctrl+Shift+G", "Ctrl+Shift+S"));
        EXPECT_EQ(app.shortcuts, (ShortcutPair{"Ctrl+Shift+G", "Ctrl+Shift+S"}));
        EXPECT_EQ(read_settings(), kSaved);
    }
}

TEST_F(ShortcutsTest, WhenTheShortcutsInForceBeforeFailTooTheNewPairsErrorIsReturned) {
    write_settings(kSaved);
    ASSERT_TRUE(register_shortcuts(app, "Alt+R", "Alt+P").has_value());
    shell.hold_elsewhere("Alt+L");
    // Taken only after the program had registered it, so the refusal comes when the earlier pair
    // is to be restored. Alt+K is accepted, Alt+L is refused, everything is released, and then
    // Alt+R is refused as well.
    shell.hold_elsewhere("Alt+R");
    EXPECT_EQ(register_hotkey(app, "Alt+K", std::string("Alt+L")),
              fail("Couldn't register \"Alt+L\": the shortcut Alt+L is already held"));
    // Alt+K does not survive the attempt to restore, so no shortcut is left in force and the
    // record is empty to match.
    EXPECT_THAT(shell.shortcuts(), IsEmpty());
    EXPECT_EQ(app.shortcuts, (ShortcutPair{"", ""}));
    EXPECT_EQ(read_settings(), kSaved);
}

TEST_F(ShortcutsTest, ASaveThatFailsIsReportedAndTheShortcutsInForceBeforeAreRegisteredAgain) {
    ASSERT_TRUE(register_shortcuts(app, "Alt+R", "Alt+P").has_value());
    write_settings("");
    // The file must exist before the variable points to it. Opening a path below a regular file
    // fails with ENOTDIR, which is 20 on Linux, and only that ending of the message is compared.
    setenv("VANTREL_SETTINGS_DIR", settings_file().c_str(), 1);  // a file, not a folder
    auto registered = register_hotkey(app, "Alt+K", std::nullopt);
    ASSERT_FALSE(registered.has_value());
    EXPECT_THAT(registered.error(), ::testing::EndsWith("(os error 20)"));
    // Registration had already succeeded when the save failed, so Alt+K has to be taken back for
    // the shortcuts in force to match the record again.
    EXPECT_THAT(shell.shortcuts(), ElementsAre("Alt+R", "Alt+P"));
    EXPECT_EQ(app.shortcuts, (ShortcutPair{"Alt+R", "Alt+P"}));
}

TEST_F(ShortcutsTest, ReleasesDoNothing) {
    ASSERT_TRUE(register_shortcuts(app, "Alt+R", "Alt+P").has_value());
    shell.press("Alt+R", ShortcutState::Released);
    shell.press("Alt+P", ShortcutState::Released);
    EXPECT_FALSE(shell.visible("overlay"));
    EXPECT_THAT(shell.log_of({"emit", "show"}), IsEmpty());
}

TEST_F(ShortcutsTest, TheScreenshotShortcutOpensTheOverlayForAScreenshot) {
    ASSERT_TRUE(register_shortcuts(app, "Alt+R", "Alt+P").has_value());
    shell.press("Alt+P");
    EXPECT_TRUE(shell.visible("overlay"));
    // The overlay learns what to capture from this event, whose payload is JSON with the mode.
    EXPECT_THAT(shell.log_of({"emit"}), ElementsAre("emit capture-mode {\"mode\":\"screenshot\"}"));
}

TEST_F(ShortcutsTest, TheRecordingShortcutActsOncePerPressUnderAutoRepeat) {
    ASSERT_TRUE(register_shortcuts(app, "Alt+R", "Alt+P").has_value());
    // Auto-repeat sends further presses without a release between them, and only the first counts.
    // The release arms the shortcut again, so the press after it emits a second event although the
    // overlay is already open.
    shell.press("Alt+R");
    shell.press("Alt+R");
    shell.press("Alt+R");
    EXPECT_THAT(shell.log_of({"emit"}), ElementsAre("emit capture-mode {\"mode\":\"record\"}"));
    shell.press("Alt+R", ShortcutState::Released);
    shell.press("Alt+R");
    EXPECT_THAT(shell.log_of({"emit"}),
                ElementsAre("emit capture-mode {\"mode\":\"record\"}", "emit capture-mode {\"mode\":\"record\"}"));
}

TEST_F(ShortcutsTest, ShortcutsDuringARecordingDoNotOpenTheOverlay) {
    ASSERT_TRUE(register_shortcuts(app, "Alt+R", "Alt+P").has_value());
    // The recording state alone decides this: both shortcuts stay registered, but neither may show
    // the overlay or emit a mode.
    app.state.set_recording(true);
    shell.press("Alt+P");
    shell.press("Alt+R");
    EXPECT_FALSE(shell.visible("overlay"));
    EXPECT_THAT(shell.log_of({"emit", "show"}), IsEmpty());
}

TEST_F(ShortcutsTest, EscapeIsGrabbedOnlyWhileTheOverlayIsShown) {
    ASSERT_TRUE(register_shortcuts(app, "Alt+R", "Alt+P").has_value());
    EXPECT_THAT(shell.shortcuts(), ElementsAre("Alt+R", "Alt+P"));

    shell.press("Alt+P");
    EXPECT_THAT(shell.shortcuts(), ElementsAre("Alt+R", "Alt+P", "Escape"));
    // The release must be ignored; only the press of Escape hides the overlay.
    shell.press("Escape", ShortcutState::Released);
    EXPECT_TRUE(shell.visible("overlay"));
    shell.press("Escape");
    EXPECT_FALSE(shell.visible("overlay"));
    // The overlay is hidden at once, but Escape may be released a little later, so the test polls
    // until just the pair is left.
    EXPECT_TRUE(eventually([&] { return shell.shortcuts().size() == 2; }));

    // Hidden by another path, such as an accepted selection.
    shell.press("Alt+P");
    EXPECT_THAT(shell.shortcuts(), ElementsAre("Alt+R", "Alt+P", "Escape"));
    // Hiding the window directly, without the Escape handler, must release the key too. Otherwise
    // Escape would stay taken from other programs.
    ASSERT_TRUE(shell.hide("overlay").has_value());
    EXPECT_TRUE(eventually([&] { return shell.shortcuts().size() == 2; }));
}

TEST_F(ShortcutsTest, RegisteringAgainWhileTheOverlayIsShownKeepsEscape) {
    ASSERT_TRUE(register_shortcuts(app, "Alt+R", "Alt+P").has_value());
    shell.press("Alt+P");
    // Registering starts by releasing all shortcuts, Escape included, so it has to be registered
    // anew while the overlay is visible. The order among the three is not part of the rule.
    ASSERT_TRUE(register_shortcuts(app, "Alt+Q", "Alt+W").has_value());
    EXPECT_THAT(shell.shortcuts(), UnorderedElementsAre("Alt+Q", "Alt+W", "Escape"));
    shell.press("Escape");
    EXPECT_FALSE(shell.visible("overlay"));
    EXPECT_TRUE(eventually([&] { return shell.shortcuts().size() == 2; }));
}

TEST_F(ShortcutsTest, EscapeHeldByAnotherProgramDoesNotStopTheOverlay) {
    shell.hold_elsewhere("Escape");
    // Called without a registered pair, so the empty list below shows that Escape was refused and
    // that the overlay opens regardless.
    open_capture_overlay(app, "record");
    EXPECT_TRUE(shell.visible("overlay"));
    EXPECT_THAT(shell.shortcuts(), IsEmpty());
}

TEST_F(ShortcutsTest, EscapeWithoutAVisibleOverlayDoesNothing) {
    // The handler is called directly, because no Escape is registered while the overlay is hidden.
    on_escape_hotkey(app, ShortcutState::Pressed);
    EXPECT_THAT(shell.log_of({"hide"}), IsEmpty());

    // A visibility query that fails counts as "not visible", even though the window is set visible
    // here.
    shell.fail_on("is_visible overlay", "query failed");
    shell.set_visible("overlay", true);
    on_escape_hotkey(app, ShortcutState::Pressed);
    EXPECT_THAT(shell.log_of({"hide"}), IsEmpty());

    // A window that does not exist is treated the same way, without an attempt to hide it.
    shell.remove_window("overlay");
    on_escape_hotkey(app, ShortcutState::Pressed);
    EXPECT_THAT(shell.log_of({"hide"}), IsEmpty());
}

}  // namespace
}  // namespace vantrel
