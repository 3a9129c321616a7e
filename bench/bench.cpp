// Latency and memory figures of the real program on the test desktop, each printed
// with a reference measured in the same run. Run by scripts/bench.
//
//   vantrel_bench [--runs N] [--only NAME]
//
// NAME: png, link, gif, overlay, drag, rest, upload, recordings, answers, list.

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "e2e_support.hpp"

using namespace vantrel::e2e;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string fixed(double value, int decimals = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void report(const std::string& name, const std::string& figures) { std::printf("%-28s %s\n", name.c_str(), figures.c_str()); std::fflush(stdout); }

// The moments at which files of a folder were closed after writing.
class ClosedFiles {
public:
    explicit ClosedFiles(const fs::path& dir) : fd_(inotify_init1(IN_CLOEXEC)) {
        // The program accepts its capture folder only when it is private.
        mkdir(dir.c_str(), 0700);
        inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE);
        thread_ = std::thread([this] { loop(); });
    }
    ~ClosedFiles() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    // The first close of a file ending in the suffix after `since`.
    std::optional<Clock::time_point> wait(const std::string& suffix, Clock::time_point since,
                                          std::chrono::milliseconds timeout = 120s) {
        std::optional<Clock::time_point> found;
        wait_until(
            [&] {
                std::lock_guard lock(mutex_);
                for (auto& [name, at] : seen_)
                    if (name.ends_with(suffix) && at >= since) return (found = at).has_value();
                return false;
            },
            timeout);
        return found;
    }

private:
    void loop() {
        alignas(inotify_event) char buffer[8192];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const auto now = Clock::now();
            ssize_t n = read(fd_, buffer, sizeof buffer);
            for (char* at = buffer; n > 0 && at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len) {
                    std::lock_guard lock(mutex_);
                    seen_.emplace_back(event->name, now);
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_ = false;
    std::mutex mutex_;
    std::vector<std::pair<std::string, Clock::time_point>> seen_;
    std::thread thread_;
};

// Presses the button at the start, moves to the end, and returns the moment just
// before the release.
Clock::time_point drag_and_release(int x0, int y0, int x1, int y1) {
    sh("xdotool mousemove --sync " + std::to_string(x0) + " " + std::to_string(y0) + " mousedown 1");
    for (int step = 1; step <= 4; ++step)
        sh("xdotool mousemove --sync " + std::to_string(x0 + (x1 - x0) * step / 4) + " " +
           std::to_string(y0 + (y1 - y0) * step / 4));
    const auto released = Clock::now();
    sh("xdotool mouseup 1 mousemove 1900 540");
    return released;
}

// The test desktop's X display, opened once for the probes below: a request on it
// costs well under a millisecond, where a child process like xdotool costs several.
Display* x_display() {
    static Display* x = XOpenDisplay(nullptr);
    return x;
}

// The colour of one pixel of the screen as 0xRRGGBB.
std::optional<uint32_t> screen_pixel(int x, int y) {
    Display* display = x_display();
    if (!display) return std::nullopt;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const auto pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0) & 0xffffff);
    XDestroyImage(image);
    return pixel;
}

struct ScreenSize {
    int width = 0, height = 0;
};

ScreenSize screen_size() {
    Display* display = x_display();
    if (!display) return {};
    return {DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))};
}

// The overlay's hint bar drawn on the screen: it sits centred 20 px above the bottom
// edge, dark over the desktop's grey whether the page dims the screen or not; probed
// at its middle, above its text, since the text sets its width.
bool overlay_drawn_fast() {
    const ScreenSize screen = screen_size();
    const auto pixel = screen_pixel(screen.width / 2, screen.height - 56);
    return pixel && ((*pixel >> 16) & 0xff) < 40 && ((*pixel >> 8) & 0xff) < 40 && (*pixel & 0xff) < 40;
}

