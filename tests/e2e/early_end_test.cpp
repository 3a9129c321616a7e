// A recording whose FFmpeg ends while nobody has asked it to: the screen shrinks
// under the recorded region, FFmpeg is killed, the temporary folder fills up. The
// recording must end at once, what was recorded must not be lost, the user must be
// told why, and the next capture must work.
//
// Then a recording cut short at its stop: FFmpeg cannot finish its file, because the
// disk fills as it closes it or because it does not end in time and is killed; and a
// GIF that cannot be made. The user must be told, and nothing recorded may be lost.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "desktop_tools.hpp"
#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

constexpr uint32_t kColours[4] = {0xd02020, 0x20b040, 0x2040d0, 0xe0c020};

// Drags a region with the recording shortcut and waits until FFmpeg records it.
void start_recording(Program& program, int x0, int y0, int x1, int y1) {
    key("ctrl+shift+g");
    ASSERT_TRUE(wait_until(overlay_shown)) << "the overlay did not come up";
    drag(x0, y0, x1, y1);
    sh("xdotool mousemove 10 10");
    ASSERT_TRUE(wait_until([] { return window_visible("Recording"); })) << "no recording window";
    ASSERT_TRUE(wait_until([&] { return program.ffmpeg_children().size() == 1; }));
}

// The one capture file left in the temporary folder, or "" when there is not exactly one.
std::filesystem::path only_capture_file(const Sandbox& sandbox) {
    auto files = sandbox.capture_files();
    return files.size() == 1 ? files[0] : std::filesystem::path();
}

std::uintmax_t size_of(const std::filesystem::path& file) {
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

// Waits until FFmpeg has its first frame: it writes the MP4's header then.
void wait_for_first_frame(const Sandbox& sandbox) {
    ASSERT_TRUE(wait_until([&] { return size_of(only_capture_file(sandbox)) > 0; }, 30s)) << "FFmpeg wrote nothing";
}

// The times of the MP4's video frames, as a player decodes them.
std::vector<double> frame_times(const std::filesystem::path& mp4) {
    std::istringstream lines(
        sh("ffprobe -v quiet -select_streams v -show_entries frame=pts_time -of csv=p=0 '" + mp4.string() + "'"));
    std::vector<double> times;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) times.push_back(std::stod(line));
    return times;
}

// A recording that ended abruptly plays from its first frame, the painted window's
// top-left quarter, for at least `seconds`.
void expect_plays_from_its_start(const std::filesystem::path& mp4, double seconds) {
    const auto times = frame_times(mp4);
    ASSERT_FALSE(times.empty()) << "nothing of " << mp4 << " plays (" << size_of(mp4) << " bytes)";
    EXPECT_EQ(times.front(), 0);
    EXPECT_GE(times.back(), seconds) << times.size() << " frames";
    Image frame = decode(mp4);
    ASSERT_FALSE(frame.rgb.empty());
    EXPECT_TRUE(near(frame.at(75, 50), kColours[0], 24));
}

// Within a second of FFmpeg's end, the pill and the border are gone.
void expect_recording_windows_gone() {
    EXPECT_TRUE(wait_until([] { return !window_visible("Recording") && !window_visible("Region Border"); }, 1500ms))
        << "the pill or the border stayed";
}

// A recording stopped with the shortcut that ends with its link on the clipboard.
void expect_a_recording_works(Program& program, const FakeServer& server) {
    clear_clipboard();
    start_recording(program, 150, 200, 450, 400);
    std::this_thread::sleep_for(1500ms);
    key("ctrl+shift+g");
    EXPECT_TRUE(wait_until([&] { return clipboard().starts_with(server.url() + "/f/"); }, 60s))
        << "the next recording did not upload";
    auto uploaded = wait_for_notification("Capture uploaded!");
    EXPECT_TRUE(uploaded.has_value());
}

