// Ending the program during a recording, every way a user or the system does it:
// the tray's Quit, and the signals of a logout or `kill` (SIGTERM), a terminal's
// Ctrl+C (SIGINT) and a lost session (SIGHUP). FFmpeg must end with the program,
// and the MP4 it leaves in the private folder must play.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "desktop_tools.hpp"
#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

constexpr uint32_t kColours[4] = {0xd02020, 0x20b040, 0x2040d0, 0xe0c020};

bool process_is_ffmpeg(pid_t pid) { return sh("ps -o comm= -p " + std::to_string(pid) + " 2>/dev/null") == "ffmpeg"; }

enum class WayOut { TrayQuit, Signal, SignalDuringTheStop };

struct Case {
    std::string name;
    WayOut way;
    int signal = 0;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Exit : public testing::TestWithParam<Case> {};

TEST_P(Exit, DuringARecordingEndsFfmpegAndLeavesAPlayableMp4) {
    const Case& c = GetParam();
    Sandbox sandbox;
    // No server: the finish keeps the recording in the private folder.
    sandbox.write_settings({{"output_format", "mp4"}});
    PaintedWindow painted(100, 150, 400, 300, kColours);
    ASSERT_TRUE(painted.wait_drawn());
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    key("ctrl+shift+g");
    ASSERT_TRUE(wait_until(overlay_shown)) << "the overlay did not come up";
    drag(150, 200, 450, 400);
    sh("xdotool mousemove 1000 900");
    ASSERT_TRUE(wait_until([] { return window_visible("Recording"); })) << "no recording window";
    ASSERT_TRUE(wait_until([&] { return program.ffmpeg_children().size() == 1; }));
    const pid_t ffmpeg = program.ffmpeg_children()[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the length of the recording

    switch (c.way) {
        case WayOut::TrayQuit: {
            auto icon = tray_icon();
            ASSERT_TRUE(icon.has_value());
            click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
            ASSERT_TRUE(wait_until([] { return desktop::popup_menu_shown("vantrel"); }, 10s)) << "no tray menu";
            key("Up Return");  // the last item, "Quit"
            break;
        }
        case WayOut::Signal:
            ::kill(program.pid(), c.signal);
            break;
        case WayOut::SignalDuringTheStop:
            // The shortcut's stop has sent the quit key, and taken the recording window
            // down, when the signal comes.
            key("ctrl+shift+g");
            ASSERT_TRUE(wait_until([] { return !window_visible("Recording"); }, 10s));
            ::kill(program.pid(), c.signal);
            break;
    }
    ASSERT_TRUE(wait_until([&] { return !program.running(); }, 30s)) << "the program did not end";
    EXPECT_EQ(program.quit(), 0);  // only collects the exit status of a program that has ended
    const bool ffmpeg_ended = !process_is_ffmpeg(ffmpeg);
    if (!ffmpeg_ended) ::kill(ffmpeg, SIGKILL);
    EXPECT_TRUE(ffmpeg_ended) << "FFmpeg outlived the program";

    std::vector<std::filesystem::path> videos;
    for (const auto& file : sandbox.capture_files()) {
        EXPECT_EQ(file.extension(), ".mp4") << file;
        videos.push_back(file);
    }
    ASSERT_EQ(videos.size(), 1u);
    auto media = probe(videos[0]);
    ASSERT_TRUE(media.has_value()) << "the MP4 does not play";
    EXPECT_EQ(media->codec, "h264");
    EXPECT_EQ(media->width, 300);
    EXPECT_GT(media->duration, 1.0);
}

INSTANTIATE_TEST_SUITE_P(WaysOut, Exit,
                         testing::Values(Case{"TrayQuit", WayOut::TrayQuit}, Case{"Sigterm", WayOut::Signal, SIGTERM},
                                         Case{"Sigint", WayOut::Signal, SIGINT},
                                         Case{"Sighup", WayOut::Signal, SIGHUP},
                                         Case{"SigtermDuringTheStop", WayOut::SignalDuringTheStop, SIGTERM}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::e2e
