// The capture workflow on the test desktop: the real GTK shell with the program's
// pages, the real FFmpeg grabbing a window painted in a known colour, and the fake
// upload server in this process. A screenshot and a recording in each output
// format must end with the right files on the server, the link on the X clipboard,
// no capture file left behind and no FFmpeg still running.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/process.hpp"
#include "desktop_tools.hpp"
#include "context/app_context.hpp"
#include "fake_server/fake_server.hpp"
#include "main/app.hpp"
#include "main/overlay.hpp"
#include "main/recording.hpp"
#include "main/screenshot.hpp"
#include "main/server_commands.hpp"
#include "main/shortcuts.hpp"
#include "main/startup.hpp"
#include "shell/gtk/backend.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using desktop::run;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A borderless window filled with one colour, shown by ffplay at (x, y).
class PaintedWindow {
public:
    PaintedWindow(const std::string& colour, int x, int y, int width, int height) {
        auto child = spawn_process(
            "/usr/bin/ffplay",
            {"-loglevel", "error", "-an", "-noborder", "-window_title", title_, "-left", std::to_string(x), "-top",
             std::to_string(y), "-f", "lavfi", "-i",
             "color=c=" + colour + ":s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=10"},
            {});
        if (child) child_.emplace(std::move(*child));
    }

    // "x y" of the window's top-left corner once the screen shows its colour there, or "".
    std::string wait_until_shown(uint32_t rgb) {
        std::string id;
        if (!wait_until([&] { return !(id = desktop::find_window("--onlyvisible --name " + title_)).empty(); }))
            return "";
        std::istringstream geometry(run("xwininfo -id " + id));
        int x = 0, y = 0;
        for (std::string line; std::getline(geometry, line);) {
            if (auto at = line.find("Absolute upper-left X:"); at != std::string::npos) x = std::stoi(line.substr(at + 22));
            if (auto at = line.find("Absolute upper-left Y:"); at != std::string::npos) y = std::stoi(line.substr(at + 22));
        }
        // The first frames, through the compositor.
        if (!wait_until([&] { return desktop::screen_shows(x + 10, y + 10, rgb, 8); })) return "";
        return std::to_string(x) + " " + std::to_string(y);
    }

private:
    std::string title_ = "vantrel-workflow-paint-" + std::to_string(::getpid());
    std::optional<ChildProcess> child_;
};

class WorkflowDesktop {
public:
    WorkflowDesktop() {
        // An FFmpeg run that does not take its output name as it stands reads the "%d"
        // as an image-sequence pattern.
        std::filesystem::create_directories(temp_ / "50%done");
        ::setenv("TMPDIR", (temp_ / "50%done").c_str(), 1);
        ::setenv("VANTREL_SETTINGS_DIR", (temp_ / "settings").c_str(), 1);
        std::filesystem::create_directories(temp_ / "settings");
    }
    ~WorkflowDesktop() {
        std::error_code ignored;
        std::filesystem::remove_all(temp_, ignored);
    }

    void scenario(Shell& shell) {
        ASSERT_TRUE(server_.start());
        key_ = server_.add_account("desktop@example.com", "secret1");
        App app{shell, {}};
        ASSERT_TRUE(wait_until([&] { return shell.is_visible("main") == Result<bool>(true); }));

        PaintedWindow paint("0x3366cc", 300, 300, 480, 360);
        std::string corner = paint.wait_until_shown(0x3366cc);
        ASSERT_FALSE(corner.empty()) << "the painted window did not show";
        std::istringstream(corner) >> x_ >> y_;

        screenshot(app);
        for (const char* format : {"mp4", "gif", "both"}) {
            SCOPED_TRACE(format);
            record(app, format);
        }
        ASSERT_TRUE(register_shortcuts(app, "Ctrl+Shift+G", "Ctrl+Shift+S"));
        shortcuts_while_starting(app);
        // Last: it ends with the server stopped.
        stop_with_the_task_pool_held(app);
    }

private:
    void write_settings(const std::string& output_format) {
        nlohmann::json settings = {{"server_url", server_.base_url()},
                                   {"api_key", key_},
                                   {"audio_device", ""},
                                   {"fps", 15},
                                   {"hotkey", "Ctrl+Shift+G"},
                                   {"screenshot_hotkey", "Ctrl+Shift+S"},
                                   {"output_format", output_format},
                                   {"quality", 50},
                                   {"show_cursor", false}};
        std::ofstream(temp_ / "settings" / "settings.json") << settings.dump(2);
    }

    // The bytes the server keeps at a link.
    std::string fetch(const std::string& url, const std::string& name) {
        run("curl -s -o " + (temp_ / name).string() + " " + url);
        return read_file(temp_ / name);
    }

    std::string probe(const std::string& name, const std::string& entries) {
        return run("ffprobe -v error -select_streams v:0 -show_entries " + entries + " -of csv=p=0 " +
                   (temp_ / name).string());
    }

