// The real program on the test desktop: set-up, the tray and the global shortcuts,
// driven with xdotool as a user would.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "desktop_tools.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantrel::desktop::find_window;
using vantrel::desktop::find_windows;
using vantrel::desktop::wait_until;

// Whether a window with exactly this title is mapped.
bool shown(const std::string& title) {
    return !find_windows("--onlyvisible --name '^" + title + "$'").empty();
}

void xdotool(const std::string& arguments) { ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments; }

// One running copy of the program with its own settings folder and stderr file.
class Program {
public:
    explicit Program(const fs::path& dir) : stderr_path_(dir / ("stderr-" + std::to_string(++count_))) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        setenv("VANTREL_SETTINGS_DIR", (dir / "settings").c_str(), 1);
        char* argv[] = {const_cast<char*>(VANTREL_PROGRAM), nullptr};
        if (posix_spawn(&pid_, VANTREL_PROGRAM, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Program() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // The X server takes the windows down after the program has gone: the next
        // program on this desktop must not find these.
        wait_until([&] { return find_windows("--pid " + std::to_string(pid_)).empty(); });
    }

    pid_t pid() const { return pid_; }

    bool running() {
        if (pid_ <= 0 || status_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == 0) return true;
        status_ = status;
        return false;
    }

    // The exit status once the program has ended by itself.
    std::optional<int> exit_status() {
        wait_until([&] { return !running(); });
        if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }

    std::string stderr_text() const {
        std::ifstream in(stderr_path_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The lines that set-up wrote.
    std::string setup_lines() const {
        std::istringstream in(stderr_text());
        std::string line, lines;
        while (std::getline(in, line))
            if (line.starts_with("[setup]")) lines += line + "\n";
        return lines;
    }

private:
    static inline int count_ = 0;
    fs::path stderr_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct TrayIconSpot {
    int x = 0;
    int y = 0;
};

// The middle of our icon in the tray: the icon's window bears the tooltip as its
// title, and is there only once set-up has run.
std::optional<TrayIconSpot> tray_icon() {
    std::istringstream geometry(vantrel::desktop::tray_icon_geometry("Morva Clone"));
    int x = 0, y = 0, width = 0, height = 0;
    if (!(geometry >> x >> y >> width >> height) || width <= 0 || height <= 0) return std::nullopt;
    return TrayIconSpot{x + width / 2, y + height / 2};
}

class AppShellDesktop : public ::testing::Test {
protected:
    AppShellDesktop() {
        std::string pattern = (fs::temp_directory_path() / "vantrel-appshell-desktop-XXXXXX").string();
        dir = mkdtemp(pattern.data());
    }
    ~AppShellDesktop() override { fs::remove_all(dir); }

    // Starts the program and waits until its main window and tray icon are up.
    std::unique_ptr<Program> start() {
        auto program = std::make_unique<Program>(dir);
        // The first start on a fresh machine fills the caches of fonts and media plug-ins.
        EXPECT_TRUE(wait_until([&] { return shown("Vantrel") && tray_icon(); }, 60s)) << program->stderr_text();
        return program;
    }

    void click_tray(int button) {
        auto spot = tray_icon();
        ASSERT_TRUE(spot.has_value());
        // Not --sync: that waits for a motion, which never comes when the pointer is already there.
        xdotool("mousemove " + std::to_string(spot->x) + " " + std::to_string(spot->y) + " sleep 0.2 click " +
                std::to_string(button));
    }

    // Picks a tray menu entry with the keyboard: the menu grabs it while it is up.
    void choose_from_tray_menu(const std::string& keys) {
        ASSERT_TRUE(wait_until(
            [&] {
                click_tray(3);
                return wait_until([] { return vantrel::desktop::popup_menu_shown("vantrel"); }, 5s);
            },
            60s))
            << "the tray menu did not come up";
        xdotool("key --delay 100 " + keys);
    }

    fs::path dir;
};

TEST_F(AppShellDesktop, StartsWithoutSettingsAndRegistersTheDefaultShortcutsSilently) {
    auto program = start();
    EXPECT_EQ(program->setup_lines(), "");
    EXPECT_FALSE(fs::exists(dir / "settings" / "settings.json"));

    // The overlay goes up only over its page, which the first start on a fresh
    // machine loads long after the main window is mapped, while the caches fill.
    EXPECT_TRUE(wait_until(
        [] {
            xdotool("key ctrl+shift+s");
            return wait_until([] { return shown("Capture Overlay"); }, 2s);
        },
        90s));
    xdotool("key Escape");
    EXPECT_TRUE(wait_until([] { return !shown("Capture Overlay"); }));

    xdotool("key ctrl+shift+g");
    EXPECT_TRUE(wait_until([] { return shown("Capture Overlay"); }));
    xdotool("key Escape");
    EXPECT_TRUE(wait_until([] { return !shown("Capture Overlay"); }));
    EXPECT_TRUE(program->running());
}

TEST_F(AppShellDesktop, ALeftClickOnTheTrayIconShowsTheOverlay) {
    auto program = start();
    click_tray(1);
    EXPECT_TRUE(wait_until([] { return shown("Capture Overlay"); }));
}

TEST_F(AppShellDesktop, TheTraysSettingsShowsAHiddenMainWindow) {
    auto program = start();
    std::string main_window;
    ASSERT_TRUE(wait_until([&] { return !(main_window = find_window("--onlyvisible --name '^Vantrel$'")).empty(); }));
    ASSERT_TRUE(vantrel::desktop::close_with_alt_f4(main_window, [] { return !shown("Vantrel"); }));
    ASSERT_TRUE(program->running());

    choose_from_tray_menu("Down Down Return");
    EXPECT_TRUE(wait_until([] { return shown("Vantrel"); }));
}

TEST_F(AppShellDesktop, QuitEndsTheProgramWithZero) {
    auto program = start();
    choose_from_tray_menu("Up Return");
    EXPECT_EQ(program->exit_status(), 0) << program->stderr_text();
}

TEST_F(AppShellDesktop, ASecondCopyFallsBackAndKeepsRunning) {
    auto first = start();
    auto second = std::make_unique<Program>(dir);
    ASSERT_TRUE(wait_until([&] { return second->setup_lines().find("failed too") != std::string::npos; }))
        << second->stderr_text();
    const std::string held = "Couldn't register \"Ctrl+Shift+G\": the key combination is held by another program";
    std::istringstream lines(second->setup_lines());
    std::string falling_back, failed_too;
    std::getline(lines, falling_back);
    std::getline(lines, failed_too);
    EXPECT_TRUE(falling_back.starts_with("[setup] " + held) &&
                falling_back.ends_with("; falling back to default shortcuts"))
        << falling_back;
    EXPECT_TRUE(failed_too.starts_with("[setup] default shortcuts failed too: " + held)) << failed_too;
    // Set-up went on: the second copy's loop runs and hides its window on a close request.
    const std::string second_windows =
        "--all --pid " + std::to_string(second->pid()) + " --onlyvisible --name '^Vantrel$'";
    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = find_window(second_windows)).empty(); }, 60s));
    EXPECT_TRUE(vantrel::desktop::close_with_alt_f4(window, [&] { return find_windows(second_windows).empty(); }));
    EXPECT_TRUE(second->running());
    EXPECT_TRUE(first->running());
}

}  // namespace
