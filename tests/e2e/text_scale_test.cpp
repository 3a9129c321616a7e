// Captures on a desktop that scales text (Xft.dpi, GDK_DPI_SCALE), with and without
// a doubled window scale: the screenshot is the dragged rectangle pixel for pixel,
// the recording grabs that rectangle, the region border lies just outside it and
// the recording control stands where it stands without text scaling; the progress
// window shows its whole page, bar included, with the page's text enlarged.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "desktop_tools.hpp"
#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

// Every pixel of the pattern says where it is on the screen: red and green are the
// low bytes of x and y, blue holds their high bits.
uint32_t position_colour(int x, int y) {
    return uint32_t(x & 0xff) << 16 | uint32_t(y & 0xff) << 8 | uint32_t((x >> 8) & 0xf) << 4 | uint32_t((y >> 8) & 0xf);
}

std::string where(const uint8_t* p) {
    const int x = p[0] | (p[2] >> 4) << 8, y = p[1] | (p[2] & 0xf) << 8;
    return "(" + std::to_string(x) + "," + std::to_string(y) + ")";
}

// An undecorated window at a fixed place that shows the position pattern; the X
// server repaints it from its background, whatever covers it meanwhile.
class PositionPattern {
public:
    PositionPattern(int x, int y, int width, int height) : x_(x), y_(y), width_(width), height_(height) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        const int screen = DefaultScreen(display_);
        const Window root = RootWindow(display_, screen);
        window_ = XCreateSimpleWindow(display_, root, x, y, width, height, 0, 0, 0);
        // The default visual takes 0xRRGGBB as the pixel value on a 24-bit TrueColor screen.
        Pixmap pixmap = XCreatePixmap(display_, window_, width, height, DefaultDepth(display_, screen));
        XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                                     0, nullptr, width, height, 32, 0);
        image->data = static_cast<char*>(malloc(size_t(image->bytes_per_line) * height));
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column)
                XPutPixel(image, column, row, position_colour(x + column, y + row));
        XPutImage(display_, pixmap, DefaultGC(display_, screen), image, 0, 0, 0, 0, width, height);
        XDestroyImage(image);
        XSetWindowBackgroundPixmap(display_, window_, pixmap);
        XFreePixmap(display_, pixmap);
        map_fixed_window(display_, window_, x, y, width, height, "e2e position pattern");
    }
    ~PositionPattern() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool wait_drawn() const {
        return wait_until([&] {
            Image image = grab(x_, y_, width_, height_);
            if (image.rgb.empty()) return false;
            for (int y = 0; y < height_; y += 7)
                for (int x = 0; x < width_; x += 7)
                    if (!near(image.at(x, y), position_colour(x_ + x, y_ + y), 0)) return false;
            return true;
        });
    }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
    int x_, y_, width_, height_;
};

// The area under the drags, the recording control's place above them and the border.
constexpr int kPatternX = 160, kPatternY = 60, kPatternW = 560, kPatternH = 500;
// The drag, as in a user's hand: from (300, 200) to (700, 500).
constexpr int kLeft = 300, kTop = 200, kRight = 700, kBottom = 500;

struct Scale {
    std::string name;
    int xft_dpi;
    std::string dpi_scale;  // GDK_DPI_SCALE, "" for none
    int window_scale;       // GDK_SCALE
};

std::ostream& operator<<(std::ostream& out, const Scale& s) { return out << s.name; }

// The environment of the programs started while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (!value.empty()) setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char* name_;
};

// The overlay is up and its page dims the pattern.
bool overlay_dims() {
    if (!window_visible("Capture Overlay")) return false;
    Image image = grab(260, 120, 1, 1);
    return !image.rgb.empty() && !near(image.at(0, 0), position_colour(260, 120), 8);
}

// The overlay is up in record mode, dimming or not: the mode bar at the top shows
// the record symbol's dot in the active button's colour.
bool overlay_records() {
    if (!window_visible("Capture Overlay")) return false;
    Image bar = grab(760, 0, 400, 200);
    for (int y = 0; y < bar.height; ++y)
        for (int x = 0; x < bar.width; ++x)
            if (near(bar.at(x, y), 0xff7070, 16)) return true;
    return false;
}

// The pixels of the image that do not show the pattern at the given screen origin.
std::string misplaced(const Image& image, int origin_x, int origin_y) {
    std::string wrong;
    int count = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (!near(image.at(x, y), position_colour(origin_x + x, origin_y + y), 0) && ++count <= 6)
                wrong += " (" + std::to_string(origin_x + x) + "," + std::to_string(origin_y + y) + ") shows " +
                         where(image.at(x, y));
    return count ? std::to_string(count) + " pixels, e.g." + wrong : "";
}

