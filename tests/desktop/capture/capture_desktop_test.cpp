// The engine with the real FFmpeg on the test desktop: x11grab screenshots and
// recordings of a window painted in a known colour, GIF conversion, and audio from
// a PulseAudio null sink's monitor.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "capture/audio_devices.hpp"
#include "capture/ffmpeg_args.hpp"
#include "capture/process.hpp"
#include "capture/recording.hpp"
#include "capture/screenshot.hpp"
#include "capture/temp_dir.hpp"
#include "desktop_tools.hpp"
#include "shell/fake_shell.hpp"

namespace vantrel {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// For tools whose output the tests read. The window search passes a time limit, the other calls
// none.
RunOptions collecting_stdout(std::optional<std::chrono::milliseconds> time_limit = std::nullopt) {
    RunOptions options;
    options.collect_stdout = true;
    options.time_limit = time_limit;
    return options;
}

// A place and size in screen pixels, used both for what is asked of ffplay and for what the window
// really got.
struct Rect {
    int32_t x, y, width, height;
};

// A borderless window showing a lavfi source, played by ffplay. With a `sink`, its
// sound goes to that PulseAudio sink and the player runs ahead of everything else
// (where the priority cannot be raised, nice says so and runs it as it is), so that
// what it shows keeps its moment on a busy machine.
class PaintedWindow {
public:
    PaintedWindow(const std::string& source, Rect rect, const std::string& sink = "") {
        title_ = "vantrel-paint-" + std::to_string(::getpid()) + "-" + std::to_string(rect.x);
        std::vector<std::string> args{"-loglevel", "error", "-noborder", "-window_title", title_,
                                      "-left", std::to_string(rect.x), "-top", std::to_string(rect.y),
                                      "-f", "lavfi", "-i", source};
        SpawnOptions options;
        std::filesystem::path player = "/usr/bin/ffplay";
        if (sink.empty()) {
            args.insert(args.begin(), "-an");
        } else {
            options.environment = {{"PULSE_SINK", sink}, {"SDL_AUDIODRIVER", "pulseaudio"}};
            args.insert(args.begin(), {"-n", "-10", player.string()});
            player = "/usr/bin/nice";
        }
        auto child = spawn_process(player, args, options);
        if (child) child_.emplace(std::move(*child));
    }

