// The Uploads tab's previews as the program's web engine shows them: real files made
// by FFmpeg, served by the fake server, shown in the rows of the main window, played
// while the pointer rests on them.

#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRed = 0xff0000;     // the video's first half second, where its still is taken
constexpr uint32_t kPoster = 0x2080e0;  // the poster picture
constexpr uint32_t kGif = 0x20c040;     // every frame of the GIF

void make(const std::string& inputs_and_options, const fs::path& out) {
    sh("ffmpeg -nostdin -loglevel error " + inputs_and_options + " '" + out.string() + "'");
}

uint32_t rgb(const Image& image) {
    if (image.rgb.empty()) return 0xffffffff;  // no grab: matches no colour
    const uint8_t* p = image.at(0, 0);
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

bool close_to(uint32_t a, uint32_t b, int tolerance) {
    if (a == 0xffffffff || b == 0xffffffff) return false;
    const uint8_t pixel[3] = {uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    return near(pixel, b, tolerance);
}

// The main window with its rows' thumbnails, from the page's style: the list starts
// under the storage bar, one row every 84 pixels, the thumbnail at the row's left.
struct Main {
    Geometry window;
    int thumb_x() const { return window.x + 81; }
    int thumb_y(int row) const { return window.y + 252 + 84 * row; }
    uint32_t thumb(int row) const { return rgb(grab(thumb_x(), thumb_y(row), 1, 1)); }
    void point_at_thumb(int row) const {
        sh("xdotool mousemove --sync " + std::to_string(thumb_x()) + " " + std::to_string(thumb_y(row)));
    }
    // Below the list, over nothing that reacts to the pointer.
    void point_away() const {
        sh("xdotool mousemove --sync " + std::to_string(window.x + 240) + " " + std::to_string(window.y + 620));
    }
};

// The thumbnail plays under the pointer: it shows at least two clearly different
// colours other than `still` (the hue of the video turns all the way round in 3 s).
// Two, because on a busy machine the engine decodes only a frame now and then; a
// video that does not play shows one picture, its still or its first frame.
::testing::AssertionResult plays(const Main& main, int row, uint32_t still) {
    std::vector<uint32_t> seen;
    uint32_t last = 0;
    main.point_at_thumb(row);
    wait_until(
        [&] {
            uint32_t now = last = main.thumb(row);
            if (now == 0xffffffff || close_to(now, still, 60)) return false;
            if (std::ranges::none_of(seen, [&](uint32_t c) { return close_to(c, now, 60); })) seen.push_back(now);
            return seen.size() >= 2;
        },
        20s, 100ms);
    if (seen.size() >= 2) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "colours other than the still:" << std::hex;
    for (uint32_t c : seen) failure << " " << c;
    return failure << "; last seen " << last;
}

// The thumbnail comes back to `still` and stays on it for longer than any stretch of
// one colour in the video.
::testing::AssertionResult rests_on(const Main& main, int row, uint32_t still) {
    uint32_t now = 0;
    if (!wait_until([&] { return close_to(now = main.thumb(row), still, 40); }, 10s))
        return ::testing::AssertionFailure() << "it shows " << std::hex << now;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        if (!close_to(now = main.thumb(row), still, 40))
            return ::testing::AssertionFailure() << "it changed to " << std::hex << now;
    }
    return ::testing::AssertionSuccess();
}

TEST(Previews, TheUploadsTabShowsAStillOrThePosterOfEachVideoAndPlaysItUnderThePointer) {
    Sandbox sandbox;
    // A recording with sound and no poster: red for half a second, then its hue turns.
    const fs::path sound_video = sandbox.root() / "with-sound.mp4";
    make("-f lavfi -i \"color=c=red:s=320x216:r=30:d=4,hue=h='if(lt(t,0.5),0,(t-0.5)*120)'\" "
         "-f lavfi -i sine=f=440:d=4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "
         "-movflags +faststart",
         sound_video);
    // A silent recording with a poster, as the program uploads one.
    const fs::path silent_video = sandbox.root() / "silent.mp4";
    make("-f lavfi -i \"color=c=red:s=320x216:r=30:d=4,hue=h='if(lt(t,0.5),0,(t-0.5)*120)'\" "
         "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags +faststart",
         silent_video);
    const fs::path poster = sandbox.root() / "poster.jpg";
    make("-f lavfi -i color=c=0x2080e0:s=320x216 -frames:v 1", poster);
    const fs::path gif = sandbox.root() / "clip.gif";
    make("-f lavfi -i color=c=0x20c040:s=160x108:r=10:d=1", gif);

    // A desktop has a sound server: without one, the engine's search for an audio
    // output now and then fails the video that has sound.
    PulseServer sound(sandbox);
    ASSERT_TRUE(sound.ready()) << sound.log();
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string api_key = server.add_account("ada@example.org", "secret-1");
    // Listed newest first: the GIF in row 0, the video with a poster in row 1, the
    // video without one in row 2.
    ASSERT_EQ(server.upload(api_key, {{"mp4", sound_video}}), 200);
    ASSERT_EQ(server.upload(api_key, {{"mp4", silent_video}, {"thumb", poster}}), 200);
    ASSERT_EQ(server.upload(api_key, {{"gif", gif}}), 200);
    sandbox.write_settings({{"server_url", server.url()}, {"api_key", api_key}});

    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());
    Main main{*visible_window("Vantrel")};
    click(main.window.x + 343, main.window.y + 107);  // the "Uploads" tab
    main.point_away();

    EXPECT_TRUE(wait_until([&] { return close_to(main.thumb(0), kGif, 40); }, 20s))
        << "GIF row shows " << std::hex << main.thumb(0);
    EXPECT_TRUE(wait_until([&] { return close_to(main.thumb(1), kPoster, 40); }, 20s))
        << "poster row shows " << std::hex << main.thumb(1);
    // The frame at 0.15 s serves as the still of the video without a poster.
    ASSERT_TRUE(wait_until([&] { return close_to(main.thumb(2), kRed, 40); }, 20s))
        << "the video without a poster shows " << std::hex << main.thumb(2) << "\n"
        << server.log();

    EXPECT_TRUE(plays(main, 2, kRed)) << "the video did not play under the pointer";
    main.point_away();
    EXPECT_TRUE(rests_on(main, 2, kRed)) << "the video went on after the pointer left";

    EXPECT_TRUE(plays(main, 1, kPoster)) << "the video behind the poster did not play under the pointer";
    main.point_away();
    EXPECT_TRUE(rests_on(main, 1, kPoster)) << "the poster did not come back when the pointer left";

    // Each video plays again from its start when the pointer comes back: a rewind that
    // lands as the engine starts to play stalled its player on a busy machine.
    for (const auto& [row, still] : {std::pair{2, kRed}, std::pair{1, kPoster}}) {
        EXPECT_TRUE(plays(main, row, still)) << "row " << row << " did not play when the pointer came back";
        main.point_away();
        EXPECT_TRUE(rests_on(main, row, still)) << "row " << row << " went on after the pointer left again";
    }

    // The files were fetched in byte ranges, as media players ask for them.
    bool ranged = false;
    for (auto& r : server.requests())
        for (auto& h : r["headers"]) ranged |= r["target"].get<std::string>().ends_with(".mp4") && h[0] == "Range";
    EXPECT_TRUE(ranged);
}