// The share of the line's pixels in the border's dash colour.
double dashed_share(const Image& screen, int x0, int y0, int x1, int y1) {
    int dashed = 0, all = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x, ++all) dashed += near(screen.at(x, y), 0xff4d4d, 24);
    return double(dashed) / all;
}

std::string ffmpeg_command_line(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// The progress window's page: its fill's blue, its texts' grey on its dark background.
constexpr uint32_t kBarBlue = 0x4f8cff, kStatusGrey = 0x8b8b96;

// The progress window, up while the server holds the upload, shows its whole page as
// it does without text scaling, enlarged by the zoom (screen pixels per page pixel):
// the status above the bar, the bar 3 page pixels thick and half the track long (the
// track spans the window less 24 page pixels each side), the percentage below it.
void expect_progress_bar(double zoom) {
    std::string seen = "not up";
    const bool shown = wait_until(
        [&] {
            const std::optional<Geometry> window = visible_window("Uploading...");
            if (!window) return false;
            const Image image = grab(window->x, window->y, window->width, window->height);
            if (image.rgb.empty()) return false;
            // The rows the bar covers whole, and the longest run of blue in them.
            int first = -1, last = -1, longest = 0;
            for (int y = 0; y < image.height; ++y) {
                int run = 0, row_longest = 0;
                for (int x = 0; x < image.width; ++x) {
                    run = near(image.at(x, y), kBarBlue, 12) ? run + 1 : 0;
                    row_longest = std::max(row_longest, run);
                }
                if (row_longest < 10) continue;
                if (first < 0) first = y;
                last = y, longest = std::max(longest, row_longest);
            }
            auto any_row = [&](int from, int to, auto&& is) {
                for (int y = std::max(from, 0); y < std::min(to, image.height); ++y)
                    for (int x = 0; x < image.width; ++x)
                        if (is(image.at(x, y))) return true;
                return false;
            };
            const bool status = first > 0 && any_row(0, first, [](const uint8_t* p) { return near(p, kStatusGrey, 12); });
            const bool percent = last >= 0 && any_row(last + 2, image.height, [](const uint8_t* p) {
                                     return p[0] > 0x40 && p[1] > 0x40 && p[2] > 0x40;
                                 });
            const int thickness = first < 0 ? 0 : last - first + 1;
            const double half_track = (window->width - 48 * zoom) / 2;
            seen = "window " + std::to_string(window->width) + "x" + std::to_string(window->height) + ", bar " +
                   std::to_string(longest) + " long and " + std::to_string(thickness) + " thick, status " +
                   (status ? "above it" : "not above it") + ", percentage " + (percent ? "below it" : "not below it");
            return std::abs(thickness - 3 * zoom) <= 1 && std::abs(longest - half_track) <= 2 + zoom && status &&
                   percent;
        },
        30s, 100ms);
    EXPECT_TRUE(shown) << "the progress window at zoom " << zoom << ": " << seen;
}

// Drags on the overlay that is up in screenshot mode; the stored PNG must be the
// dragged rectangle, pixel for pixel. The progress window shows its bar at the zoom.
void expect_screenshot_of_the_drag(const Sandbox& sandbox, FakeServer& server, double zoom) {
    drag(kLeft, kTop, kRight, kBottom);
    sh("xdotool mousemove 1000 900");
    expect_progress_bar(zoom);
    ASSERT_TRUE(wait_until([&] { return clipboard().starts_with(server.url() + "/f/"); }, 60s))
        << "clipboard: " << clipboard();
    const auto png = sandbox.root() / "stored.png";
    std::ofstream(png, std::ios::binary) << server.file(clipboard());
    Image shot = decode(png);
    ASSERT_FALSE(shot.rgb.empty());
    EXPECT_EQ(std::to_string(shot.width) + " x " + std::to_string(shot.height) + " from " + where(shot.at(0, 0)),
              "400 x 300 from (300,200)");
    EXPECT_EQ(misplaced(shot, kLeft, kTop), "");
    ASSERT_TRUE(wait_until([] { return !window_visible("Uploading..."); }, 20s));
    clear_clipboard();
}

// Records the drag on the overlay brought up in record mode: FFmpeg grabs that
// rectangle, the recording control stands centred above it and the region border
// just outside it, as without text scaling, and the upload is the rectangle's size.
void expect_recording_of_the_drag(const Sandbox& sandbox, FakeServer& server, Program& program, int window_scale) {
    // The overlay comes up undimmed after a capture, until the next press.
    key("ctrl+shift+g");
    ASSERT_TRUE(wait_until(overlay_records)) << "the overlay did not come up";
    drag(kLeft, kTop, kRight, kBottom);
    sh("xdotool mousemove 1000 900");
    ASSERT_TRUE(wait_until([] { return window_visible("Recording") && window_visible("Region Border"); }))
        << "no recording windows";
    ASSERT_EQ(program.ffmpeg_children().size(), 1u);
    const std::string command = ffmpeg_command_line(program.ffmpeg_children()[0]);
    EXPECT_NE(command.find("-grab_x 300 -grab_y 200 -video_size 400x300"), std::string::npos) << command;

    // The control stands centred 8 logical pixels above the rectangle, as without text
    // scaling, and its pill lies inside its window, away from the edges, as it does then.
    const int w = 200 * window_scale, h = 52 * window_scale, gap = 8 * window_scale;
    auto control = visible_window("Recording");
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(std::to_string(control->x) + "," + std::to_string(control->y) + " " + std::to_string(control->width) +
                  "x" + std::to_string(control->height),
              std::to_string((kLeft + kRight) / 2 - w / 2) + "," + std::to_string(kTop - h - gap) + " " +
                  std::to_string(w) + "x" + std::to_string(h));
    // The pill's dark background, where the pattern around it is never dark.
    int left = w, top = h, right = -1, bottom = -1;
    ASSERT_TRUE(wait_until([&] {
        Image pill = grab(control->x, control->y, w, h);
        if (pill.rgb.empty()) return false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (pill.at(x, y)[0] < 40 && pill.at(x, y)[1] < 40 && pill.at(x, y)[2] < 40)
                    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y),
                    bottom = std::max(bottom, y);
        return right >= 0;
    })) << "the recording control did not draw";
    const int margin = 4 * window_scale;
    EXPECT_TRUE(left >= margin && top >= margin && right < w - margin && bottom < h - margin)
        << "the pill spans (" << left << "," << top << ")-(" << right << "," << bottom << ") of its " << w << "x" << h
        << " window";

    // The border: its dashes on the line just outside each edge, and not one pixel of it
    // inside the rectangle.
    ASSERT_TRUE(wait_until([] {
        Image top = grab(kLeft, kTop - 1, kRight - kLeft, 1);
        return !top.rgb.empty() && dashed_share(top, 0, 0, top.width - 1, 0) > 0.3;
    })) << "the region border did not draw";
    const int x0 = kLeft - 10, y0 = kTop - 10;
    Image screen = grab(x0, y0, kRight - kLeft + 20, kBottom - kTop + 20);
    ASSERT_FALSE(screen.rgb.empty());
    const int l = kLeft - x0, t = kTop - y0, r = kRight - 1 - x0, b = kBottom - 1 - y0;
    EXPECT_GT(dashed_share(screen, l + 12, t - 1, r - 12, t - 1), 0.4) << "top";
    EXPECT_GT(dashed_share(screen, l + 12, b + 1, r - 12, b + 1), 0.4) << "bottom";
    EXPECT_GT(dashed_share(screen, l - 1, t + 12, l - 1, b - 12), 0.4) << "left";
    EXPECT_GT(dashed_share(screen, r + 1, t + 12, r + 1, b - 12), 0.4) << "right";
    Image inside{kRight - kLeft, kBottom - kTop, {}};
    for (int y = t; y <= b; ++y)
        inside.rgb.insert(inside.rgb.end(), screen.at(l, y), screen.at(l, y) + inside.width * 3);
    EXPECT_EQ(misplaced(inside, kLeft, kTop), "") << "the border inside the recorded rectangle";

    key("ctrl+shift+g");
    ASSERT_TRUE(wait_until([&] { return clipboard().starts_with(server.url() + "/f/"); }, 90s))
        << "clipboard: " << clipboard();
    const auto mp4 = sandbox.root() / "stored.mp4";
    std::ofstream(mp4, std::ios::binary) << server.file(clipboard());
    auto media = probe(mp4);
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(std::to_string(media->width) + "x" + std::to_string(media->height), "400x300");
}

