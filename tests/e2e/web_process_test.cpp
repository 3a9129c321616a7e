// The web process that draws the pages ends under the program, as an out-of-memory
// kill or a driver fault ends it: the program loads its pages again, and the
// shortcuts, the main window and a recording under way work as before.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "desktop_tools.hpp"
#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

constexpr uint32_t kColours[4] = {0xd02020, 0x20b040, 0x2040d0, 0xe0c020};
constexpr uint32_t kAccent = 0x4f8cff;

// The painted area at (100, 150), 400 x 300, its quadrant edges meeting at (300, 300).
uint32_t painted_colour(int x, int y) { return kColours[(x >= 300) + 2 * (y >= 300)]; }

// The program's live web processes: its descendants that WebKit named so (ps
// cuts names to 15 characters), zombies left out.
std::vector<pid_t> web_processes(pid_t program) {
    std::map<pid_t, pid_t> parent;
    std::set<pid_t> named;
    std::istringstream list(sh("ps -e -o pid=,ppid=,stat=,comm="));
    pid_t pid, ppid;
    std::string stat, name;
    while (list >> pid >> ppid >> stat >> name) {
        parent[pid] = ppid;
        if (name == "WebKitWebProces" && !stat.starts_with("Z")) named.insert(pid);
    }
    std::vector<pid_t> found;
    for (pid_t candidate : named)
        for (pid_t up = candidate; parent.contains(up) && up > 1; up = parent[up])
            if (parent[up] == program) {
                found.push_back(candidate);
                break;
            }
    return found;
}

// Kills the program's web process as the kernel's out-of-memory killer would, and
// waits until it is gone.
::testing::AssertionResult kill_web_process(const Program& program) {
    const std::vector<pid_t> killed = web_processes(program.pid());
    if (killed.empty()) return ::testing::AssertionFailure() << "the program has no web process";
    for (pid_t pid : killed) ::kill(pid, SIGKILL);
    const bool gone = wait_until([&] {
        for (pid_t pid : web_processes(program.pid()))
            if (std::find(killed.begin(), killed.end(), pid) != killed.end()) return false;
        return true;
    });
    if (!gone) return ::testing::AssertionFailure() << "the killed web process stayed";
    return ::testing::AssertionSuccess();
}

// The overlay is up and its page draws: the painted area shows through dimmed.
bool overlay_dims() {
    if (!window_visible("Capture Overlay")) return false;
    Image image = grab(120, 170, 1, 1);
    return !image.rgb.empty() && !near(image.at(0, 0), kColours[0], 8) && image.rgb[0] < 0xd0;
}

std::vector<json> uploads_of(const FakeServer& server, const std::string& extension) {
    std::vector<json> found;
    for (auto& r : server.requests())
        if (r["target"] == "/api/upload" && !r["parts"].empty() &&
            r["parts"][0]["filename"].get<std::string>().ends_with(extension))
            found.push_back(r);
    return found;
}

// A screenshot with the shortcut, as a user takes one: the overlay must come up
// drawn, and the dragged area reach the server.
void expect_screenshot_uploaded(const FakeServer& server) {
    const size_t before = uploads_of(server, ".png").size();
    clear_clipboard();
    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until(overlay_dims, 60s)) << "the overlay is not drawn (mapped: "
                                               << window_visible("Capture Overlay") << ")";
    drag(150, 200, 450, 400);
    sh("xdotool mousemove 1000 900");
    ASSERT_TRUE(wait_until([&] { return clipboard().starts_with(server.url() + "/f/"); }, 60s))
        << "clipboard: " << clipboard();
    ASSERT_EQ(uploads_of(server, ".png").size(), before + 1) << server.requests().dump(1);
    const auto stored = std::filesystem::path(sh("mktemp --suffix=.png"));
    std::ofstream(stored, std::ios::binary) << server.file(clipboard());
    Image image = decode(stored);
    std::filesystem::remove(stored);
    ASSERT_EQ(image.width, 300);
    ASSERT_EQ(image.height, 200);
    EXPECT_TRUE(near(image.at(10, 10), painted_colour(160, 210), 0));
    EXPECT_TRUE(near(image.at(290, 190), painted_colour(440, 390), 0));
}

// The main window is up with the signed-in view: its Settings tab is marked.
bool main_page_shown() {
    auto main = visible_window("Vantrel");
    if (!main) return false;
    Image pixel = grab(main->x + 100, main->y + 100, 1, 1);
    return !pixel.rgb.empty() && near(pixel.at(0, 0), kAccent, 24);
}

