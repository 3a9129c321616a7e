// A desktop without a system tray, as plain GNOME and many tiling window managers
// are: the user can always reach the program and end it, and is told how once.

#include <gtest/gtest.h>

#include "desktop_tools.hpp"
#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

std::string main_window_id() { return desktop::find_window("--onlyvisible --name '^Vantrel$'"); }

// The tray that scripts/desktop leaves out with --no-tray, started as it would start it.
Child start_tray(const Sandbox& sandbox) {
    return Child({"/bin/sh", "-c", "exec $VANTREL_DESKTOP_TRAY"}, {}, sandbox.root() / "trayer.out",
                 sandbox.root() / "trayer.err");
}

TEST(NoTray, TheUserIsToldOnceAndClosingTheWindowQuits) {
    ASSERT_TRUE(desktop::find_windows("--classname trayer").empty()) << "this desktop has a tray";
    Sandbox sandbox;
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready(false));
    auto notice = wait_for_notification("No system tray");
    ASSERT_TRUE(notice.has_value()) << "no word of the missing tray";
    EXPECT_EQ(notice->body, "This desktop has no system tray to keep Vantrel in, so closing the Vantrel window "
                            "quits Vantrel.");

    ASSERT_TRUE(desktop::close_with_alt_f4(main_window_id(), [&] { return !program.running(); }))
        << "the program runs on without a window";
    EXPECT_EQ(program.quit(), 0);
    int notices = 0;
    for (const Notification& n : notifications()) notices += n.summary == "No system tray";
    EXPECT_EQ(notices, 1);
}

TEST(NoTray, ATrayThatComesLaterKeepsTheProgramWhenTheWindowCloses) {
    Sandbox sandbox;
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready(false));
    ASSERT_TRUE(wait_for_notification("No system tray").has_value());

    Child tray = start_tray(sandbox);
    ASSERT_TRUE(wait_until([] { return tray_icon().has_value(); }, 60s)) << "the icon did not dock in the new tray";
    ASSERT_TRUE(desktop::close_with_alt_f4(main_window_id(), [] { return !window_visible("Vantrel"); }));

    // Still there, and reached again from the tray's "Settings".
    auto icon = tray_icon();
    ASSERT_TRUE(icon.has_value()) << "no icon; the program is " << (program.running() ? "running" : "gone");
    ASSERT_TRUE(wait_until(
        [&] {
            click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
            return wait_until([] { return desktop::popup_menu_shown("vantrel"); }, 5s);
        },
        30s))
        << "no tray menu; the program is " << (program.running() ? "running" : "gone");
    key("Down Down Return");
    EXPECT_TRUE(wait_until([] { return window_visible("Vantrel"); }, 20s));
    EXPECT_TRUE(program.running());
    EXPECT_EQ(program.quit(), 0);
    tray.stop(SIGTERM);
}

}  // namespace
}  // namespace vantrel::e2e
