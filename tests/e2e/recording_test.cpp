// A recording as a user makes one: the recording shortcut, a drag, two seconds of
// recording, then the stop button of the recording window or the shortcut again.
// The server must hold the files that the output format asks for, and the clipboard
// the link of the GIF when there is one.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "desktop_tools.hpp"
#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

constexpr uint32_t kColours[4] = {0xd02020, 0x20b040, 0x2040d0, 0xe0c020};

struct Case {
    std::string format;
    bool stop_with_shortcut;
    std::vector<std::string> parts;  // the upload's form fields, in order
    std::string linked;              // the extension of the link on the clipboard
    int gif_width;                   // 0: no GIF
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.format << (c.stop_with_shortcut ? " stopped with the shortcut" : " stopped with the button");
}

class Recording : public testing::TestWithParam<Case> {};

TEST_P(Recording, EndsWithTheFormatsFilesOnTheServerAndTheLinkOnTheClipboard) {
    const Case& c = GetParam();
    Sandbox sandbox;
    // An upload that takes a while, as it does over a network: a short recording
    // sent to a local server is done before the progress window is on the screen.
    FakeServer server(sandbox, {"--fault", "upload=delay:1500"});
    ASSERT_TRUE(server.started()) << server.log();
    const std::string api_key = sign_in(sandbox, server, {{"output_format", c.format}});
    PaintedWindow painted(100, 150, 400, 300, kColours);
    ASSERT_TRUE(painted.wait_drawn());
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    key("ctrl+shift+g");
    ASSERT_TRUE(wait_until([] {
        Image image = grab(120, 170, 1, 1);
        return window_visible("Capture Overlay") && !image.rgb.empty() && !near(image.at(0, 0), kColours[0], 8);
    })) << "the overlay did not come up";
    // 301 x 201 page pixels: the recording keeps an even size, 300 x 200.
    drag(150, 200, 451, 401);
    const auto released = std::chrono::steady_clock::now();
    sh("xdotool mousemove 1000 900");

    ASSERT_TRUE(wait_until([] { return window_visible("Recording"); })) << "no recording window";
    auto notice = wait_for_notification("Recording", 20s);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->body, "Press Ctrl+Shift+G to stop");
    ASSERT_EQ(program.ffmpeg_children().size(), 1u);
    std::this_thread::sleep_for(2s);  // the length of the recording

    // The border round the region lets the pointer through: the desktop stays usable.
    click(120, 430);
    EXPECT_TRUE(painted.wait_clicked()) << "a click during the recording did not reach the window below";

    std::optional<std::pair<int, int>> button;
    if (!c.stop_with_shortcut) {
        ASSERT_TRUE(wait_until([&] { return (button = stop_button()).has_value(); }, 20s))
            << "no stop button in the recording window";
    }

    // The progress window is watched from the stop until the link arrives.
    std::atomic<bool> done = false, progress_seen = false;
    std::thread watcher([&] {
        while (!done) {
            // One search, not window_visible's three commands: the window may be up only briefly.
            if (!desktop::find_windows("--onlyvisible --name '^Uploading\\.\\.\\.$'").empty()) progress_seen = true;
            std::this_thread::sleep_for(20ms);
        }
    });
    if (button) {
        // Pointed at first: once the button wears its hover colour, the page is taking
        // the pointer. The sample lies beside the icon, inside the button.
        const int sx = button->first + 6, sy = button->second;
        const Image idle = grab(sx, sy, 1, 1);
        sh("xdotool mousemove --sync " + std::to_string(button->first) + " " + std::to_string(button->second));
        EXPECT_TRUE(wait_until(
            [&] {
                const Image now = grab(sx, sy, 1, 1);
                if (idle.rgb.empty() || now.rgb.empty()) return false;
                for (int c = 0; c < 3; ++c)
                    if (std::abs(now.rgb[c] - idle.rgb[c]) > 8) return true;
                return false;
            },
            10s))
            << "the stop button did not answer the pointer";
        sh("xdotool click 1");
        sh("xdotool mousemove 1000 900");
    } else {
        key("ctrl+shift+g");
    }
    const bool linked = wait_until([&] { return clipboard().starts_with(server.url() + "/f/"); }, 90s);
    // No recording can be longer than the time from the release to the link.
    const double longest = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
    EXPECT_TRUE(wait_until([] { return !window_visible("Uploading..."); }, 20s)) << "the progress window stayed";
    done = true;
    watcher.join();
    ASSERT_TRUE(linked) << "clipboard: " << clipboard();
    EXPECT_TRUE(progress_seen) << "the progress window never appeared";
    EXPECT_FALSE(window_visible("Recording"));
    EXPECT_FALSE(window_visible("Region Border"));

    const std::string link = clipboard();
    EXPECT_TRUE(link.ends_with("." + c.linked)) << link;
    auto uploaded = wait_for_notification("Capture uploaded!");
    ASSERT_TRUE(uploaded.has_value());
    EXPECT_EQ(uploaded->body, "Link copied: " + link);

    // One upload with the format's parts.
    json uploads = json::array();
    for (auto& r : server.requests())
        if (r["target"] == "/api/upload") uploads.push_back(r);
    ASSERT_EQ(uploads.size(), 1u) << server.requests().dump(1);
    std::vector<std::string> parts;
    for (auto& p : uploads[0]["parts"]) parts.push_back(p["name"]);
    EXPECT_EQ(parts, c.parts);

    // The stored files play: the MP4 is H.264 of the region, at least the two seconds
    // recorded, its first frame the painted colours; the GIF is scaled to the
    // format's width.
    json listed = server.uploads(api_key);
    ASSERT_EQ(listed["uploads"].size(), 1u) << listed.dump(1);
    const json& entry = listed["uploads"][0];
    EXPECT_FALSE(entry["thumb_url"].is_null());
    std::string mp4_url, gif_url;
    if (entry["file_type"] == "mp4") mp4_url = entry["url"];
    if (c.gif_width) gif_url = c.format == "gif" ? entry["url"].get<std::string>() : link;
    if (!mp4_url.empty()) {
        const auto file = sandbox.root() / "stored.mp4";
        std::ofstream(file, std::ios::binary) << server.file(mp4_url);
        auto media = probe(file);
        ASSERT_TRUE(media.has_value());
        EXPECT_EQ(media->codec, "h264");
        EXPECT_EQ(media->width, 300);
        EXPECT_EQ(media->height, 200);
        EXPECT_GT(media->duration, 1.5);
        EXPECT_LT(media->duration, longest);
        Image frame = decode(file);
        ASSERT_FALSE(frame.rgb.empty());
        EXPECT_TRUE(near(frame.at(75, 50), kColours[0], 24));
        EXPECT_TRUE(near(frame.at(225, 50), kColours[1], 24));
        EXPECT_TRUE(near(frame.at(75, 150), kColours[2], 24));
        EXPECT_TRUE(near(frame.at(225, 150), kColours[3], 24));
    }
    if (!gif_url.empty()) {
        const auto file = sandbox.root() / "stored.gif";
        std::ofstream(file, std::ios::binary) << server.file(gif_url);
        auto media = probe(file);
        ASSERT_TRUE(media.has_value());
        EXPECT_EQ(media->codec, "gif");
        EXPECT_EQ(media->width, c.gif_width);
        EXPECT_NEAR(media->height, c.gif_width * 2 / 3, 1);
    }

    // Nothing is left: no capture file, no FFmpeg.
    EXPECT_TRUE(wait_until([&] { return sandbox.capture_files().empty(); }, 10s));
    EXPECT_TRUE(wait_until([&] { return program.ffmpeg_children().empty(); }, 10s));
    EXPECT_TRUE(program.running());
}

INSTANTIATE_TEST_SUITE_P(Formats, Recording,
                         testing::Values(Case{"mp4", false, {"mp4", "thumb"}, "mp4", 0},
                                         Case{"gif", false, {"gif", "thumb"}, "gif", 960},
                                         Case{"both", false, {"mp4", "gif", "thumb"}, "gif", 640},
                                         Case{"both", true, {"mp4", "gif", "thumb"}, "gif", 640}),
                         [](const auto& info) {
                             return info.param.format + (info.param.stop_with_shortcut ? "_Shortcut" : "_Button");
                         });

}  // namespace
}  // namespace vantrel::e2e