    // Where the window really is, once the screen shows its colour.
    std::optional<Rect> wait_until_shown(uint32_t rgb) {
        if (!child_) return std::nullopt;
        // With --sync the search waits for the window to appear; the limit keeps a window that
        // does not come up from hanging the suite.
        auto found = run_to_end("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", title_},
                                collecting_stdout(10s));
        if (!found || found->stdout_text.empty()) return std::nullopt;
        // The search prints one window id per line, and the first is taken.
        std::string id = found->stdout_text.substr(0, found->stdout_text.find('\n'));
        auto geometry = run_to_end("/usr/bin/xwininfo", {"-id", id}, collecting_stdout());
        if (!geometry) return std::nullopt;
        // Reads the number behind a label that has to be in the text. stoi skips the blanks and
        // stops at the line's end, so "Width: 320" gives 320.
        auto value = [&](const std::string& key) {
            size_t at = geometry->stdout_text.find(key);
            return std::stoi(geometry->stdout_text.substr(at + key.size()));
        };
        // Asked for again because a window manager may place the window elsewhere than requested.
        // The tests reckon from this position.
        Rect shown{value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:")};
        // The first frames, through the compositor.
        if (!desktop::wait_until([&] { return desktop::screen_shows(shown.x + 10, shown.y + 10, rgb, 8); }))
            return std::nullopt;
        return shown;
    }

private:
    std::string title_;
    std::optional<ChildProcess> child_;
};

// Returns plain "key=value" lines without section headers. If ffprobe cannot be run, the error
// text comes back instead, so a failed comparison prints the reason.
std::string probe(const std::filesystem::path& file, const std::string& entries) {
    auto run = run_to_end("/usr/bin/ffprobe",
                          {"-v", "error", "-show_entries", entries, "-of", "default=nw=1", file.string()},
                          collecting_stdout());
    return run ? run->stdout_text : run.error();
}

// The number of packets of each stream, in stream order.
std::vector<int> packet_counts(const std::filesystem::path& file) {
    // Counting packets makes ffprobe read the whole file instead of relying on its header. The csv
    // form without a prefix leaves a bare number per stream, and an empty result means that
    // ffprobe could not be run.
    auto run = run_to_end("/usr/bin/ffprobe", {"-v", "error", "-count_packets", "-show_entries",
                                               "stream=nb_read_packets", "-of", "csv=p=0", file.string()},
                          collecting_stdout());
    std::vector<int> counts;
    if (!run) return counts;
    std::istringstream lines(run->stdout_text);
    for (int count; lines >> count;) counts.push_back(count);
    return counts;
}

// When the first packets of one stream of the file are due to play, in seconds.
std::vector<double> first_packet_times(const std::filesystem::path& file, const std::string& stream) {
    auto run = run_to_end("/usr/bin/ffprobe", {"-v", "error", "-select_streams", stream, "-read_intervals", "%+#2",
                                               "-show_entries", "packet=pts_time", "-of", "csv=p=0", file.string()},
                          collecting_stdout());
    std::vector<double> times;
    if (!run) return times;
    std::istringstream lines(run->stdout_text);
    for (double time; lines >> time;) times.push_back(time);
    return times;
}

struct Rgb {
    int r, g, b;
};

// The image's pixels as 8-bit RGB, decoded by FFmpeg.
std::vector<Rgb> pixels(const std::filesystem::path& image, const std::filesystem::path& scratch) {
    // The raw output has no header and runs row by row, so pixel (x, y) of an image is at index y
    // * width + x. A video gives its frames one after another, the first frame in front. The
    // scratch file stays for the caller to remove.
    auto run = run_to_end("/usr/bin/ffmpeg", {"-v", "error", "-i", image.string(), "-f", "rawvideo", "-pix_fmt",
                                              "rgb24", "-y", scratch.string()});
    std::vector<Rgb> result;
    if (!run || !run->status.success()) return result;
    std::ifstream in(scratch, std::ios::binary);
    // Three bytes make a pixel; the loop ends at the first read that comes up short.
    for (unsigned char p[3]; in.read(reinterpret_cast<char*>(p), 3);) result.push_back({p[0], p[1], p[2]});
    return result;
}

// The tolerance absorbs the small colour shifts of conversion and lossy encoding. A wanted 0xD0
// (208) accepts 196 to 220.
bool near(Rgb pixel, Rgb want) {
    return std::abs(pixel.r - want.r) <= 12 && std::abs(pixel.g - want.g) <= 12 && std::abs(pixel.b - want.b) <= 12;
}

class CaptureOnDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        window_ = new PaintedWindow("color=c=0xD02020:s=320x240:r=10", {300, 200, 320, 240});
        area_ = window_->wait_until_shown(0xD02020);
    }
    static void TearDownTestSuite() {
        delete window_;
        window_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(area_) << "the painted window did not show up"; }

    // Records about `length` of the painted window and stops it for `format`.
    Result<StoppedRecording> record(const std::string& format, std::chrono::milliseconds length,
                                    const std::string& audio = "") {
        // The region starts 20 pixels inside the window and ends at 220 by 170 of the requested
        // 320 by 240, so the whole picture is painted.
        auto started = start_recording(shell, area_->x + 20, area_->y + 20, 200, 150, 30, audio, 50, true);
        if (!started) return std::unexpected(started.error());
        std::this_thread::sleep_for(length);
        // Asks FFmpeg to quit before stop_recording() collects the result, which is the ending
        // that these tests are about.
        request_ffmpeg_quit();
        return stop_recording(shell, format);
    }

    // Removes what a recording left: the main file, and the GIF if there is one beside it.
    static void remove(const StoppedRecording& stopped) {
        std::filesystem::remove(stopped.main_file);
        if (stopped.gif_file) std::filesystem::remove(*stopped.gif_file);
    }

    // Static because the suite's set-up runs before there is a test object.
    static inline PaintedWindow* window_ = nullptr;
    static inline std::optional<Rect> area_;
    FakeShell shell;
};

TEST_F(CaptureOnDesktop, ScreenshotHoldsTheRegionAtItsSizeAndPlace) {
    // Half the region lies left of the window, so the offset shows in the pixels.
    Rect rect{area_->x - 50, area_->y + 10, 101, 57};
    // The odd width and height also show that a screenshot is not rounded to even sizes, as video
    // often has to be.
    auto png = capture_region_png(shell, rect.x, rect.y, rect.width, rect.height);
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(probe(*png, "stream=codec_name,width,height"), "codec_name=png\nwidth=101\nheight=57\n");
    auto image = pixels(*png, png->string() + ".rgb");
    std::filesystem::remove(png->string() + ".rgb");
    ASSERT_EQ(image.size(), 101u * 57u);
    // The window begins at column 50 of the picture. In row 30, column 80 is therefore 30 pixels
    // inside it and column 20 is 30 pixels to its left.
    Rgb inside = image[30 * 101 + 80];
    Rgb outside = image[30 * 101 + 20];
    EXPECT_TRUE(near(inside, {0xD0, 0x20, 0x20})) << inside.r << "," << inside.g << "," << inside.b;
    // Holds as long as the desktop behind the window is not of nearly the same red.
    EXPECT_FALSE(near(outside, {0xD0, 0x20, 0x20})) << outside.r << "," << outside.g << "," << outside.b;
    std::filesystem::remove(*png);
}

