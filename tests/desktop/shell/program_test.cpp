// The vantrel program on the test desktop, seen from outside.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>

#include "desktop_tools.hpp"

extern char** environ;

namespace vantrel {
namespace {

using namespace desktop;

bool running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

TEST(Program, StartsWithMainShownAndHidesItOnClose) {
    pid_t pid;
    char* argv[] = {const_cast<char*>(VANTREL_PROGRAM), nullptr};
    ASSERT_EQ(posix_spawn(&pid, VANTREL_PROGRAM, nullptr, nullptr, argv, environ), 0);

    // Exactly one of the five windows is mapped: "main", at its defined size. The
    // windows are shown before the tray icon is set up.
    ASSERT_TRUE(wait_until([] { return !tray_icon_geometry("Morva Clone").empty(); }, std::chrono::seconds(60)))
        << "no tray icon";
    ASSERT_TRUE(wait_until([] { return !mapped_program_windows("vantrel").empty(); })) << "no window was mapped";
    auto windows = mapped_program_windows("vantrel");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, "Vantrel");
    EXPECT_EQ(windows[0].width, 480);
    EXPECT_EQ(windows[0].height, 680);

    // Alt+F4 through the window manager: the window goes, the program stays. A
    // click on the tray icon, handled after the close, opens the overlay.
    EXPECT_TRUE(close_with_alt_f4(windows[0].id, [] { return mapped_program_windows("vantrel").empty(); }))
        << "main was not hidden";
    std::istringstream icon(tray_icon_geometry("Morva Clone"));
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(icon >> x >> y >> w >> h);
    run("xdotool mousemove " + std::to_string(x + w / 2) + " " + std::to_string(y + h / 2) + " click 1");
    EXPECT_TRUE(wait_until([] {
        for (const MappedWindow& w : mapped_program_windows("vantrel"))
            if (w.title == "Capture Overlay") return true;
        return false;
    })) << "the program did not answer after the close";
    EXPECT_TRUE(running(pid));
    EXPECT_FALSE(find_windows("--name '^Vantrel$'").empty()) << "main was destroyed, not hidden";

    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace vantrel
