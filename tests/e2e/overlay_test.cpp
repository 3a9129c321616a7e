// What the capture overlay shows while a user drags, read off the screen: one
// selection, clear, over one even dimming, and nothing of earlier frames or of the
// last showing.

#include <gtest/gtest.h>

#include "desktop_tools.hpp"
#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

// One flat colour under the whole drag, so that every dimmed point must match every
// other; it ends left of the main window, which the program shows at start.
constexpr uint32_t kScreen = 0x2a7ab0;
constexpr uint32_t kPainted[4] = {kScreen, kScreen, kScreen, kScreen};
constexpr int kLeft = 20, kTop = 120, kWidth = 600, kHeight = 600;

struct Rect {
    int left, top, right, bottom;
    bool contains(int x, int y, int margin) const {
        return x >= left - margin && x < right + margin && y >= top - margin && y < bottom + margin;
    }
};

void move_to(int x, int y) {
    desktop::run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.05");
}

// The painted area as it is on the screen, read at screen coordinates.
struct Painted {
    Image image;
    bool grabbed() const { return !image.rgb.empty(); }
    const uint8_t* at(int x, int y) const { return image.at(x - kLeft, y - kTop); }
};

Painted grab_painted() { return {grab(kLeft, kTop, kWidth, kHeight)}; }

std::string rgb_text(const uint8_t* p) {
    return std::to_string(p[0]) + "/" + std::to_string(p[1]) + "/" + std::to_string(p[2]);
}

// The points of the painted area, every 6 pixels, away from what the current
// selection draws (its outline, glow and corner marks lie within 8 pixels of its
// edges; its label lies inside it), that do not show the wanted colour.
std::string stray_points(const Painted& painted, const Rect& current, uint32_t wanted) {
    std::string stray;
    int count = 0;
    for (int y = kTop + 2; y < kTop + kHeight - 2; y += 6)
        for (int x = kLeft + 2; x < kLeft + kWidth - 2; x += 6) {
            if (current.contains(x, y, 8)) continue;
            const uint8_t* p = painted.at(x, y);
            if (near(p, wanted, 3)) continue;
            if (++count <= 8) stray += " (" + std::to_string(x) + "," + std::to_string(y) + ")=" + rgb_text(p);
        }
    return count ? std::to_string(count) + " points, e.g." + stray : "";
}

TEST(Overlay, ADragOutAndBackShowsOnlyTheCurrentSelectionAndTheNextShowingNothingOfIt) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server);
    PaintedWindow painted(kLeft, kTop, kWidth, kHeight, kPainted);
    ASSERT_TRUE(painted.wait_drawn());
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready()) << program.stderr_text();

    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until([] {
        Image image = grab(700, 650, 1, 1);
        return window_visible("Capture Overlay") && !image.rgb.empty() && !near(image.at(0, 0), kScreen, 8);
    })) << "the overlay did not dim the screen";

    // Out to a large selection, with its label in the middle, and back to a small one.
    move_to(60, 200);
    desktop::run("xdotool mousedown 1");
    for (int step = 1; step <= 6; ++step) move_to(60 + 400 * step / 6, 200 + 352 * step / 6);
    for (int step = 1; step <= 4; ++step) move_to(460 - 256 * step / 4, 552 - 256 * step / 4);
    const Rect current{60, 200, 204, 296};
    // On a busy machine a grab can catch the screen while a frame is still being put
    // on it: the area is read once its corner mark shows and two grabs agree.
    Painted during, before;
    ASSERT_TRUE(wait_until([&] {
        before = std::move(during);
        during = grab_painted();
        return during.grabbed() && near(during.at(200, 292), 0x4f8cff, 24) && during.image.rgb == before.image.rgb;
    }, 30s, 100ms)) << "the selection's corner mark did not show and stay";

    // Inside the selection, the screen as it is; everywhere else one dimming, the same
    // where earlier frames drew edges and labels as where nothing was ever drawn.
    EXPECT_TRUE(near(during.at(90, 230), kScreen, 3)) << "inside the selection: " << rgb_text(during.at(90, 230));
    EXPECT_TRUE(near(during.at(170, 280), kScreen, 3)) << "inside the selection: " << rgb_text(during.at(170, 280));
    const uint8_t* untouched = during.at(600, 700);
    const uint32_t dimmed = uint32_t(untouched[0]) << 16 | uint32_t(untouched[1]) << 8 | untouched[2];
    ASSERT_FALSE(near(untouched, kScreen, 20)) << "the screen is not dimmed: " << rgb_text(untouched);
    EXPECT_EQ(stray_points(during, current, dimmed), "") << "dimmed " << rgb_text(untouched);

    // The release sends the selection; after it, the next showing shows the screen
    // undimmed until the next press, with nothing of this drag on it.
    desktop::run("xdotool mouseup 1 mousemove 1000 900");
    ASSERT_TRUE(wait_until([&] { return clipboard().starts_with(server.url() + "/f/"); }, 60s))
        << "clipboard: " << clipboard();
    ASSERT_TRUE(wait_until([] { return !window_visible("Capture Overlay") && !window_visible("Uploading..."); }, 10s));
    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until(overlay_shown)) << "the overlay did not come up again";
    Painted next = grab_painted();
    ASSERT_TRUE(next.grabbed());
    EXPECT_EQ(stray_points(next, Rect{0, 0, 0, 0}, kScreen), "") << "the next showing is not the clear screen";
    key("Escape");
    EXPECT_TRUE(wait_until([] { return !window_visible("Capture Overlay"); }, 10s));
}

}  // namespace
}  // namespace vantrel::e2e