// FFmpeg writes the PNG under its name as it stands: a "%d" or "%03d" in the
// temporary folder's path is no image-sequence pattern.
TEST_F(CaptureOnDesktop, APercentSignInTheTemporaryFolderLeavesTheScreenshotAtItsPath) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-percent-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path root = pattern;
    const std::optional<std::string> saved = std::getenv("TMPDIR") ? std::optional(std::getenv("TMPDIR")) : std::nullopt;
    std::vector<std::filesystem::path> written;
    for (const std::string folder : {"50%done", "a%03db", "100%"}) {
        SCOPED_TRACE(folder);
        std::filesystem::create_directories(root / folder);
        ::setenv("TMPDIR", (root / folder).c_str(), 1);
        auto png = capture_region_png(shell, area_->x + 10, area_->y + 10, 64, 48);
        if (!png) {
            ADD_FAILURE() << png.error();
            continue;
        }
        EXPECT_EQ(png->parent_path(), root / folder / ("vantrel-" + std::to_string(::geteuid())));
        // Checked under a plain name, which FFmpeg reads as it stands.
        const std::filesystem::path copy = root / "check.png";
        std::filesystem::copy_file(*png, copy, std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(probe(copy, "stream=codec_name,width,height"), "codec_name=png\nwidth=64\nheight=48\n");
        auto image = pixels(copy, root / "scratch.rgb");
        std::filesystem::remove(root / "scratch.rgb");
        std::filesystem::remove(copy);
        EXPECT_TRUE(image.size() == 64u * 48u && near(image[24 * 64 + 32], {0xD0, 0x20, 0x20}))
            << "not the painted window's pixels";
        written.push_back(*png);
    }
    if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    // Nothing went anywhere else.
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(files, written);
    std::filesystem::remove_all(root);
}