// Presses ctrl+shift and the key, as one chord straight through the X server, and
// returns the moment the key went down.
Clock::time_point press_shortcut(const char* keysym) {
    Display* display = x_display();
    const unsigned keys[] = {XKeysymToKeycode(display, XK_Control_L), XKeysymToKeycode(display, XK_Shift_L),
                             XKeysymToKeycode(display, XStringToKeysym(keysym))};
    XTestFakeKeyEvent(display, keys[0], True, CurrentTime);
    XTestFakeKeyEvent(display, keys[1], True, CurrentTime);
    XFlush(display);
    const auto pressed = Clock::now();
    XTestFakeKeyEvent(display, keys[2], True, CurrentTime);
    XFlush(display);
    for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(display, keys[i], False, CurrentTime);
    XFlush(display);
    return pressed;
}

void pointer_to(int x, int y) {
    XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
    XFlush(x_display());
}

void pointer_button(bool down) {
    XTestFakeButtonEvent(x_display(), 1, down, CurrentTime);
    XFlush(x_display());
}

// Polls more often than wait_until can: the figures it times are a few milliseconds.
bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(250us);
    }
    return true;
}

double time_command(const std::string& command) {
    const auto start = Clock::now();
    sh(command);
    return ms(Clock::now() - start);
}

std::string display() { return getenv("DISPLAY") ? getenv("DISPLAY") : ":0"; }

// Selection → PNG on disk for a 1280 x 720 region, against a bare FFmpeg grab.
void bench_png(int runs) {
    Sandbox sandbox;
    sandbox.write_settings({{"server_url", ""}, {"api_key", ""}});
    Program program(sandbox);
    if (!program.wait_ready()) return report("selection->png", "the program did not start");
    ClosedFiles closed(sandbox.capture_dir());
    std::vector<double> program_ms, bare_ms;
    for (int i = 0; i < runs; ++i) {
        key("ctrl+shift+s");
        if (!wait_until(overlay_shown)) return report("selection->png", "no overlay");
        auto released = drag_and_release(100, 100, 1380, 820);
        auto written = closed.wait(".png", released);
        if (!written) return report("selection->png", "no PNG written");
        program_ms.push_back(ms(*written - released));
        wait_until([] { return !window_visible("Uploading..."); }, 10s);
        bare_ms.push_back(time_command("ffmpeg -nostdin -loglevel error -y -f x11grab -video_size 1280x720 -i '" +
                                       display() + "+100,100' -frames:v 1 '" + (sandbox.root() / "bare.png").string() +
                                       "'"));
    }
    const double p = median(program_ms), b = median(bare_ms);
    report("selection->png", "program " + fixed(p) + " ms (of which the fixed wait 400 ms), without the wait " +
                                 fixed(p - 400) + " ms; bare ffmpeg grab " + fixed(b) + " ms; ratio " +
                                 fixed((p - 400) / b, 2) + " (goal <= 1.5)");
}

// Release → link on the clipboard, with the fake server on this machine.
void bench_link(int runs) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    const std::string api_key = server.add_account("bench@example.org", "secret-1");
    sandbox.write_settings({{"server_url", server.url()}, {"api_key", api_key}});
    Program program(sandbox);
    if (!program.wait_ready()) return report("release->link", "the program did not start");
    std::vector<double> release_ms, bare_ms;
    for (int i = 0; i < runs; ++i) {
        clear_clipboard();
        key("ctrl+shift+s");
        if (!wait_until(overlay_shown)) return report("release->link", "no overlay");
        auto released = drag_and_release(100, 100, 1380, 820);
        if (!wait_until([&] { return clipboard().starts_with(server.url()); }, 60s, 5ms))
            return report("release->link", "no link");
        release_ms.push_back(ms(Clock::now() - released));
        wait_until([] { return !window_visible("Uploading..."); }, 10s);
        bare_ms.push_back(time_command("ffmpeg -nostdin -loglevel error -y -f x11grab -video_size 1280x720 -i '" +
                                       display() + "+100,100' -frames:v 1 '" + (sandbox.root() / "bare.png").string() +
                                       "'"));
    }
    const double r = median(release_ms), b = median(bare_ms);
    report("release->link", "release->link on clipboard " + fixed(r) + " ms (400 ms fixed wait included); bare ffmpeg grab " +
                                fixed(b) + " ms; ratio " + fixed((r - 400) / b, 2));
}

