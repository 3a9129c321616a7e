/*
 * Runs show_capture_overlay and clear_screen_for_capture against a FakeShell and checks the log of
 * window operations it keeps. Comparing the whole log fixes the order of the steps and shows that
 * nothing else was called. The last test also holds window changes back, to check when the pause
 * before a capture begins.
 */
#include "main/overlay.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "main/session.hpp"
#include "shell/fake_shell.hpp"

namespace vantrel {
namespace {

using Lines = std::vector<std::string>;

struct OverlayTest : ::testing::Test {
    FakeShell shell;
    // Declared after the shell, because members are built in that order and this one is
    // initialised from it.
    App app{shell, {}};
    void SetUp() override {
        shell.set_monitors({Monitor{"a", {0, 0}, {1920, 1080}, 1.0}, Monitor{"b", {1920, -200}, {2560, 1440}, 1.0}});
    }
};

TEST_F(OverlayTest, HiddenOverlayIsLaidOverAllMonitorsShownFocusedAndTold) {
    // The monitors span x from 0 to 1920 + 2560 = 4480 and y from -200 to -200 + 1440 = 1240,
    // hence 4480x1440 at 0,-200.
    show_capture_overlay(app, "record");
    EXPECT_EQ(shell.log(), (Lines{"is_visible overlay", "monitors overlay", "position overlay 0,-200",
                                  "size overlay 4480x1440", "always_on_top overlay true", "show overlay",
                                  "focus overlay", R"(emit capture-mode {"mode":"record"})"}));
}

TEST_F(OverlayTest, ShownOverlayOnlyLearnsTheNewMode) {
    show_capture_overlay(app, "record");
    shell.clear_log();
    show_capture_overlay(app, "screenshot");
    EXPECT_EQ(shell.log(), (Lines{"is_visible overlay", R"(emit capture-mode {"mode":"screenshot"})"}));
}

TEST_F(OverlayTest, NothingHappensWhileRecordingOrWithoutTheWindow) {
    app.state.set_recording(true);
    show_capture_overlay(app, "screenshot");
    // An empty log means that a running recording stops the call before it even asks whether the
    // overlay is visible.
    EXPECT_EQ(shell.log(), Lines{});

    app.state.set_recording(false);
    shell.remove_window("overlay");
    show_capture_overlay(app, "record");
    EXPECT_EQ(shell.log_of({"emit", "show"}), Lines{});
}

// Through Xwayland the grab would be black: the user is told why instead of being
// handed an overlay.
TEST_F(OverlayTest, InAWaylandSessionTheCaptureIsRefusedWithTheReason) {
    app.on_wayland = true;
    for (CaptureMode mode : {"record", "screenshot"}) show_capture_overlay(app, mode);
    const std::string refusal = "notify Capture not possible | " + std::string(kWaylandCaptureReason);
    EXPECT_EQ(shell.log(), (Lines{refusal, refusal}));
    EXPECT_FALSE(shell.visible("overlay"));
}

TEST_F(OverlayTest, FailedQueriesAndOperationsAreIgnored) {
    // An unanswered visibility query counts as hidden. Without monitors the position and size
    // steps are skipped, and a refused show still lets the focus and the event follow.
    shell.fail_on("is_visible", "no answer");
    shell.fail_on("monitors", "no display");
    shell.fail_on("show", "refused");
    show_capture_overlay(app, "any mode \"text\"");
    EXPECT_EQ(shell.log(),
              (Lines{"is_visible overlay", "monitors overlay", "always_on_top overlay true", "show overlay",
                     "focus overlay", R"(emit capture-mode {"mode":"any mode \"text\""})"}));
}

// The hides wait on a busy main loop: the pause that lets the compositor draw the
// screen beneath must not run out before the windows have even left it.
TEST_F(OverlayTest, ThePauseBeforeACaptureStartsOnlyOnceTheWindowsAreHidden) {
    shell.set_visible("overlay", true);
    shell.hold_window_changes();
    std::atomic<bool> paused = false;
    Lines at_pause;
    // Needs its own thread: the call blocks until the held window changes are released further
    // down.
    std::thread capture([&] {
        clear_screen_for_capture(app, [&](std::chrono::milliseconds duration) {
            at_pause = {"main " + std::to_string(shell.visible("main")),
                        "overlay " + std::to_string(shell.visible("overlay")), std::to_string(duration.count())};
            // Set last, so that at_pause is complete once the flag is seen.
            paused = true;
        });
    });
    // The loop below ends on either outcome, so a pause that comes too early fails the check
    // instead of hanging the test.
    auto waiting = [&] {
        auto log = shell.log();
        return std::find(log.begin(), log.end(), "wait_for_window_changes") != log.end();
    };
    while (!paused && !waiting()) std::this_thread::yield();
    EXPECT_FALSE(paused) << "the pause started while the hides were still queued";
    // Has to come before the join, since the thread is still waiting for this release.
    shell.release_window_changes();
    capture.join();
    EXPECT_EQ(at_pause, (Lines{"main 0", "overlay 0", "400"}));
    EXPECT_EQ(shell.log(), (Lines{"hide main", "hide overlay", "wait_for_window_changes"}));
}

}  // namespace
}  // namespace vantrel