TEST(EarlyEnd, TheScreenShrinksUnderTheRegion) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server, {{"output_format", "mp4"}});
    // Below and to the right of what a 1024 x 768 screen keeps.
    PaintedWindow painted(900, 600, 400, 300, kColours);
    ASSERT_TRUE(painted.wait_drawn());
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    const auto started = std::chrono::steady_clock::now();
    start_recording(program, 950, 650, 1250, 850);
    std::this_thread::sleep_for(2500ms);
    // Xvfb refuses to move its one output, but the screen has shrunk by then.
    sh("xrandr --fb 1024x768 2>&1");
    expect_recording_windows_gone();
    // On a busy machine the shrink can come well after the 2.5 s: the file may hold
    // what was recorded until then, and nothing after. FFmpeg starts only after the
    // drag, so the time since before the drag bounds what it can have recorded.
    const std::chrono::duration<double> recorded_until = std::chrono::steady_clock::now() - started;
    // The monitor is back for the checks on the screen below.
    sh("xrandr --fb 1920x1080 2>&1");

    auto notice = wait_for_notification("Recording ended early", 30s);
    ASSERT_TRUE(notice.has_value());
    const std::string link = clipboard();
    ASSERT_TRUE(link.starts_with(server.url() + "/f/")) << link;
    EXPECT_TRUE(notice->body.starts_with("[x11grab @ 0x")) << notice->body;
    EXPECT_NE(notice->body.find("] Cannot get the image data"), std::string::npos) << notice->body;
    EXPECT_TRUE(notice->body.ends_with("\nLink copied: " + link)) << notice->body;

    // The part recorded reached the server, and plays.
    const auto file = sandbox.root() / "stored.mp4";
    std::ofstream(file, std::ios::binary) << server.file(link);
    auto media = probe(file);
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->codec, "h264");
    EXPECT_EQ(media->width, 300);
    EXPECT_GT(media->duration, 1.5);
    EXPECT_LT(media->duration, recorded_until.count() + 0.5);
    Image frame = decode(file);
    ASSERT_FALSE(frame.rgb.empty());
    EXPECT_TRUE(near(frame.at(75, 50), kColours[0], 24));
    EXPECT_TRUE(program.ffmpeg_children().empty());

    // The next screenshot works.
    clear_clipboard();
    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until(overlay_shown)) << "the screenshot shortcut did not open the overlay";
    drag(100, 100, 300, 250);
    EXPECT_TRUE(wait_until([&] { return clipboard().starts_with(server.url() + "/f/"); }, 60s));
    EXPECT_TRUE(wait_for_notification("Screenshot uploaded!").has_value());
}

// Killed ten seconds in, as the memory killer would: what FFmpeg recorded but its
// last second or so is uploaded, and plays from its start.
TEST(EarlyEnd, FfmpegKilledTenSecondsInLeavesAllButItsLastSecond) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string api_key = sign_in(sandbox, server, {{"output_format", "mp4"}});
    PaintedWindow painted(100, 150, 400, 300, kColours);
    ASSERT_TRUE(painted.wait_drawn());
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    for (int fps : {15, 30}) {
        SCOPED_TRACE(std::to_string(fps) + " fps");
        sandbox.write_settings({{"server_url", server.url()}, {"api_key", api_key}, {"output_format", "mp4"}, {"fps", fps}});
        clear_clipboard();
        start_recording(program, 150, 200, 450, 400);
        wait_for_first_frame(sandbox);
        std::this_thread::sleep_for(10s);
        forget_notifications();
        ::kill(program.ffmpeg_children()[0], SIGKILL);
        expect_recording_windows_gone();

        auto notice = wait_for_notification("Recording ended early", 60s);
        ASSERT_TRUE(notice.has_value()) << program.stderr_text();
        const std::string link = clipboard();
        ASSERT_TRUE(link.starts_with(server.url() + "/f/")) << link;
        EXPECT_EQ(notice->body, "FFmpeg was ended by signal 9 (Killed)\nLink copied: " + link);
        const auto file = sandbox.root() / "stored.mp4";
        std::ofstream(file, std::ios::binary) << server.file(link);
        expect_plays_from_its_start(file, 8.0);
        EXPECT_TRUE(wait_until([&] { return sandbox.capture_files().empty(); }, 5s));
    }
    EXPECT_TRUE(program.running());
}