// Shortcut → overlay drawn: from the key press to the overlay's hint bar on the
// screen, each run cancelled with Escape.
void bench_overlay(int runs) {
    Sandbox sandbox;
    sandbox.write_settings({{"server_url", ""}, {"api_key", ""}});
    Program program(sandbox);
    if (!program.wait_ready()) return report("shortcut->overlay", "the program did not start");
    std::vector<double> drawn_ms;
    for (int i = 0; i < runs; ++i) {
        const auto pressed = press_shortcut("s");
        if (!poll_until(overlay_drawn_fast, 30s)) return report("shortcut->overlay", "no overlay");
        drawn_ms.push_back(ms(Clock::now() - pressed));
        key("Escape");
        if (!wait_until([] { return !window_visible("Capture Overlay"); }, 10s))
            return report("shortcut->overlay", "the overlay stayed");
        std::this_thread::sleep_for(1s);
    }
    report("shortcut->overlay", "drawn after " + fixed(median(drawn_ms)) + " ms (median of " +
                                    std::to_string(runs) + ", min " + fixed(std::ranges::min(drawn_ms)) + ", max " +
                                    fixed(std::ranges::max(drawn_ms)) + "); goal <= 100 ms");
}

struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
// The screen as the X server holds it, whole.
using ScreenImage = std::unique_ptr<XImage, ImageDeleter>;

ScreenImage screen_image() {
    const ScreenSize screen = screen_size();
    return ScreenImage(
        XGetImage(x_display(), DefaultRootWindow(x_display()), 0, 0, screen.width, screen.height, AllPlanes, ZPixmap));
}

// Whether a pixel of the screen shows as it does in `before`, within 2 in each channel.
bool pixel_as_before(XImage& before, int x, int y) {
    const auto pixel = screen_pixel(x, y);
    const auto was = static_cast<uint32_t>(XGetPixel(&before, x, y) & 0xffffff);
    for (int shift = 0; pixel && shift < 24; shift += 8)
        if (std::abs(int((*pixel >> shift) & 0xff) - int((was >> shift) & 0xff)) > 2) return false;
    return pixel.has_value();
}

// Whether a pixel of the screen shows as it does in `before` under the overlay's
// dimming (black at 55 %) laid once, within 4 in each channel: dimming laid over an
// earlier frame's shows darker.
bool pixel_dimmed(XImage& before, int x, int y) {
    const auto pixel = screen_pixel(x, y);
    const auto was = static_cast<uint32_t>(XGetPixel(&before, x, y) & 0xffffff);
    for (int shift = 0; pixel && shift < 24; shift += 8)
        if (std::abs(int((*pixel >> shift) & 0xff) - int((was >> shift) & 0xff) * 45 / 100) > 4) return false;
    return pixel.has_value();
}

