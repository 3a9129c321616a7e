// A recording with sound keeps the sound with its picture. A clip that flashes
// white with a beep at the same moments plays in a window, its sound going into a
// PulseAudio null sink whose monitor is the recording's audio device; the user
// records the window with the shortcut, and in the uploaded MP4 every flash must
// come with its beep. Once with every core kept busy beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop_tools.hpp"
#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

namespace fs = std::filesystem;

// The clip's window, and the region recorded inside it.
constexpr int kClipX = 200, kClipY = 200, kClipWidth = 320, kClipHeight = 240;
constexpr std::chrono::seconds kLength = 8s;
// Sound and picture count as together within this.
constexpr double kTolerance = 0.045;

struct Case {
    int fps;
    bool busy;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.fps << " fps" << (c.busy ? " on a busy machine" : "");
}

// Flashes white for a tenth of a second every two seconds, with a 1 kHz beep at
// the same moments and silence between.
fs::path make_clip(const Sandbox& sandbox) {
    const fs::path clip = sandbox.root() / "flash.mkv";
    sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=black:s=320x240:r=30:d=40 "
       "-f lavfi -i sine=f=1000:d=40:sample_rate=48000 -filter_complex "
       "\"[0]drawbox=c=white:t=fill:w=320:h=240:enable='lt(mod(t,2),0.1)'[v];"
       "[1]volume=volume=0:enable='gte(mod(t,2),0.1)',volume=4[a]\" "
       "-map \"[v]\" -map \"[a]\" -c:v libx264 -g 1 -c:a pcm_s16le '" +
       clip.string() + "'");
    return clip;
}

// The first two packets of a stream of the MP4.
std::vector<double> first_packets(const fs::path& mp4, const std::string& stream) {
    std::istringstream lines(sh("ffprobe -v error -select_streams " + stream +
                                " -read_intervals %+#2 -show_entries packet=pts_time -of csv=p=0 '" + mp4.string() +
                                "'"));
    std::vector<double> times;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) times.push_back(std::stod(line));
    return times;
}

// Keeps every core busy until it goes, at the same priority as everything but the
// clip's player: FFmpeg starts and grabs late and in bursts. The X server and the
// compositor are as busy, so a single flash may reach the screen late.
class Load {
public:
    explicit Load(const Sandbox& sandbox) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i)
            spinners_.emplace_back(std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"},
                                   std::map<std::string, std::string>{}, "/dev/null", sandbox.root() / "load.err");
    }
    ~Load() {
        for (auto& spinner : spinners_) spinner.stop(SIGKILL);
    }

private:
    std::vector<Child> spinners_;
};

class RecordingSound : public testing::TestWithParam<Case> {};

