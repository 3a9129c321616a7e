/*
 * Calls the tray menu, tray icon and main window functions directly and checks their effect
 * through the fixture's shell. Each test passes `app` to a handler, then reads window visibility,
 * the exit status or the log from `shell`. The log keeps calls in order, and `log_of` narrows it
 * to the given verbs, so an expected list fixes both which steps ran and their sequence.
 */
#include "main/tray.hpp"

#include <gmock/gmock.h>

#include "appshell_fixture.hpp"

namespace vantrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using TrayTest = AppShellTest;

TEST_F(TrayTest, QuitExitsWithZero) {
    on_tray_menu_event(app, "quit");
    EXPECT_EQ(shell.exit_status(), 0);
}

TEST_F(TrayTest, CaptureOpensTheOverlayForARecording) {
    on_tray_menu_event(app, "capture");
    EXPECT_TRUE(shell.visible("overlay"));
    EXPECT_THAT(shell.log_of({"emit"}), ElementsAre("emit capture-mode {\"mode\":\"record\"}"));
}

TEST_F(TrayTest, CaptureDuringARecordingDoesNothing) {
    // The recording flag is the only thing that differs from the test above, so it alone must hold
    // back both the overlay and the event.
    app.state.set_recording(true);
    on_tray_menu_event(app, "capture");
    EXPECT_FALSE(shell.visible("overlay"));
    EXPECT_THAT(shell.log_of({"emit", "show"}), IsEmpty());
}

TEST_F(TrayTest, SettingsRestoresShowsAndFocusesMain) {
    shell.set_visible("main", false);
    on_tray_menu_event(app, "settings");
    EXPECT_THAT(shell.log_of({"unminimize", "show", "focus"}), ElementsAre("unminimize main", "show main", "focus main"));
    EXPECT_TRUE(shell.visible("main"));
}

TEST_F(TrayTest, CheckForUpdatesShowsMainBeforeTheEvent) {
    shell.set_visible("main", false);
    on_tray_menu_event(app, "check-updates");
    EXPECT_THAT(shell.log_of({"unminimize", "show", "focus", "emit"}),
                ElementsAre("unminimize main", "show main", "focus main", "emit check-for-updates null"));
}

TEST_F(TrayTest, OtherIdsDoNothing) {
    // Ids must match whole and in exact case: a capital letter, a trailing space or a longer name
    // is enough to miss.
    for (const char* id : {"Quit", "quit ", "", "capture-now", "check_updates"}) on_tray_menu_event(app, id);
    EXPECT_THAT(shell.log(), IsEmpty());
    EXPECT_FALSE(shell.exit_status().has_value());
}

TEST_F(TrayTest, ShowMainWindowTriesEveryStepAndToleratesAMissingWindow) {
    shell.set_visible("main", false);
    // Two steps are made to fail, yet the focus call must still be logged: a failed step does not
    // end the sequence.
    shell.fail_on("unminimize main", "no window manager");
    shell.fail_on("show main", "cannot map");
    show_main_window(app);
    EXPECT_THAT(shell.log_of({"unminimize", "show", "focus"}), ElementsAre("unminimize main", "show main", "focus main"));

    // With the window gone, not even an attempted call may be logged.
    shell.remove_window("main");
    shell.clear_log();
    show_main_window(app);
    EXPECT_THAT(shell.log(), IsEmpty());
}

TEST_F(TrayTest, OnlyALeftButtonReleaseOpensTheOverlay) {
    using Kind = TrayIconEvent::Kind;
    // Each entry differs from the accepted event in exactly one field: the state, the button or
    // the kind.
    const TrayIconEvent ignored[] = {
        {Kind::Click, MouseButton::Left, ButtonState::Pressed},
        {Kind::Click, MouseButton::Right, ButtonState::Released},
        {Kind::Click, MouseButton::Middle, ButtonState::Released},
        {Kind::DoubleClick, MouseButton::Left, ButtonState::Released},
        {Kind::Enter, MouseButton::Left, ButtonState::Released},
        {Kind::Move, MouseButton::Left, ButtonState::Released},
        {Kind::Leave, MouseButton::Left, ButtonState::Released},
    };
    for (const auto& event : ignored) on_tray_icon_click(app, event);
    EXPECT_FALSE(shell.visible("overlay"));
    EXPECT_THAT(shell.log_of({"emit", "show"}), IsEmpty());

    on_tray_icon_click(app, {Kind::Click, MouseButton::Left, ButtonState::Released});
    EXPECT_TRUE(shell.visible("overlay"));
    EXPECT_THAT(shell.log_of({"emit"}), ElementsAre("emit capture-mode {\"mode\":\"record\"}"));
}

}  // namespace
}  // namespace vantrel