// One drag on whatever covers the screen, timing each pointer move until its frame
// is right. Each move takes the selection's far corner further down and right, onto
// dimmed screen, and the time runs until the corner mark shows there in the
// screenshot mode's line colour (#4f8cff); where the last frame's corner mark and
// edges were, the selection shows the screen as it was before (`before`); and just
// outside the new edge, where the overlay redraws too, the screen is dimmed once, not
// over the last frame's dimming. A fast frame that leaves old pixels does not count.
// The gesture scales with the screen, as the same hand movement does, and ends back
// beside its start, a selection too small to be taken. False when a frame did not
// come right within 5 s.
bool drag_once(XImage& before, std::vector<double>& redraw_ms) {
    const int scale = std::max(1, screen_size().width / 1920);
    const int start = 200 * scale, step = 16 * scale;
    constexpr int kMoves = 40;
    const auto marked = [](int x, int y) {
        const auto pixel = screen_pixel(x, y);
        return pixel && ((*pixel >> 16) & 0xff) < 0x70 && (*pixel & 0xff) > 0xe0;
    };
    pointer_to(start, start);
    pointer_button(true);
    for (int move = 1; move <= kMoves; ++move) {
        const int end = start + 100 * scale + move * step, last = end - step, side = start + 20 * scale;
        // Before the first move the press drew no selection.
        const auto redrawn = [&] {
            return marked(end - 4, end - 4) &&
                   pixel_dimmed(before, end + 8, side) &&
                   (move == 1 || (pixel_as_before(before, last - 4, last - 4) && pixel_as_before(before, last, side) &&
                                  pixel_as_before(before, side, last)));
        };
        const auto moved = Clock::now();
        pointer_to(end, end);
        if (!poll_until(redrawn, 5s)) {
            pointer_button(false);
            return false;
        }
        redraw_ms.push_back(ms(Clock::now() - moved));
        std::this_thread::sleep_for(20ms);
    }
    pointer_to(start + 2, start + 2);
    std::this_thread::sleep_for(50ms);
    pointer_button(false);
    std::this_thread::sleep_for(200ms);
    return true;
}

std::string drag_figures(std::vector<double> redraw_ms) {
    std::ranges::sort(redraw_ms);
    return fixed(median(redraw_ms)) + " ms (90th percentile " + fixed(redraw_ms[redraw_ms.size() * 9 / 10]) + " ms)";
}

// Pointer move → redrawn selection while dragging on the overlay, against the same
// drag on the least that the engine needs for it: one transparent window over the
// screen with one composited web view whose page redraws the whole screen at each
// move (`vantrel_webview_reference --drag`). The two take turns, a drag each per run,
// so that both meet the machine's load alike.
void bench_drag(int runs) {
    Sandbox sandbox;
    sandbox.write_settings({{"server_url", ""}, {"api_key", ""}});
    Program program(sandbox);
    const ScreenSize screen = screen_size();
    const std::string name = "drag " + std::to_string(screen.width) + "x" + std::to_string(screen.height);
    if (!program.wait_ready()) return report(name, "the program did not start");
    std::this_thread::sleep_for(1s);
    const ScreenImage before = screen_image();
    if (!before) return report(name, "the screen could not be read");
    std::vector<double> program_ms, reference_ms;
    for (int run = 0; run < runs; ++run) {
        key("ctrl+shift+s");
        if (!poll_until(overlay_drawn_fast, 30s)) return report(name, "no overlay");
        std::this_thread::sleep_for(1s);
        if (!drag_once(*before, program_ms))
            return report(name, "a frame of the overlay was not right within 5 s of its move");
        key("Escape");
        if (!wait_until([] { return !window_visible("Capture Overlay"); }, 10s))
            return report(name, "the overlay stayed");

        Child reference({VANTREL_WEBVIEW_REFERENCE, "--drag"}, sandbox.environment(),
                        sandbox.root() / "drag-reference.out", sandbox.root() / "drag-reference.err");
        if (!poll_until([&] { return pixel_dimmed(*before, 100, 100) && window_visible("Drag reference"); }, 60s))
            return report(name, "the reference did not show");
        std::this_thread::sleep_for(1s);
        if (!drag_once(*before, reference_ms))
            return report(name, "a frame of the reference was not right within 5 s of its move");
        reference.stop(SIGTERM);
        if (!wait_until([] { return !window_visible("Drag reference"); }, 10s))
            return report(name, "the reference stayed");
    }
    report(name, "pointer move->selection redrawn " + drag_figures(program_ms) + "; reference " +
                     drag_figures(reference_ms) + "; ratio " + fixed(median(program_ms) / median(reference_ms), 2) +
                     " (medians of " + std::to_string(program_ms.size()) + " moves each); goal <= 16 ms");
}