// The program itself is killed ten seconds into a recording (the memory killer takes
// it): its FFmpeg does not record on, and the file left behind plays from its start
// up to about the end.
TEST(EarlyEnd, TheProgramKilledTenSecondsInEndsItsFfmpegAndLeavesAFileThatPlays) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server, {{"output_format", "mp4"}, {"fps", 15}});
    PaintedWindow painted(100, 150, 400, 300, kColours);
    ASSERT_TRUE(painted.wait_drawn());
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    start_recording(program, 150, 200, 450, 400);
    wait_for_first_frame(sandbox);
    std::this_thread::sleep_for(10s);
    const pid_t ffmpeg = program.ffmpeg_children()[0];
    ::kill(program.pid(), SIGKILL);
    // Nobody is left to end FFmpeg: it ends by itself, finishing its file.
    const bool ended = wait_until([&] { return !program.running() && ::kill(ffmpeg, 0) != 0; }, 10s);
    if (!ended) ::kill(ffmpeg, SIGKILL);
    ASSERT_TRUE(ended) << "FFmpeg went on recording after the program was killed";

    const auto kept = only_capture_file(sandbox);
    ASSERT_FALSE(kept.empty()) << "the recording was not kept";
    expect_plays_from_its_start(kept, 8.0);
}

// A window of noise, which FFmpeg cannot compress: what it records of it fills a
// small disk within its first few seconds. Unchanging, its MP4 stays small while a
// GIF of it, dithered frame by frame, does not.
class NoiseWindow {
public:
    NoiseWindow(int x, int y, int width, int height, bool changing = true) {
        thread_ = std::thread([=, this] {
            Display* display = XOpenDisplay(nullptr);
            if (!display) return;
            const int screen = DefaultScreen(display);
            Window window = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, width, height, 0, 0, 0);
            map_fixed_window(display, window, x, y, width, height, "e2e noise");
            std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
            XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                                         reinterpret_cast<char*>(pixels.data()), width, height, 32, 0);
            std::minstd_rand random(7);
            for (auto& pixel : pixels) pixel = random();
            while (!stop_) {
                if (changing)
                    for (auto& pixel : pixels) pixel = random();
                XPutImage(display, window, DefaultGC(display, screen), image, 0, 0, 0, 0, width, height);
                XSync(display, False);
                std::this_thread::sleep_for(20ms);
            }
            image->data = nullptr;  // the vector owns the pixels
            XDestroyImage(image);
            XDestroyWindow(display, window);
            XCloseDisplay(display);
        });
    }
    ~NoiseWindow() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Mounts a tmpfs of `size` on the sandbox's temporary folder for the life of the
// object; mounted() is false when this user may not mount.
class SmallDisk {
public:
    SmallDisk(const Sandbox& sandbox, const std::string& size) : dir_(sandbox.temp_dir()) {
        const std::string options = "size=" + size + ",mode=1777";
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    // Shrinks the disk to the pages in use, so that the next write that needs one fails.
    bool shrink_to_used() {
        struct statvfs info {};
        if (::statvfs(dir_.c_str(), &info) != 0) {
            error_ = std::strerror(errno);
            return false;
        }
        const auto used = static_cast<unsigned long long>(info.f_blocks - info.f_bfree) * info.f_frsize;
        const std::string options = "size=" + std::to_string(used);
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0) return true;
        error_ = std::strerror(errno);
        return false;
    }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string error_;
};