// The temporary folder on a filesystem of its own, filled to the last byte: the
// failure names FFmpeg's first error, not the "Conversion failed!" it ends with.
TEST_F(CaptureOnDesktop, AFullTemporaryFolderFailsWithTheReason) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-full-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path root = pattern;
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=256k") != 0) {
        std::filesystem::remove(root);
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    }
    const std::optional<std::string> saved = std::getenv("TMPDIR") ? std::optional(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", root.c_str(), 1);
    ASSERT_TRUE(capture_temp_dir());
    {
        std::ofstream filler(root / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    auto png = capture_region_png(shell, area_->x, area_->y, 64, 48);
    if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(::umount(root.c_str()), 0) << std::strerror(errno);
    std::filesystem::remove(root);
    ASSERT_FALSE(png) << "the screenshot was written to a full disk";
    EXPECT_THAT(png.error(), StartsWith("FFmpeg could not capture that region: "));
    EXPECT_THAT(png.error(), HasSubstr("No space left on device"));
}

TEST_F(CaptureOnDesktop, ARegionOffTheScreenFailsWithFfmpegsReason) {
    auto png = capture_region_png(shell, 1900, 1000, 200, 200);
    ASSERT_FALSE(png);
    EXPECT_THAT(png.error(), HasSubstr("FFmpeg could not capture that region: "));
    EXPECT_GT(png.error().size(), std::string("FFmpeg could not capture that region: ").size());

    auto started = start_recording(shell, 1900, 1000, 200, 200, 30, "", 50, true);
    ASSERT_FALSE(started);
    // x11grab's last word on it.
    EXPECT_THAT(started.error(), HasSubstr("Invalid argument"));
}

TEST_F(CaptureOnDesktop, ARecordingStoppedWithTheQuitKeyIsAnH264Mp4OfTheRegion) {
    auto stopped = record("mp4", 2000ms);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(stopped->gif_file);
    EXPECT_EQ(probe(stopped->main_file, "stream=codec_name,width,height"),
              "codec_name=h264\nwidth=200\nheight=150\n");
    // The probe prints "duration=" and the seconds; those nine characters are cut off before the
    // number is read.
    double seconds = std::stod(probe(stopped->main_file, "format=duration").substr(9));
    // The bounds are wide around the two seconds asked for, since FFmpeg's start and stop shift
    // the real length.
    EXPECT_GT(seconds, 1.2);
    EXPECT_LT(seconds, 4.0);
    auto packets = packet_counts(stopped->main_file);
    // One stream, as no audio device was given.
    ASSERT_EQ(packets.size(), 1u);
    // At 30 frames a second two seconds give about 60 packets; half of that allows for a slow
    // start.
    EXPECT_GT(packets[0], 30);
    auto frame = pixels(stopped->main_file, stopped->main_file.string() + ".rgb");
    std::filesystem::remove(stopped->main_file.string() + ".rgb");
    ASSERT_FALSE(frame.empty());
    // The middle of the first frame: row 75, column 100 of a picture 200 wide.
    EXPECT_TRUE(near(frame[75 * 200 + 100], {0xD0, 0x20, 0x20}));
    remove(*stopped);
}

TEST_F(CaptureOnDesktop, GifConversionAt640And960) {
    auto both = record("both", 1000ms);
    ASSERT_TRUE(both) << both.error();
    ASSERT_TRUE(both->gif_file);
    // The 200x150 region is scaled up to a width of 640 in proportion: 640 * 150 / 200 = 480.
    EXPECT_EQ(probe(*both->gif_file, "stream=codec_name,width,height"), "codec_name=gif\nwidth=640\nheight=480\n");
    EXPECT_TRUE(std::filesystem::exists(both->main_file));
    remove(*both);

    auto gif = record("gif", 1000ms);
    ASSERT_TRUE(gif) << gif.error();
    // Under "gif" the GIF is itself the main file, so there is no second one.
    EXPECT_FALSE(gif->gif_file);
    EXPECT_EQ(gif->main_file.extension(), ".gif");
    // A GIF on its own is wider than one made beside an MP4: 960 * 150 / 200 = 720.
    EXPECT_EQ(probe(gif->main_file, "stream=codec_name,width,height"), "codec_name=gif\nwidth=960\nheight=720\n");
    // A copy, because replace_extension() changes the path in place and the GIF's own path is
    // still needed for its removal.
    auto mp4 = gif->main_file;
    EXPECT_FALSE(std::filesystem::exists(mp4.replace_extension(".mp4")));
    remove(*gif);
}

// A PulseAudio server of the test's own with a null sink, reached through PULSE_SERVER.
class PulseServer {
public:
    PulseServer() {
        // mkdtemp() writes the final name over the X characters, so it needs a string that can be
        // changed.
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-pulse-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        std::string socket = (dir_ / "native").string();
        SpawnOptions options;
        // Points the server's home and runtime folders into the temporary one, away from the
        // user's own PulseAudio files.
        options.environment = {{"HOME", dir_.string()}, {"XDG_RUNTIME_DIR", dir_.string()}};
        // The server stays in the foreground as a child and does not exit when idle. With -n it
        // skips the default start script, so it has just the two modules loaded here.
        auto child = spawn_process("/usr/bin/pulseaudio",
                                   {"--daemonize=no", "--exit-idle-time=-1", "--disable-shm", "-n",
                                    "--load=module-null-sink sink_name=vantrel_test",
                                    "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket},
                                   options);
        // ready_ stays false, and the test is skipped rather than failed.
        if (!child) return;
        child_.emplace(std::move(*child));
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        // The socket appears some time after the start, so pactl is tried until it gets an answer:
        // 100 tries with pauses of 100 ms, at least ten seconds in all.
        for (int tries = 0; tries < 100; ++tries) {
            auto info = run_to_end("/usr/bin/pactl", {"info"});
            if (info && info->status.success()) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    ~PulseServer() {
        // The server is let go before its folder, with the socket in it, is removed.
        child_.reset();
        ::unsetenv("PULSE_SERVER");
        std::filesystem::remove_all(dir_);
    }
    bool ready() const { return ready_; }

private:
    std::filesystem::path dir_;
    std::optional<ChildProcess> child_;
    bool ready_ = false;
};

TEST_F(CaptureOnDesktop, RecordsAudioFromANullSinksMonitor) {
    PulseServer pulse;
    if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio server could be started here";
    auto devices = list_audio_devices(shell);
    ASSERT_TRUE(devices) << devices.error();
    std::string monitor = std::string(kSpeakerPrefix) + "vantrel_test.monitor";
    EXPECT_THAT(*devices, Contains(monitor));

    // A null sink hands its monitor the sound in blocks of two seconds, and FFmpeg
    // writes nothing until both inputs have delivered.
    auto stopped = record("mp4", 5000ms, monitor);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(probe(stopped->main_file, "stream=codec_name,channels"),
              "codec_name=h264\ncodec_name=aac\nchannels=2\n");
    auto packets = packet_counts(stopped->main_file);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_GT(packets[0], 10);
    EXPECT_GT(packets[1], 10);
    // The sound source is running well before the screen is grabbed: the file starts
    // at the first frame, with no picture held over the sound from before it.
    auto video = first_packet_times(stopped->main_file, "v"), audio = first_packet_times(stopped->main_file, "a");
    ASSERT_EQ(video.size(), 2u);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(video[0], 0);
    EXPECT_EQ(audio[0], 0);
    EXPECT_LT(video[1], 0.25) << "the first frame is held";
    remove(*stopped);
}

// After a stall of the grab, FFmpeg grabs late and then catches up with a burst of
// frames. Each frame must keep the moment it was grabbed: put in the next free slot
// of a constant rate instead, the picture stays 110 to 120 ms behind its sound for
// the rest of the recording at 15 fps, against 40 to 55 ms (up to 70 ms with every
// core busy) when each frame keeps its moment.
TEST_F(CaptureOnDesktop, ThePictureKeepsItsSoundAfterTheGrabStalls) {
    PulseServer pulse;
    if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio server could be started here";
    // Inside a grey frame, the clip climbs from black to white through each second, so
    // that each recorded frame tells the moment it shows; a 1 kHz beep marks the start
    // of each second to the millisecond.
    PaintedWindow clip("color=c=black:s=320x240:r=60,format=yuv420p,"
                       "geq=lum='if(lt(X,16)+lt(Y,16),126,16+219*mod(T,1))':cb=128:cr=128[out0];"
                       "sine=f=1000:sample_rate=48000:samples_per_frame=48,"
                       "volume=volume=0:enable='gte(mod(t,1),0.1)',volume=4[out1]",
                       {700, 200, 320, 240}, "vantrel_test");
    auto shown = clip.wait_until_shown(0x808080);
    ASSERT_TRUE(shown) << "the clip's window did not show up";
    ASSERT_TRUE(desktop::wait_until([] { return !desktop::run("pactl list short sink-inputs").empty(); }))
        << "the clip's sound does not reach the sink";

    RecordingSlots slots;
    auto started = start_recording(shell, shown->x + 20, shown->y + 20, 200, 150, 15,
                                   std::string(kSpeakerPrefix) + "vantrel_test.monitor", 50, true, {}, slots);
    ASSERT_TRUE(started) << started.error();
    const auto began = std::chrono::steady_clock::now();
    const pid_t ffmpeg = slots.process.process->child.pid();
    // Past the null sink's first block of sound, FFmpeg is stopped three times.
    std::this_thread::sleep_for(2500ms);
    const double first_stall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    for (int stall = 0; stall < 3; ++stall) {
        {
            desktop::Stopped stopped(ffmpeg);
            ASSERT_TRUE(stopped.stopped());
            std::this_thread::sleep_for(400ms);
        }
        std::this_thread::sleep_for(1300ms);
    }
    std::this_thread::sleep_for(3000ms);
    request_ffmpeg_quit(slots);
    auto stopped = stop_recording(shell, "mp4", {}, slots);
    ASSERT_TRUE(stopped) << stopped.error();

    // How far behind its sound each frame after the first stall shows its moment; the
    // middle one counts, as the player can show a frame late on a busy machine.
    const desktop::FlashesAndBeeps timeline = desktop::flashes_and_beeps(stopped->main_file);
    ASSERT_GE(timeline.beeps.size(), 5u) << "the beeps are not in the recording";
    std::vector<double> lags;
    std::ostringstream report;
    for (const desktop::Frame& frame : timeline.frames) {
        const double moment = (frame.brightness - 16) / 219;
        if (frame.time < first_stall + 0.5 || moment < 0.1 || moment > 0.9) continue;  // black and white blur
        double lag = 1;
        for (double beep : timeline.beeps)
            if (std::abs(frame.time - beep - moment) < std::abs(lag)) lag = frame.time - beep - moment;
        report << std::lround(lag * 1000) << " ";
        lags.push_back(lag);
    }
    ASSERT_GE(lags.size(), 30u) << report.str();
    const double middle = desktop::middle_of(lags);
    std::cout << "the picture after the stalls is " << std::lround(middle * 1000) << " ms behind its sound\n";
    EXPECT_LE(std::abs(middle), 0.09) << "each frame's lag in ms: " << report.str();
    remove(*stopped);
}

}  // namespace
}  // namespace vantrel