// Stop → GIF ready for a 5 s 1280 x 720 recording, against plain ffmpeg running the
// same filter graph on the same MP4.
void bench_gif(int runs) {
    Sandbox sandbox;
    sandbox.write_settings({{"server_url", ""}, {"api_key", ""}, {"output_format", "both"}});
    // Something that moves under the region, as a screen being recorded would.
    Child player({"/usr/bin/ffplay", "-loglevel", "error", "-an", "-noborder", "-left", "100", "-top", "100", "-f",
                  "lavfi", "-i", "testsrc2=s=1280x720:r=30"},
                 {}, sandbox.root() / "ffplay.out", sandbox.root() / "ffplay.err");
    Program program(sandbox);
    if (!program.wait_ready()) return report("stop->gif", "the program did not start");
    ClosedFiles closed(sandbox.capture_dir());
    std::vector<double> program_ms, bare_ms;
    for (int i = 0; i < runs; ++i) {
        key("ctrl+shift+g");
        if (!wait_until(overlay_shown)) return report("stop->gif", "no overlay");
        drag_and_release(100, 100, 1380, 820);
        if (!wait_until([] { return window_visible("Recording"); })) return report("stop->gif", "no recording");
        std::this_thread::sleep_for(5s);
        const auto stopped = Clock::now();
        key("ctrl+shift+g");
        auto gif = closed.wait(".gif", stopped);
        if (!gif) return report("stop->gif", "no GIF");
        program_ms.push_back(ms(*gif - stopped));
        wait_until([] { return !window_visible("Uploading..."); }, 30s);
        fs::path mp4;
        for (auto& f : sandbox.capture_files())
            if (f.extension() == ".mp4") mp4 = f;
        bare_ms.push_back(time_command(
            "ffmpeg -nostdin -loglevel error -y -i '" + mp4.string() +
            "' -vf 'fps=10,scale=640:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse' '" +
            (sandbox.root() / "bare.gif").string() + "'"));
        for (auto& f : sandbox.capture_files()) fs::remove(f);
    }
    const double p = median(program_ms), b = median(bare_ms);
    report("stop->gif", "program " + fixed(p) + " ms from the stop to the GIF closed; bare ffmpeg conversion " +
                            fixed(b) + " ms; ratio " + fixed(p / b, 2));
}

// The PSS of a process and all its descendants, in kB, split into the program
// itself, WebKit's network process and its web processes.
struct TreeMemory {
    long program = 0, network = 0, web = 0;
    long total() const { return program + network + web; }
    std::string text() const {
        return fixed(total() / 1024.0) + " MB (program " + fixed(program / 1024.0) + ", network " +
               fixed(network / 1024.0) + ", web " + fixed(web / 1024.0) + ")";
    }
};