// Whether each of the colours shows in the thumbnails' column over the lower part of
// the window, from 380 pixels below its top: at the top of the long list, only
// screenshots and one video are there; at its end, one row of each kind.
bool lower_rows_show(const Main& main, std::initializer_list<uint32_t> colours) {
    const Image column = grab(main.thumb_x(), main.window.y + 380, 1, main.window.height - 380);
    for (uint32_t colour : colours) {
        bool found = false;
        for (int y = 0; y < column.height && !found; ++y) found = near(column.at(0, y), colour, 40);
        if (!found) return false;
    }
    return true;
}

TEST(Previews, AListOfThousandsOfUploadsShowsThePreviewsInViewWithoutTheMemoryOfAllOfThem) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string api_key = server.add_account("ada@example.org", "secret-1");
    ASSERT_TRUE(add_long_list(sandbox, server, api_key, 7500)) << server.log();
    sandbox.write_settings({{"server_url", server.url()}, {"api_key", api_key}});

    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());
    Main main{*visible_window("Vantrel")};
    main.point_away();
    const long before = program.web_process_pss();
    ASSERT_GT(before, 0);
    click(main.window.x + 343, main.window.y + 107);  // the "Uploads" tab

    // The first rows: the screenshot, the poster, the still of the video.
    int row = 0;
    for (uint32_t colour : {LongList::shot, LongList::poster, LongList::video}) {
        EXPECT_TRUE(wait_until([&] { return close_to(main.thumb(row), colour, 40); }, 60s))
            << "row " << row << " shows " << std::hex << main.thumb(row);
        ++row;
    }

    // The rows of 7500 uploads take about 300 MB; a preview made for each of them
    // takes gigabytes within seconds. The memory is watched for a while, since the
    // rows, and previews made with them, come in over some seconds.
    constexpr long bound = 500 * 1024;
    long most = 0;
    wait_until(
        [&] {
            most = std::max(most, program.web_process_pss() - before);
            return most > bound;
        },
        15s, 250ms);
    // Fatal: past the bound, the test ends before the memory takes the machine's.
    ASSERT_LE(most, bound) << "the web process grew by " << most / 1024 << " MB from " << before / 1024 << " MB";
    ASSERT_TRUE(program.running());

    // The last rows, the three oldest uploads, get their previews once scrolled to.
    const auto kinds = {LongList::shot, LongList::poster, LongList::video};
    ASSERT_FALSE(lower_rows_show(main, kinds)) << "the end of the list is in view before the scroll";
    // On a busy machine the rows may still be coming in, a frame's worth at a time:
    // End goes to the end of those in, so it is pressed again until the last are.
    EXPECT_TRUE(wait_until(
        [&] {
            key("End");
            return wait_until([&] { return lower_rows_show(main, kinds); }, 2s);
        },
        90s))
        << "the last rows show no previews, or the list did not scroll to its end";
    most = std::max(most, program.web_process_pss() - before);
    EXPECT_LE(most, bound) << "after the scroll, the web process grew by " << most / 1024 << " MB";
}

}  // namespace
}  // namespace vantrel::e2e
