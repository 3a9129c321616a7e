// A screenshot as a user takes one: the screenshot shortcut, a drag over a painted
// area, and the link on the clipboard a moment later.

#include <gtest/gtest.h>

#include <fstream>

#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

constexpr uint32_t kColours[4] = {0xd02020, 0x20b040, 0x2040d0, 0xe0c020};

// The four quadrants of the painted area at (100, 150), 400 x 300: the quadrant
// edges meet at (300, 300) on the screen.
uint32_t painted_colour(int screen_x, int screen_y) { return kColours[(screen_x >= 300) + 2 * (screen_y >= 300)]; }

// The overlay is up and its page draws: the painted area shows through dimmed.
bool overlay_dims(int x, int y) {
    if (!window_visible("Capture Overlay")) return false;
    Image image = grab(x, y, 1, 1);
    return !image.rgb.empty() && !near(image.at(0, 0), painted_colour(x, y), 8) &&
           image.rgb[0] < ((painted_colour(x, y) >> 16) & 0xff);
}

TEST(Screenshot, DragOverAPaintedAreaPutsItsExactPixelsOnTheServerAndTheLinkOnTheClipboard) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string api_key = sign_in(sandbox, server);
    PaintedWindow painted(100, 150, 400, 300, kColours);
    ASSERT_TRUE(painted.wait_drawn());

    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready()) << program.stderr_text();

    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until([] { return overlay_dims(120, 170); })) << "the overlay did not come up";
    drag(150, 200, 450, 400);
    // Screenshots draw the pointer; it leaves well within the program's 400 ms wait.
    sh("xdotool mousemove 1000 900");

    ASSERT_TRUE(wait_until([&] { return clipboard().starts_with(server.url() + "/f/"); }, 60s))
        << "clipboard: " << clipboard();
    const std::string link = clipboard();

    // One upload: the PNG as the file part, with the key, and no poster frame.
    json uploads = json::array();
    for (auto& r : server.requests())
        if (r["target"] == "/api/upload") uploads.push_back(r);
    ASSERT_EQ(uploads.size(), 1u) << server.requests().dump(1);
    ASSERT_EQ(uploads[0]["parts"].size(), 1u) << uploads[0].dump(1);
    EXPECT_EQ(uploads[0]["parts"][0]["name"], "mp4");
    EXPECT_TRUE(uploads[0]["parts"][0]["filename"].get<std::string>().ends_with(".png"));
    bool keyed = false;
    for (auto& h : uploads[0]["headers"]) keyed |= h[0] == "X-API-Key" && h[1] == api_key;
    EXPECT_TRUE(keyed);

    // The stored file is the dragged rectangle, pixel for pixel.
    const auto stored = sandbox.root() / "stored.png";
    std::ofstream(stored, std::ios::binary) << server.file(link);
    Image image = decode(stored);
    ASSERT_EQ(image.width, 300);
    ASSERT_EQ(image.height, 200);
    ASSERT_FALSE(image.rgb.empty());
    std::string wrong;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (!near(image.at(x, y), painted_colour(150 + x, 200 + y), 0) && wrong.size() < 400)
                wrong += " (" + std::to_string(x) + "," + std::to_string(y) + ")=" + std::to_string(image.at(x, y)[0]) +
                         "/" + std::to_string(image.at(x, y)[1]) + "/" + std::to_string(image.at(x, y)[2]);
    EXPECT_EQ(wrong, "") << "pixels that differ from the painted area";

    auto shown = wait_for_notification("Screenshot uploaded!");
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->body, "Link copied: " + link);

    // Nothing is left behind, and the main window stays hidden.
    EXPECT_TRUE(wait_until([&] { return sandbox.capture_files().empty(); }, 10s));
    EXPECT_FALSE(window_visible("Capture Overlay"));
    EXPECT_FALSE(window_visible("Vantrel"));
    EXPECT_TRUE(wait_until([] { return !window_visible("Uploading..."); }, 10s));
    EXPECT_TRUE(program.running());
}

// The shortcuts as soon as the program's first window maps, while the overlay's page
// may still be loading: the recording one, then at once the screenshot one. The page
// must still learn both modes, in the order they came, and so take a screenshot.
TEST(Screenshot, TheShortcutsRightAfterStartUpTakeAScreenshot) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server);
    PaintedWindow painted(100, 150, 400, 300, kColours);
    ASSERT_TRUE(painted.wait_drawn());

    Program program(sandbox);
    ASSERT_TRUE(wait_until([&] { return window_visible("Vantrel") || !program.running(); }, 60s));
    // Pressed until the overlay maps: the shortcuts are registered a moment after the window.
    ASSERT_TRUE(wait_until(
        [] {
            key("ctrl+shift+g");
            return window_visible("Capture Overlay");
        },
        30s, 20ms))
        << "the overlay did not come up";
    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until([] { return overlay_dims(120, 170); })) << "the overlay's page did not draw";
    drag(150, 200, 450, 400);
    sh("xdotool mousemove 1000 900");

    ASSERT_TRUE(wait_until([&] { return clipboard().starts_with(server.url() + "/f/") || window_visible("Recording"); },
                           60s));
    EXPECT_FALSE(window_visible("Recording")) << "the drag started a recording";
    json uploads = json::array();
    for (auto& r : server.requests())
        if (r["target"] == "/api/upload") uploads.push_back(r);
    ASSERT_EQ(uploads.size(), 1u) << server.requests().dump(1);
    ASSERT_EQ(uploads[0]["parts"].size(), 1u) << uploads[0].dump(1);
    EXPECT_TRUE(uploads[0]["parts"][0]["filename"].get<std::string>().ends_with(".png"));
    EXPECT_TRUE(clipboard().ends_with(".png")) << clipboard();
}

}  // namespace
}  // namespace vantrel::e2e