TreeMemory tree_pss(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (auto& entry : fs::directory_iterator("/proc")) {
        pid_t pid = atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::string stat = read_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    TreeMemory memory;
    for (auto& [pid, ppid] : parent) {
        bool inside = false;
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == root) inside = true;
        if (!inside) continue;
        std::istringstream rollup(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
        long pss = 0;
        for (std::string line; std::getline(rollup, line);)
            if (line.starts_with("Pss:")) pss = atol(line.c_str() + 4);
        const std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
        (name.starts_with("WebKitNetwork") ? memory.network : name.starts_with("WebKitWeb") ? memory.web
                                                                                          : memory.program) += pss;
    }
    return memory;
}

// The whole process tree at rest, signed in, main window shown, after the overlay
// has been shown and hidden once; against one bare web view running beside it and
// measured at the same moment, so that both share the machine's other mappers of
// the same libraries alike.
void bench_rest() {
    Sandbox sandbox;
    FakeServer server(sandbox);
    const std::string api_key = server.add_account("bench@example.org", "secret-1");
    sandbox.write_settings({{"server_url", server.url()}, {"api_key", api_key}});
    Program program(sandbox);
    if (!program.wait_ready()) return report("memory at rest", "the program did not start");
    std::this_thread::sleep_for(5s);  // start-up work settles: pages, device listing
    key("ctrl+shift+s");
    if (!wait_until(overlay_shown)) return report("memory at rest", "no overlay");
    key("Escape");
    if (!wait_until([] { return !window_visible("Capture Overlay"); }, 10s))
        return report("memory at rest", "the overlay stayed");
    Child reference({VANTREL_WEBVIEW_REFERENCE}, sandbox.environment(), sandbox.root() / "reference.out",
                    sandbox.root() / "reference.err");
    if (!wait_until([] { return window_visible("Web view reference"); }, 60s))
        return report("memory at rest", "the reference did not start");
    std::this_thread::sleep_for(10s);
    const TreeMemory memory = tree_pss(program.pid());
    const TreeMemory bare = tree_pss(reference.pid());
    reference.stop(SIGTERM);
    report("memory at rest", "PSS of the process tree " + memory.text() + "; one bare web view " + bare.text() +
                                 "; ratio " + fixed(static_cast<double>(memory.total()) / bare.total(), 2) +
                                 " (goal <= 1.00)");
}

long status_kb(pid_t pid, const std::string& field) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return atol(line.c_str() + field.size() + 1);
    return 0;
}

// Peak memory of the program while it uploads a recording of about 200 MB.
void bench_upload() {
    Sandbox sandbox;
    // The encoder writes some 90 MB at a time, so the file may pass its target by as
    // much before the stop: the request cap is far above both.
    FakeServer server(sandbox, {"--limit", "2000000000", "--max-request", "1073741824"});
    const std::string api_key = server.add_account("bench@example.org", "secret-1");
    // Lossless video of noise grows fast: 200 MB in about twenty seconds, at a rate
    // that the encoder keeps up with, so that the file stops close to that size.
    sandbox.write_settings({{"server_url", server.url()}, {"api_key", api_key}, {"output_format", "mp4"}, {"quality", 100}});
    Child player({"/usr/bin/ffplay", "-loglevel", "error", "-an", "-noborder", "-left", "100", "-top", "100", "-f",
                  "lavfi", "-i", "nullsrc=s=640x360:r=30,geq=lum='random(1)*255':cb=128:cr=128"},
                 {}, sandbox.root() / "ffplay.out", sandbox.root() / "ffplay.err");
    Program program(sandbox);
    if (!program.wait_ready()) return report("upload peak memory", "the program did not start");
    const long rss_at_rest = status_kb(program.pid(), "VmRSS");
    key("ctrl+shift+g");
    if (!wait_until(overlay_shown)) return report("upload peak memory", "no overlay");
    drag_and_release(100, 100, 740, 460);
    if (!wait_until([] { return window_visible("Recording"); })) return report("upload peak memory", "no recording");
    // The notice of a recording or upload that failed, which no link follows.
    std::optional<Notification> failed;
    auto failure_shown = [&] {
        for (const Notification& n : notifications())
            if (n.summary != "Recording" && n.body.find("Link copied: ") == std::string::npos) failed = n;
        return failed.has_value();
    };
    const uintmax_t target = 195ull << 20;
    wait_until(
        [&] {
            for (auto& f : sandbox.capture_files())
                if (f.extension() == ".mp4" && fs::file_size(f) >= target) return true;
            return failure_shown();
        },
        300s);
    if (failed) return report("upload peak memory", "the recording failed: " + failed->summary + ": " + failed->body);
    const long rss_before = status_kb(program.pid(), "VmRSS");
    std::atomic<bool> done = false;
    std::atomic<long> peak = rss_before;
    std::thread sampler([&] {
        while (!done) {
            peak = std::max<long>(peak, status_kb(program.pid(), "VmRSS"));
            std::this_thread::sleep_for(2ms);
        }
    });
    key("ctrl+shift+g");
    const bool uploaded = wait_until([&] { return failure_shown() || clipboard().starts_with(server.url()); }, 600s);
    done = true;
    sampler.join();
    if (failed) return report("upload peak memory", "no upload: " + failed->summary + ": " + failed->body);
    json listed = server.uploads(api_key);
    double size = listed["uploads"].empty() ? 0 : listed["uploads"][0]["size"].get<double>();
    if (!uploaded || size == 0) return report("upload peak memory", "the upload did not finish");
    const double growth = (peak - rss_before) / 1024.0;
    report("upload peak memory", "file " + fixed(size / 1048576) + " MB; RSS at rest " + fixed(rss_at_rest / 1024.0) +
                                     " MB, at the stop " + fixed(rss_before / 1024.0) +
                                     " MB, peak " + fixed(peak / 1024.0) + " MB, growth " + fixed(growth) +
                                     " MB = " + fixed(100 * growth / (size / 1048576)) + " % of the file (goal < 10 %)");
}