TEST_P(RecordingSound, EveryFlashComesWithItsBeep) {
    const Case& c = GetParam();
    Sandbox sandbox;
    PulseServer pulse(sandbox);
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    const fs::path clip = make_clip(sandbox);
    ASSERT_TRUE(fs::exists(clip));
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string api_key = sign_in(
        sandbox, server,
        {{"output_format", "mp4"}, {"fps", c.fps}, {"audio_device", "\xF0\x9F\x94\x8A vantrel_test.monitor"}});

    // The clip is what the recording is measured against, so its player runs ahead of
    // everything else on a busy machine: at the same priority, it showed its flashes
    // up to a tenth of a second after their beeps had gone to the sink. (Where the
    // priority cannot be raised, nice says so and runs the player as it is.)
    Child player({"/usr/bin/nice", "-n", "-10", "/usr/bin/ffplay", "-loglevel", "error", "-left",
                  std::to_string(kClipX), "-top", std::to_string(kClipY), "-noborder", "-loop", "0", clip.string()},
                 {{"PULSE_SINK", "vantrel_test"}, {"SDL_AUDIODRIVER", "pulseaudio"}}, sandbox.root() / "player.out",
                 sandbox.root() / "player.err");
    // A flash is too short to be caught by single grabs: the centre of the window is
    // watched for three seconds at a time.
    const std::string watch_centre = "ffmpeg -nostdin -loglevel error -f x11grab -framerate 30 -grab_x " +
                                     std::to_string(kClipX + kClipWidth / 2) + " -grab_y " +
                                     std::to_string(kClipY + kClipHeight / 2) +
                                     " -video_size 2x2 -t 3 -i \"$DISPLAY\" -f rawvideo -pix_fmt gray -";
    auto flashed = [&] {
        const std::string pixels = sh(watch_centre);
        return std::any_of(pixels.begin(), pixels.end(), [](char p) { return static_cast<unsigned char>(p) > 200; });
    };
    ASSERT_TRUE(wait_until(flashed, 60s)) << "the clip never flashed on the screen\n"
                                          << read_file(sandbox.root() / "player.err");
    ASSERT_TRUE(wait_until([] { return !sh("pactl list short sink-inputs").empty(); }, 10s))
        << "the clip's sound does not reach the sink";

    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    key("ctrl+shift+g");
    ASSERT_TRUE(wait_until([] { return window_visible("Capture Overlay"); }, 60s)) << "the overlay did not come up";
    // The load runs from the drag until the file is uploaded: FFmpeg starts and
    // records on a busy machine.
    std::optional<Load> load;
    if (c.busy) load.emplace(sandbox);
    // A region inside the clip's window, clear of its edges.
    drag(kClipX + 20, kClipY + 20, kClipX + 300, kClipY + 220);
    sh("xdotool mousemove 1000 900");
    ASSERT_TRUE(wait_until([] { return window_visible("Recording"); }, 60s)) << "no recording window";
    std::this_thread::sleep_for(kLength);
    key("ctrl+shift+g");
    const bool linked = wait_until([&] { return clipboard().starts_with(server.url() + "/f/"); }, 120s);
    load.reset();
    ASSERT_TRUE(linked) << "clipboard: " << clipboard() << "\n" << program.stderr_text();

    json listed = server.uploads(api_key);
    ASSERT_EQ(listed["uploads"].size(), 1u) << listed.dump(1);
    const fs::path mp4 = sandbox.root() / "stored.mp4";
    std::ofstream(mp4, std::ios::binary) << server.file(listed["uploads"][0]["url"]);

    // The file starts where both inputs have begun: each stream's first packet is at
    // the start and the next follows at the stream's own pace, neither held to fill a
    // gap between the inputs' starts, which was 0.6 s and more. The second frame
    // follows the first by a frame and the encoder's lead-in of 1024 samples, or by a
    // few frames more on a busy machine.
    const std::vector<double> video = first_packets(mp4, "v"), audio = first_packets(mp4, "a");
    ASSERT_EQ(video.size(), 2u);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(video[0], 0);
    EXPECT_EQ(audio[0], 0);
    EXPECT_LT(video[1] - video[0], 0.25) << "the first frame is held";
    EXPECT_LE(audio[1] - audio[0], 2 * 1024.0 / 48000 + 0.002) << "the sound starts with a gap";

    // Each flash and the beep nearest to it: the beep must fall where the flash began,
    // give or take the tolerance. A flash is known only to a frame's length. The
    // recording puts every beep off its flash by the same amount; a single flash can
    // reach the screen late on a slow desktop, so the middle offset is what counts.
    const desktop::FlashesAndBeeps timeline = desktop::flashes_and_beeps(mp4);
    ASSERT_FALSE(timeline.beeps.empty()) << "no beep in the recording";
    std::ostringstream report;
    std::vector<double> offsets;
    for (const desktop::Flash& flash : timeline.flashes) {
        if (flash.by + 0.2 > timeline.sound_ends) continue;  // the sound ended before its beep
        const double offset = desktop::beep_offset(flash, timeline.beeps);
        report << "flash after " << flash.after << " s, by " << flash.by << " s: " << std::lround(offset * 1000) << " ms\n";
        offsets.push_back(offset);
    }
    std::cout << report.str();
    // Eight seconds hold four flashes; the player may drop one while the recording
    // starts.
    ASSERT_GE(offsets.size(), 3u) << report.str();
    const double middle = desktop::middle_of(offsets);
    std::cout << "middle offset: " << std::lround(middle * 1000) << " ms\n";
    EXPECT_LE(std::abs(middle), kTolerance) << "the sound is off the picture by " << middle << " s\n"
                                            << report.str();
}

INSTANTIATE_TEST_SUITE_P(Rates, RecordingSound,
                         testing::Values(Case{15, false}, Case{30, false}, Case{60, false}, Case{30, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.fps) + "fps" + (info.param.busy ? "_Busy" : "");
                         });

}  // namespace
}  // namespace vantrel::e2e