// The main window shows the signed-in view of a page that runs: its Uploads tab,
// clicked, is marked and asks the server for the list.
void expect_main_page_answers(const FakeServer& server) {
    ASSERT_TRUE(wait_until(main_page_shown, 60s)) << "the main window shows no signed-in view";
    const auto main = visible_window("Vantrel");
    ASSERT_TRUE(main.has_value());
    auto shows = [&](int x, int y) {
        Image pixel = grab(main->x + x, main->y + y, 1, 1);
        return !pixel.rgb.empty() && near(pixel.at(0, 0), kAccent, 24);
    };
    auto listings = [&] {
        size_t count = 0;
        for (auto& r : server.requests()) count += r["target"] == "/api/uploads";
        return count;
    };
    const size_t before = listings();
    EXPECT_TRUE(wait_until(
        [&] {
            click(main->x + 343, main->y + 107);
            return wait_until([&] { return shows(318, 100); }, 2s);
        },
        30s))
        << "the Uploads tab did not open";
    EXPECT_TRUE(wait_until([&] { return listings() > before; }, 30s)) << "the page did not ask for the list";
}

size_t restore_lines(const Program& program) {
    std::istringstream text(program.stderr_text());
    size_t count = 0;
    for (std::string line; std::getline(text, line);)
        count += line.starts_with("[shell] the web process of the pages") && line.ends_with("loading the pages again");
    return count;
}

struct Running {
    Sandbox sandbox;
    FakeServer server{sandbox};
    std::optional<PaintedWindow> painted;
    std::optional<Program> program;

    ::testing::AssertionResult start() {
        if (!server.started()) return ::testing::AssertionFailure() << server.log();
        sign_in(sandbox, server);
        painted.emplace(100, 150, 400, 300, kColours);
        if (auto drawn = painted->wait_drawn(); !drawn) return drawn;
        program.emplace(sandbox);
        if (!program->wait_ready()) return ::testing::AssertionFailure() << program->stderr_text();
        return ::testing::AssertionSuccess();
    }
};

TEST(WebProcess, EndingWhileInTheTrayLeavesTheShortcutAndTheMainWindowWorking) {
    Running run;
    ASSERT_TRUE(run.start());
    auto id = desktop::find_windows("--onlyvisible --name '^Vantrel$'");
    ASSERT_EQ(id.size(), 1u);
    ASSERT_TRUE(desktop::close_with_alt_f4(id[0], [] { return !window_visible("Vantrel"); }));

    ASSERT_TRUE(kill_web_process(*run.program));
    // As soon as the program has seen the end, while the pages are loaded again: the
    // overlay waits for its page. A press the program took before it saw the end
    // would open an overlay on the dead page, which the end then gives up.
    ASSERT_TRUE(wait_until([&] { return restore_lines(*run.program) == 1; }, 60s)) << run.program->stderr_text();
    expect_screenshot_uploaded(run.server);

    // The tray's "Settings" brings the main window with its page.
    auto icon = tray_icon();
    ASSERT_TRUE(icon.has_value());
    click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
    ASSERT_TRUE(wait_until([] { return desktop::popup_menu_shown("vantrel"); }, 10s)) << "no tray menu";
    key("Down Down Return");  // "Capture", "Settings"
    expect_main_page_answers(run.server);
    EXPECT_EQ(restore_lines(*run.program), 1u) << run.program->stderr_text();
    EXPECT_TRUE(run.program->running());
}

// The overlay's selection and mode go with its page: that capture is given up, and
// the overlay does not come back over the main window by itself.
TEST(WebProcess, EndingWithTheMainWindowAndTheOverlayUpBringsBackTheMainWindowWithItsPage) {
    Running run;
    ASSERT_TRUE(run.start());
    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until(overlay_dims)) << "the overlay did not come up";
    ASSERT_TRUE(kill_web_process(*run.program));
    expect_main_page_answers(run.server);
    EXPECT_FALSE(window_visible("Capture Overlay"));
    expect_screenshot_uploaded(run.server);
    EXPECT_EQ(restore_lines(*run.program), 1u) << run.program->stderr_text();
}

// The border's top-left bracket, drawn solid just outside the region's corner at
// (150, 200): 10 wide and 2 high above it.
bool border_drawn() {
    Image bracket = grab(148, 198, 10, 2);
    if (bracket.rgb.empty()) return false;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 10; ++x)
            if (!near(bracket.at(x, y), 0xff4d4d, 24)) return false;
    return true;
}

// The pixels of the pill's timer: the only near-white ones in it.
std::vector<bool> timer_text(const Geometry& pill) {
    Image image = grab(pill.x, pill.y, pill.width, pill.height);
    std::vector<bool> text;
    for (size_t i = 0; i + 2 < image.rgb.size(); i += 3)
        text.push_back(image.rgb[i] > 200 && image.rgb[i + 1] > 200 && image.rgb[i + 2] > 200);
    return text;
}