// The overlay mapped, with a moment for its page to take the pointer: the figures
// here are memory, not time.
bool overlay_up() {
    if (!window_visible("Capture Overlay")) return false;
    std::this_thread::sleep_for(1s);
    return true;
}

// A screenshot uploaded, the screen waited on until the upload is done.
std::string upload_screenshot(const FakeServer& server) {
    clear_clipboard();
    key("ctrl+shift+s");
    if (!wait_until(overlay_up)) return "no overlay";
    drag_and_release(100, 100, 740, 460);
    if (!wait_until([&] { return clipboard().starts_with(server.url()); }, 60s)) return "no link: " + clipboard();
    if (!wait_until([] { return !window_visible("Uploading..."); }, 30s)) return "the progress window stayed";
    return {};
}

// A recording of two seconds, stopped with the shortcut and uploaded.
std::string upload_recording(const FakeServer& server) {
    clear_clipboard();
    // On a loaded machine the overlay's page may not yet follow the first drag; the
    // memory figures do not depend on how soon it does.
    bool recording = false;
    for (int attempt = 0; attempt < 3 && !recording; ++attempt) {
        key("ctrl+shift+g");
        if (!wait_until(overlay_up)) return "no overlay";
        drag_and_release(100, 100, 740, 460);
        recording = wait_until([] { return window_visible("Recording"); }, 15s);
        if (!recording) key("Escape");
    }
    if (!recording) return "no recording window";
    std::this_thread::sleep_for(2s);
    key("ctrl+shift+g");
    if (!wait_until([&] { return clipboard().starts_with(server.url()); }, 60s)) return "no link: " + clipboard();
    if (!wait_until([] { return !window_visible("Uploading...") && !window_visible("Recording"); }, 30s))
        return "the progress or recording window stayed";
    return {};
}

// The process tree after the first screenshot and after five recordings of 2 s that
// follow it, each measured once the program has been idle for 10 s.
void bench_recordings_memory() {
    const std::string name = "memory after recordings";
    Sandbox sandbox;
    FakeServer server(sandbox);
    const std::string api_key = server.add_account("bench@example.org", "secret-1");
    sandbox.write_settings({{"server_url", server.url()}, {"api_key", api_key}, {"output_format", "mp4"}});
    Program program(sandbox);
    if (!program.wait_ready()) return report(name, "the program did not start");
    std::this_thread::sleep_for(5s);
    if (const std::string failed = upload_screenshot(server); !failed.empty())
        return report(name, "the screenshot was not uploaded: " + failed);
    std::this_thread::sleep_for(10s);
    const TreeMemory first = tree_pss(program.pid());
    std::string figures = "after the first screenshot " + first.text();
    TreeMemory after;
    for (int i = 1; i <= 5; ++i) {
        if (const std::string failed = upload_recording(server); !failed.empty())
            return report(name, "recording " + std::to_string(i) + " was not uploaded: " + failed);
        std::this_thread::sleep_for(10s);
        after = tree_pss(program.pid());
        figures += "; after " + std::to_string(i) + ": " + fixed(after.total() / 1024.0) + " MB";
    }
    figures += "; after 5 " + after.text() + ", growth " + fixed((after.total() - first.total()) / 1024.0) +
               " MB (goal <= 40 MB)";
    // How much of that the web process's allocator merely keeps: its free memory given
    // back through the debugger. What stays is held by live objects.
    if (!sh("command -v gdb").empty()) {
        sh("for p in $(pgrep -P " + std::to_string(program.pid()) +
           " WebKitWebProces); do gdb -p $p -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1; done");
        std::this_thread::sleep_for(2s);
        figures += "; then with the web process's free memory trimmed " + tree_pss(program.pid()).text();
    }
    report(name, figures);
}