class TextScale : public testing::TestWithParam<Scale> {};

TEST_P(TextScale, CapturesTakeTheDraggedRectangleAndTheBorderAndControlStandRoundIt) {
    const Scale& s = GetParam();
    desktop::run("echo 'Xft.dpi: " + std::to_string(s.xft_dpi) + "' | xrdb -merge");
    ScopedEnv dpi_scale("GDK_DPI_SCALE", s.dpi_scale);
    ScopedEnv window_scale("GDK_SCALE", std::to_string(s.window_scale));
    Sandbox sandbox;
    FakeServer server(sandbox, {"--fault", "upload=delay:6000"});  // the progress window stays up meanwhile
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server, {{"output_format", "mp4"}});
    PositionPattern pattern(kPatternX, kPatternY, kPatternW, kPatternH);
    ASSERT_TRUE(pattern.wait_drawn());
    Program program(sandbox);
    // At a doubled scale the main window is taller than the screen: the program is
    // ready when its shortcut brings the overlay up, which goes up only over its page;
    // the first start on a fresh machine loads the pages slowly while the caches fill.
    ASSERT_TRUE(wait_until([&] { return window_visible("Vantrel") || !program.running(); }, 60s));
    ASSERT_TRUE(wait_until(
        [] {
            key("ctrl+shift+s");
            return window_visible("Capture Overlay");
        },
        90s, 200ms))
        << "the overlay did not come up";
    ASSERT_TRUE(wait_until(overlay_dims)) << "the overlay did not dim the screen";
    const double text_zoom = s.xft_dpi / 96.0 * (s.dpi_scale.empty() ? 1 : std::stod(s.dpi_scale));
    expect_screenshot_of_the_drag(sandbox, server, text_zoom * s.window_scale);
    if (HasFatalFailure()) return;

    expect_recording_of_the_drag(sandbox, server, program, s.window_scale);
}