TEST(WebProcess, EndingDuringARecordingBringsBackItsPillAndBorderAndTheStopUploadsAllOfIt) {
    Running run;
    ASSERT_TRUE(run.start());
    key("ctrl+shift+g");
    ASSERT_TRUE(wait_until(overlay_dims)) << "the overlay did not come up";
    drag(150, 200, 450, 400);
    sh("xdotool mousemove 1000 900");
    ASSERT_TRUE(wait_until([] { return window_visible("Recording"); })) << "no recording window";
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(border_drawn)) << "no border round the region";
    ASSERT_TRUE(wait_until([] { return stop_button().has_value(); })) << "no stop button";
    const auto placed = visible_window("Recording");
    ASSERT_TRUE(placed.has_value());
    // What the timer shows in the recording's first seconds, up to the end of the
    // web process 3 s in.
    std::set<std::vector<bool>> first_seconds;
    while (std::chrono::steady_clock::now() - started < 3s) {
        first_seconds.insert(timer_text(*placed));
        std::this_thread::sleep_for(100ms);
    }

    ASSERT_TRUE(kill_web_process(*run.program));
    // From then on the pill on the screen is the new page's.
    ASSERT_TRUE(wait_until([&] { return restore_lines(*run.program) == 1; }))
        << "the pages were not loaded again\n" << run.program->stderr_text();
    ASSERT_EQ(run.program->ffmpeg_children().size(), 1u) << "the recording did not go on";
    // The pill runs again: its timer and its pulsing dot change what it shows.
    std::optional<std::pair<int, int>> button;
    ASSERT_TRUE(wait_until([&] { return (button = stop_button()).has_value(); }, 60s)) << "no stop button";
    auto pill = visible_window("Recording");
    ASSERT_TRUE(pill.has_value());
    EXPECT_EQ(std::pair(pill->x, pill->y), std::pair(placed->x, placed->y)) << "the pill moved";
    // It goes on from the recording's start, not from the page's new start.
    EXPECT_TRUE(wait_until([&] { return !first_seconds.contains(timer_text(*pill)); }, 1500ms))
        << "the timer starts again";
    const std::vector<bool> shown = timer_text(*pill);
    EXPECT_TRUE(wait_until([&] { return timer_text(*pill) != shown; }, 10s)) << "the timer stands still";
    EXPECT_TRUE(wait_until(border_drawn, 30s)) << "the border did not come back";
    std::this_thread::sleep_for(1s);

    // Its stop button stops it: pointed at until the page takes the pointer, then clicked.
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
            if (!window_visible("Recording")) return true;
            if (auto at = stop_button()) button = at;
            sh("xdotool mousemove --sync " + std::to_string(button->first) + " " + std::to_string(button->second) +
               " sleep 0.3 click 1");
            return wait_until([] { return !window_visible("Recording"); }, 3s);
        },
        30s))
        << "the stop button did not stop the recording";
    sh("xdotool mousemove 1000 900");
    ASSERT_TRUE(wait_until([&] { return clipboard().starts_with(run.server.url() + "/f/"); }, 90s))
        << "clipboard: " << clipboard();
    auto videos = uploads_of(run.server, ".mp4");
    ASSERT_EQ(videos.size(), 1u) << run.server.requests().dump(1);
    const auto file = run.sandbox.root() / "stored.mp4";
    std::ofstream(file, std::ios::binary) << run.server.file(clipboard());
    auto media = probe(file);
    ASSERT_TRUE(media.has_value());
    // All of it, from before the end of the web process to the stop.
    EXPECT_GT(media->duration, std::chrono::duration<double>(stopped - started).count() - 1.0);
    EXPECT_TRUE(wait_until([] { return !window_visible("Region Border"); }, 10s));

    expect_screenshot_uploaded(run.server);
}

TEST(WebProcess, APageProcessThatKeepsEndingIsGivenUpOnceAndQuitStillWorks) {
    Running run;
    ASSERT_TRUE(run.start());
    // Each time once the pages are back: the program has seen the end before (on a
    // busy machine the window shows the dead page's last frame for a while), and the
    // main window shows its page again.
    for (size_t end = 0; end < 4; ++end) {
        ASSERT_TRUE(wait_until([&] { return restore_lines(*run.program) == end; }, 60s))
            << run.program->stderr_text();
        ASSERT_TRUE(wait_until([] { return main_page_shown(); }, 60s)) << "no main page after " << end << " ends";
        ASSERT_TRUE(kill_web_process(*run.program));
    }
    auto told = wait_for_notification("Vantrel cannot show its windows", 30s);
    ASSERT_TRUE(told.has_value()) << run.program->stderr_text();
    std::this_thread::sleep_for(2s);
    size_t told_times = 0;
    for (const Notification& shown : notifications()) told_times += shown.summary == told->summary;
    EXPECT_EQ(told_times, 1u) << "told more than once";
    EXPECT_TRUE(web_processes(run.program->pid()).empty()) << "the pages were loaded again";

    // No window goes up over a page that does not run.
    key("ctrl+shift+s");
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(window_visible("Capture Overlay"));
    key("Escape");

    auto icon = tray_icon();
    ASSERT_TRUE(icon.has_value());
    click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
    ASSERT_TRUE(wait_until([] { return desktop::popup_menu_shown("vantrel"); }, 10s)) << "no tray menu";
    key("Up Return");  // the last item, "Quit"
    ASSERT_TRUE(wait_until([&] { return !run.program->running(); }, 30s)) << "Quit did not end the program";
    EXPECT_EQ(run.program->quit(), 0);
}

}  // namespace
}  // namespace vantrel::e2e