// The program's own process over answers of 15 MiB from the server, near the client's
// cap of 16 MiB: the uploads list, asked for each time the Uploads tab is opened.
void bench_large_answers() {
    const std::string name = "memory after large answers";
    constexpr int kAnswers = 24;
    Sandbox sandbox;
    FakeServer server(sandbox);
    const std::string api_key = server.add_account("bench@example.org", "secret-1");
    sandbox.write_settings({{"server_url", server.url()}, {"api_key", api_key}});
    const std::string answer =
        R"({"uploads":[],"used":0,"limit":0,"padding":")" + std::string(15u << 20, 'x') + R"("})";
    if (http("POST", server.url() + "/_control/fault", "uploads=status:200:" + answer).status != 200)
        return report(name, "the server did not take the answer");
    Program program(sandbox);
    if (!program.wait_ready()) return report(name, "the program did not start");
    const auto window = visible_window("Vantrel");
    if (!window) return report(name, "no main window");
    std::this_thread::sleep_for(5s);
    const auto listed = [&] {
        int count = 0;
        for (const json& request : server.requests())
            count += request.value("target", "").starts_with("/api/uploads");
        return count;
    };
    const long before = tree_pss(program.pid()).program;
    long after_first = 0;
    for (int i = 1; i <= kAnswers; ++i) {
        click(window->x + 137, window->y + 107);  // the Settings tab
        std::this_thread::sleep_for(300ms);
        click(window->x + 343, window->y + 107);  // the Uploads tab: the list is asked for
        if (!wait_until([&] { return listed() >= i; }, 30s))
            return report(name, "answer " + std::to_string(i) + " was not asked for");
        std::this_thread::sleep_for(2s);  // the answer read, parsed and handed to the page
        if (i == 1) after_first = tree_pss(program.pid()).program;
    }
    std::this_thread::sleep_for(5s);
    const long after = tree_pss(program.pid()).program;
    report(name, "program's own PSS before " + fixed(before / 1024.0) + " MB, after the first answer " +
                     fixed(after_first / 1024.0) + " MB, after " + std::to_string(kAnswers) + " " +
                     fixed(after / 1024.0) + " MB, growth after the first " +
                     fixed((after - after_first) / 1024.0) + " MB");
}

}  // namespace

void bench_uploads_list(int runs);  // uploads_list.cpp

int main(int argc, char** argv) {
    int runs = 5;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--runs") runs = atoi(argv[i + 1]);
        if (flag == "--only") only = argv[i + 1];
    }
    auto wanted = [&](const char* name) { return only.empty() || only == name; };
    if (wanted("png")) bench_png(runs);
    if (wanted("link")) bench_link(runs);
    if (wanted("gif")) bench_gif(std::max(1, runs / 2));
    if (wanted("overlay")) bench_overlay(runs);
    if (wanted("drag")) bench_drag(runs);
    if (wanted("rest")) bench_rest();
    if (wanted("upload")) bench_upload();
    if (wanted("recordings")) bench_recordings_memory();
    if (wanted("answers")) bench_large_answers();
    if (wanted("list")) bench_uploads_list(std::max(1, runs / 2));
    return 0;
}
