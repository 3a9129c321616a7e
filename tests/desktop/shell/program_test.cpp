// The vantrel program on the test desktop, seen from outside.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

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

    // Exactly one of the five windows is mapped: "main", at its defined size.
    ASSERT_TRUE(wait_until([] { return !mapped_program_windows("vantrel").empty(); }, std::chrono::seconds(60)))
        << "no window was mapped";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto windows = mapped_program_windows("vantrel");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, "Vantrel");
    EXPECT_EQ(windows[0].width, 480);
    EXPECT_EQ(windows[0].height, 680);

    // Alt+F4 through the window manager: the window goes, the program stays.
    EXPECT_TRUE(close_with_alt_f4(windows[0].id, [] { return mapped_program_windows("vantrel").empty(); }))
        << "main was not hidden";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(running(pid));
    EXPECT_FALSE(find_windows("--name '^Vantrel$'").empty()) << "main was destroyed, not hidden";

    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace vantrel