TEST(EarlyEnd, TheTemporaryFolderFillsUp) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    // A second of this noise at 60 frames a second is about 5 MB: the first fragments
    // fit, and a later one fills the disk.
    sign_in(sandbox, server, {{"output_format", "mp4"}, {"fps", 60}});
    SmallDisk disk(sandbox, "16m");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.error();
    NoiseWindow noise(100, 150, 400, 300);
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    start_recording(program, 150, 200, 450, 400);
    EXPECT_TRUE(wait_until([] { return !window_visible("Recording") && !window_visible("Region Border"); }, 20s))
        << "the pill or the border stayed";
    auto notice = wait_for_notification("Recording ended early", 30s);
    ASSERT_TRUE(notice.has_value()) << program.stderr_text();
    EXPECT_NE(notice->body.find("No space left on device"), std::string::npos) << notice->body;
    EXPECT_TRUE(wait_until([&] { return program.ffmpeg_children().empty(); }, 1s));
    const std::string link = clipboard();
    ASSERT_TRUE(link.starts_with(server.url() + "/f/")) << link;
    const auto file = sandbox.root() / "stored.mp4";
    std::ofstream(file, std::ios::binary) << server.file(link);
    EXPECT_FALSE(decode(file).rgb.empty());

    // No poster frame could be made on the full disk, and none was left behind.
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.capture_dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("vantrel-poster-")) << entry.path();
}

TEST(CutShortAtTheStop, TheDiskFillsAsFfmpegClosesTheFile) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server, {{"output_format", "mp4"}, {"fps", 30}});
    SmallDisk disk(sandbox, "64m");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.error();
    NoiseWindow noise(100, 150, 300, 200);
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    start_recording(program, 100, 150, 400, 350);
    wait_for_first_frame(sandbox);
    std::this_thread::sleep_for(3s);
    // FFmpeg is held while the disk shrinks to what it holds and the stop is asked
    // for; let go, it reads its quit key before anything else, so that what it still
    // has to write meets the full disk as it closes the file.
    const pid_t ffmpeg = program.ffmpeg_children()[0];
    ::kill(ffmpeg, SIGSTOP);
    ASSERT_TRUE(disk.shrink_to_used()) << disk.error();
    key("ctrl+shift+g");
    ASSERT_TRUE(wait_until([&] { return program.stderr_text().find("[finish_capture] Starting...") != std::string::npos; }))
        << "the stop did not begin";
    ::kill(ffmpeg, SIGCONT);
    auto notice = wait_for_notification("Recording incomplete", 60s);
    ASSERT_TRUE(notice.has_value()) << program.stderr_text();
    const std::string link = clipboard();
    ASSERT_TRUE(link.starts_with(server.url() + "/f/")) << link;
    const auto kept = only_capture_file(sandbox);
    ASSERT_FALSE(kept.empty()) << "the recording was not kept";
    EXPECT_EQ(kept.extension(), ".mp4");
    // FFmpeg's first error as it closed the file, then the link and the file kept.
    const std::string reason = notice->body.substr(0, notice->body.find('\n'));
    EXPECT_NE(reason.find("No space left on device"), std::string::npos) << notice->body;
    EXPECT_EQ(notice->body, reason + "\nLink copied: " + link + "\nRecording kept at " + kept.string());

    // What reached the disk reached the server, and plays.
    const auto file = sandbox.root() / "stored.mp4";
    std::ofstream(file, std::ios::binary) << server.file(link);
    EXPECT_EQ(size_of(file), size_of(kept));
    Image frame = decode(file);
    EXPECT_EQ(frame.width, 300);
    EXPECT_TRUE(wait_until([&] { return program.ffmpeg_children().empty(); }, 1s));
}