INSTANTIATE_TEST_SUITE_P(Desktops, TextScale,
                         testing::Values(Scale{"XftDpi120", 120, "", 1}, Scale{"XftDpi144", 144, "", 1},
                                         Scale{"GdkDpiScale125", 96, "1.25", 1},
                                         Scale{"XftDpi144GdkScale2", 144, "", 2},
                                         Scale{"XftDpi192", 192, "", 1},
                                         Scale{"GdkDpiScale125GdkScale2", 96, "1.25", 2}),
                         [](const auto& info) { return info.param.name; });

// An XSETTINGS manager owns the screen's settings selection.
bool xsettings_managed() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const bool owned = XGetSelectionOwner(display, XInternAtom(display, "_XSETTINGS_S0", False)) != None;
    XCloseDisplay(display);
    return owned;
}

// A desktop's text-size setting changed while the program runs reaches it through
// the XSETTINGS manager: the captures stay the dragged rectangle, the progress
// window grows with the text, and the recording control and the region border
// stand as they did.
TEST(TextScaleChange, AfterTheProgramStartedLeavesCapturesTheDraggedRectangle) {
    desktop::run("echo 'Xft.dpi: 96' | xrdb -merge");
    Sandbox sandbox;
    const auto xsettings = sandbox.root() / "xsettingsd.conf";
    std::ofstream(xsettings) << "Xft/DPI 98304\n";
    Child manager({"/usr/bin/xsettingsd", "-c", xsettings.string()}, {}, sandbox.root() / "xsettingsd.out",
                  sandbox.root() / "xsettingsd.err");
    ASSERT_TRUE(wait_until(xsettings_managed)) << read_file(sandbox.root() / "xsettingsd.err");
    FakeServer server(sandbox, {"--fault", "upload=delay:6000"});
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server, {{"output_format", "mp4"}});
    PositionPattern pattern(kPatternX, kPatternY, kPatternW, kPatternH);
    ASSERT_TRUE(pattern.wait_drawn());
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready()) << program.stderr_text();

    // 150 %: the main window's page grows, which shows that the program has it.
    auto main = visible_window("Vantrel");
    ASSERT_TRUE(main.has_value());
    const Image before = grab(main->x, main->y, main->width, main->height);
    std::ofstream(xsettings) << "Xft/DPI 147456\n";
    ASSERT_EQ(::kill(manager.pid(), SIGHUP), 0);
    // Much of it changes, more than a blinking caret would.
    ASSERT_TRUE(wait_until([&] {
        const Image now = grab(main->x, main->y, main->width, main->height);
        if (now.rgb.size() != before.rgb.size()) return false;
        size_t changed = 0;
        for (size_t i = 0; i < now.rgb.size(); i += 3) changed += now.rgb[i] != before.rgb[i];
        return changed > now.rgb.size() / 3 / 20;
    })) << "the main window's page did not follow the text scale";

    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until(overlay_dims)) << "the overlay did not come up";
    expect_screenshot_of_the_drag(sandbox, server, 1.5);
    if (HasFatalFailure()) return;
    expect_recording_of_the_drag(sandbox, server, program, 1);
}

}  // namespace
}  // namespace vantrel::e2e