    std::vector<std::string> capture_files() const {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_)) {
            std::string name = entry.path().filename().string();
            if (name.starts_with("vantrel-shot-") || name.starts_with("morva-capture-") ||
                name.starts_with("vantrel-poster-"))
                files.push_back(name);
        }
        return files;
    }

    std::string clipboard() { return desktop::clipboard(); }

    bool ffmpeg_running() {
        // pgrep exits with 1 when it finds none.
        desktop::Outcome found = desktop::execute("pgrep -P " + std::to_string(::getpid()) + " -x ffmpeg");
        if (found.status > 1) ADD_FAILURE() << "pgrep failed: " << found.err;
        return found.status == 0;
    }

    // An FFmpeg child that has not ended; one that has ended but waits to be reaped
    // (a zombie) records nothing.
    bool ffmpeg_alive() {
        std::istringstream list(run("ps -o stat=,comm= --ppid " + std::to_string(::getpid())));
        std::string state, name;
        while (list >> state >> name)
            if (name == "ffmpeg" && !state.starts_with("Z")) return true;
        return false;
    }

    void screenshot(App& app) {
        write_settings("both");
        show_capture_overlay(app, "screenshot");
        ASSERT_TRUE(wait_until([&] { return app.shell.is_visible("overlay") == Result<bool>(true); }));
        // The overlay covers the desktop from (0, 0): page pixels are screen pixels.
        ASSERT_TRUE(take_screenshot(app, x_ + 40, y_ + 30, 200, 100, 1.0));

        auto uploads = server_.uploads(key_);
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].file_type, "png");
        std::string png = fetch(uploads[0].url, "shot.png");
        EXPECT_EQ(png.size(), uploads[0].size);
        auto image = app.shell.decode_png(std::vector<uint8_t>(png.begin(), png.end()));
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, 200u);
        EXPECT_EQ(image->height, 100u);
        const size_t middle = (50 * 200 + 100) * 4;
        EXPECT_NEAR(image->pixels[middle], 0x33, 2);
        EXPECT_NEAR(image->pixels[middle + 1], 0x66, 2);
        EXPECT_NEAR(image->pixels[middle + 2], 0xcc, 2);
        EXPECT_TRUE(wait_until([&] { return clipboard() == uploads[0].url; })) << clipboard();
        EXPECT_EQ(capture_files(), std::vector<std::string>{});
        EXPECT_EQ(app.shell.is_visible("overlay"), Result<bool>(false));
        EXPECT_EQ(app.shell.is_visible("main"), Result<bool>(false));
        EXPECT_EQ(app.shell.is_visible("progress"), Result<bool>(false));
    }

    void record(App& app, const std::string& format) {
        write_settings(format);
        const size_t before = server_.uploads(key_).size();
        show_capture_overlay(app, "record");
        ASSERT_TRUE(wait_until([&] { return app.shell.is_visible("overlay") == Result<bool>(true); }));
        // An odd width: the recording is made one pixel narrower.
        ASSERT_TRUE(start_capture(app, x_ + 20, y_ + 100, 321, 200, 1.0));
        EXPECT_TRUE(app.state.is_recording());
        EXPECT_TRUE(wait_until([&] { return app.shell.is_visible("recording") == Result<bool>(true); }));
        EXPECT_EQ(app.shell.is_visible("region-border"), Result<bool>(true));
        // The timer window stands above the recorded rectangle, out of the video.
        EXPECT_TRUE(wait_until([&] {
            auto at = app.shell.inner_position("recording");
            return at && at->y + 52 <= y_ + 100 && at->y >= y_ + 100 - 80;
        }));
        std::this_thread::sleep_for(1500ms);

        ASSERT_TRUE(stop_capture(app));
        ASSERT_TRUE(wait_until([&] { return server_.uploads(key_).size() == before + 1; }, 60s)) << "nothing uploaded";
        ASSERT_TRUE(wait_until([&] { return app.shell.is_visible("progress") == Result<bool>(false); }));
        const fake_server::Upload upload = server_.uploads(key_).back();
        EXPECT_FALSE(app.state.is_recording());
        EXPECT_EQ(app.shell.is_visible("recording"), Result<bool>(false));
        EXPECT_EQ(app.shell.is_visible("region-border"), Result<bool>(false));

        if (format == "gif") {
            EXPECT_EQ(upload.file_type, "gif");
            fetch(upload.url, "only.gif");
            EXPECT_EQ(probe("only.gif", "stream=codec_name,width"), "gif,960");
        } else {
            EXPECT_EQ(upload.file_type, "mp4");
            fetch(upload.url, "video.mp4");
            EXPECT_EQ(probe("video.mp4", "stream=codec_name,width,height"), "h264,320,200");
        }
        if (format == "both") {
            ASSERT_TRUE(upload.gif_url);
            fetch(*upload.gif_url, "beside.gif");
            EXPECT_EQ(probe("beside.gif", "stream=codec_name,width"), "gif,640");
        }
        // Each recording carries its poster frame, 320 pixels wide.
        ASSERT_TRUE(upload.thumb_url) << "no poster frame";
        fetch(*upload.thumb_url, "poster.jpg");
        EXPECT_EQ(probe("poster.jpg", "stream=codec_name,width"), "mjpeg,320");
        const std::string link = upload.gif_url.value_or(upload.url);
        EXPECT_TRUE(wait_until([&] { return clipboard() == link; })) << clipboard();
        EXPECT_EQ(capture_files(), std::vector<std::string>{});
        EXPECT_FALSE(ffmpeg_running());
    }

    // The shortcuts pressed while a recording is still starting: the screenshot
    // shortcut leaves the overlay shut, and the recording shortcut stops the
    // recording as soon as it has started.
    void shortcuts_while_starting(App& app) {
        write_settings("mp4");
        const size_t before = server_.uploads(key_).size();
        show_capture_overlay(app, "record");
        ASSERT_TRUE(wait_until([&] { return app.shell.is_visible("overlay") == Result<bool>(true); }));
        const Pause starting = [&](std::chrono::milliseconds duration) {
            run("xdotool key ctrl+shift+s");
            run("xdotool key ctrl+shift+g");
            // Long enough for the main loop to take the keys while the start still waits.
            std::this_thread::sleep_for(duration + 1s);
        };
        ASSERT_TRUE(start_capture(app, x_ + 20, y_ + 100, 320, 200, 1.0, starting));
        ASSERT_TRUE(wait_until([&] { return server_.uploads(key_).size() == before + 1; }, 60s))
            << "the recording was not stopped";
        EXPECT_EQ(app.shell.is_visible("overlay"), Result<bool>(false));
        EXPECT_TRUE(wait_until([&] { return !ffmpeg_running(); }));
        EXPECT_TRUE(wait_until([&] { return app.shell.is_visible("progress") == Result<bool>(false); }));
    }

    // Stalled server calls hold every thread of the task pool; the recording
    // shortcut still stops FFmpeg, long before any of them ends.
    void stop_with_the_task_pool_held(App& app) {
        write_settings("mp4");
        show_capture_overlay(app, "record");
        ASSERT_TRUE(wait_until([&] { return app.shell.is_visible("overlay") == Result<bool>(true); }));
        ASSERT_TRUE(start_capture(app, x_ + 20, y_ + 100, 320, 200, 1.0));
        ASSERT_TRUE(wait_until([&] { return ffmpeg_running(); }));

        server_.set_fault(fake_server::Route::quota, fake_server::Fault::stall());
        // The shell's pool has max(8, 2 x cores) threads; twice as many calls keep every one busy.
        const size_t threads = std::max(8u, 2 * std::thread::hardware_concurrency());
        const size_t earlier = [&] {
            size_t count = 0;
            for (const auto& request : server_.requests()) count += request.path == "/api/quota";
            return count;
        }();
        auto stalled_calls = [&] {
            size_t count = 0;
            for (const auto& request : server_.requests()) count += request.path == "/api/quota";
            return count - earlier;
        };
        auto ended = std::make_shared<std::atomic<int>>(0);
        for (size_t i = 0; i < 2 * threads; ++i)
            app.shell.spawn([ended] {
                (void)check_quota();
                ++*ended;
            });
        ASSERT_TRUE(wait_until([&] { return stalled_calls() == threads; })) << stalled_calls() << " calls at the server";

        run("xdotool key ctrl+shift+g");
        EXPECT_TRUE(wait_until([&] { return !ffmpeg_alive(); }, 10s)) << "FFmpeg still records";
        EXPECT_EQ(ended->load(), 0) << "a stalled call ended first";
        EXPECT_EQ(stalled_calls(), threads);
        // The stalled calls end, and the finish gets its thread.
        server_.stop();
        EXPECT_TRUE(wait_until([&] { return ended->load() == int(2 * threads); }, 60s));
        EXPECT_TRUE(wait_until([&] { return app.shell.is_visible("progress") == Result<bool>(false); }, 60s));
    }

    std::filesystem::path temp_ = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-workflow-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(pattern.data()));
    }();
    fake_server::FakeServer server_;
    std::string key_;
    int x_ = 0;
    int y_ = 0;
};

TEST(WorkflowDesktop, ScreenshotAndRecordingsEndOnTheServerAndTheClipboard) {
    WorkflowDesktop desktop;
    std::thread driver;
    SetupHandler setup = [&](Shell& shell) -> Result<void> {
        driver = std::thread([&desktop, &shell] {
            desktop.scenario(shell);
            shell.exit(0);
        });
        return {};
    };
    CommandHandler no_commands = [](CommandCall&) { return false; };
    int status = start(AppBuilder(gtk_backend()), setup, no_commands, [] { return app_context(embedded_assets()); });
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vantrel