TEST(CutShortAtTheStop, FfmpegDoesNotFinishTheFileInTimeAndIsKilled) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server, {{"output_format", "mp4"}, {"fps", 60}});
    PaintedWindow painted(100, 150, 400, 300, kColours);
    ASSERT_TRUE(painted.wait_drawn());
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());
    const std::string reason = "FFmpeg did not finish its file within 5 s and was stopped";

    // Held from its start, before a second of the video could reach the file: nothing
    // plays, and the user is told so and why, with no file named that would not play.
    key("ctrl+shift+g");
    ASSERT_TRUE(wait_until(overlay_shown)) << "the overlay did not come up";
    drag(150, 200, 450, 400);
    sh("xdotool mousemove 10 10");
    ASSERT_TRUE(wait_until([&] { return program.ffmpeg_children().size() == 1; }, 30s, 5ms));
    ::kill(program.ffmpeg_children()[0], SIGSTOP);
    ASSERT_TRUE(wait_until([] { return window_visible("Recording"); })) << "no recording window";
    forget_notifications();
    key("ctrl+shift+g");
    auto failed = wait_for_notification("Recording failed", 60s);
    ASSERT_TRUE(failed.has_value()) << program.stderr_text();
    EXPECT_EQ(failed->body, reason + "\nNothing of the recording could be kept");
    EXPECT_TRUE(wait_until([&] { return sandbox.capture_files().empty(); }, 5s));
    EXPECT_TRUE(wait_until([&] { return program.ffmpeg_children().empty(); }, 1s));

    // Held once its first seconds are in the file: they are uploaded.
    clear_clipboard();
    start_recording(program, 150, 200, 450, 400);
    wait_for_first_frame(sandbox);
    const auto recording = only_capture_file(sandbox);
    std::this_thread::sleep_for(2500ms);
    forget_notifications();
    ::kill(program.ffmpeg_children()[0], SIGSTOP);
    key("ctrl+shift+g");
    auto incomplete = wait_for_notification("Recording incomplete", 60s);
    ASSERT_TRUE(incomplete.has_value()) << program.stderr_text();
    const std::string link = clipboard();
    ASSERT_TRUE(link.starts_with(server.url() + "/f/")) << link;
    EXPECT_EQ(only_capture_file(sandbox), recording);
    EXPECT_EQ(incomplete->body, reason + "\nLink copied: " + link + "\nRecording kept at " + recording.string());
    const auto file = sandbox.root() / "stored.mp4";
    std::ofstream(file, std::ios::binary) << server.file(link);
    auto media = probe(file);
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->width, 300);
    EXPECT_GT(media->duration, 1.0);
    EXPECT_FALSE(decode(file).rgb.empty());
    std::filesystem::remove(recording);

    expect_a_recording_works(program, server);
}

TEST(CutShortAtTheStop, TheGifCannotBeMadeOnAFullDisk) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    // Room for the MP4 of this unchanging noise, a keyframe a second, but not for its GIF.
    sign_in(sandbox, server, {{"output_format", "gif"}});
    SmallDisk disk(sandbox, "4m");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.error();
    NoiseWindow noise(100, 150, 400, 300, false);
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    start_recording(program, 100, 150, 500, 450);
    std::this_thread::sleep_for(3s);
    key("ctrl+shift+g");
    auto notice = wait_for_notification("Capture uploaded!", 60s);
    ASSERT_TRUE(notice.has_value()) << program.stderr_text();
    const std::string link = clipboard();
    ASSERT_TRUE(link.starts_with(server.url() + "/f/")) << link;
    EXPECT_TRUE(link.ends_with(".mp4")) << link;
    const std::string gif_line = notice->body.substr(0, notice->body.find('\n'));
    EXPECT_TRUE(gif_line.starts_with("GIF could not be made: ")) << notice->body;
    EXPECT_NE(gif_line.find("No space left on device"), std::string::npos) << notice->body;
    EXPECT_EQ(notice->body, gif_line + "\nLink copied: " + link);

    const auto file = sandbox.root() / "stored.mp4";
    std::ofstream(file, std::ios::binary) << server.file(link);
    auto media = probe(file);
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->codec, "h264");
    EXPECT_EQ(media->width, 400);
    // Uploaded and finished: nothing is left behind, no half-made GIF either.
    EXPECT_TRUE(wait_until([&] { return sandbox.capture_files().empty(); }, 5s));
}

}  // namespace
}  // namespace vantrel::e2e
