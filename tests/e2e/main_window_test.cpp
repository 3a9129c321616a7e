// What the main window shows the user: a screenshot listed as the picture it is,
// answers in view where the user looks, and dialogs that carry the program's name.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "desktop_tools.hpp"
#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

constexpr uint32_t kDanger = 0xe5484d;
constexpr uint32_t kAccent = 0x4f8cff;

// The main window's places, from its style: offsets inside its client area.
struct Main {
    Geometry window;
    void click_at(int x, int y, int button = 1) const { click(window.x + x, window.y + y, button); }
    std::string text_at(int x, int y) const { return e2e::text_at(window.x + x, window.y + y); }
    bool shows(int x, int y, uint32_t rgb, int tolerance = 40) const {
        Image pixel = grab(window.x + x, window.y + y, 1, 1);
        return !pixel.rgb.empty() && near(pixel.at(0, 0), rgb, tolerance);
    }
    // The Uploads tab's button is the marked one.
    bool uploads_tab_active() const { return shows(318, 100, kAccent, 24); }
    bool settings_tab_active() const { return shows(100, 100, kAccent, 24); }
    // Each tab's button is clicked again until the page has taken the click.
    void open_uploads_tab() const {
        wait_until(
            [&] {
                click_at(343, 107);
                return wait_until([&] { return uploads_tab_active(); }, 2s);
            },
            30s);
    }
    void open_settings_tab() const {
        wait_until(
            [&] {
                click_at(137, 107);
                return wait_until([&] { return settings_tab_active(); }, 2s);
            },
            30s);
    }
};

// The row of the window that has the most pixels of the colour, when some row has
// enough of them to be a line of text in it.
std::optional<int> line_of_colour(const Main& main, uint32_t rgb) {
    Image image = grab(main.window.x, main.window.y, main.window.width, main.window.height);
    int best = 0, best_y = 0;
    for (int y = 0; y < image.height; ++y) {
        int count = 0;
        for (int x = 0; x < image.width; ++x) count += near(image.at(x, y), rgb, 30);
        if (count > best) best = count, best_y = y;
    }
    if (best < 12) return std::nullopt;
    return best_y;
}

// Waits until a line of the status colour is inside the window and reads it.
std::string status_in_view(const Main& main, uint32_t rgb) {
    std::optional<int> y;
    if (!wait_until([&] { return (y = line_of_colour(main, rgb)).has_value(); }, 30s)) return "";
    return main.text_at(main.window.width / 2, *y);
}

void pick_check_for_updates() {
    auto icon = tray_icon();
    ASSERT_TRUE(icon.has_value());
    click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
    ASSERT_TRUE(wait_until([] { return desktop::popup_menu_shown("vantrel"); }, 10s)) << "no tray menu";
    key("Down Down Down Return");  // "Capture", "Settings", "Check for Updates"
}

void scroll_to_top(const Main& main) {
    sh("xdotool mousemove --sync " + std::to_string(main.window.x + 240) + " " + std::to_string(main.window.y + 400) +
       " click --repeat 15 --delay 20 4");
}

// Posts one upload to the server as the program does, the main file as the "mp4" part.
long upload(const FakeServer& server, const std::string& api_key, const std::string& filename,
            const std::string& bytes) {
    const std::string boundary = "e2e-boundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"mp4\"; filename=\"" + filename +
                       "\"\r\nContent-Type: video/mp4\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
    return http("POST", server.url() + "/api/upload", body,
                {"X-API-Key: " + api_key, "Content-Type: multipart/form-data; boundary=" + boundary})
        .status;
}

// How many thumbnails in the window's thumbnail column show the colour: runs of
// it at least half a thumbnail high.
int thumbnails_showing(const Main& main, uint32_t rgb) {
    Image column = grab(main.window.x + 81, main.window.y, 1, main.window.height);
    int found = 0, run = 0;
    for (int y = 0; y < column.height; ++y) {
        run = near(column.at(0, y), rgb, 40) ? run + 1 : 0;
        found += run == 27;
    }
    return found;
}

// Pixels of the rectangle that stand out from its top-left one, the background of
// the control there: the strokes of a picture drawn on it.
int marks_in(const Main& main, int x, int y, int width, int height) {
    Image image = grab(main.window.x + x, main.window.y + y, width, height);
    if (image.rgb.empty()) return 0;
    int marks = 0;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) marks += std::abs(image.at(column, row)[0] - image.rgb[0]) > 12;
    return marks;
}

constexpr uint32_t kQuadrants[4] = {0xd02020, 0x20b040, 0x2040d0, 0xe0c020};

TEST(Uploads, AScreenshotIsListedAsThePictureItIs) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string api_key = sign_in(sandbox, server);
    PaintedWindow painted(100, 150, 400, 300, kQuadrants);
    ASSERT_TRUE(painted.wait_drawn());
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    // A screenshot of the red quadrant, taken with the shortcut.
    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until(overlay_shown)) << "the overlay did not come up";
    drag(120, 170, 280, 280);
    sh("xdotool mousemove 1000 900");
    ASSERT_TRUE(wait_until([&] { return clipboard().starts_with(server.url() + "/f/"); }, 60s))
        << "clipboard: " << clipboard();
    const std::string link = clipboard();
    ASSERT_EQ(server.uploads(api_key)["uploads"][0]["file_type"], "png");

    // The main window again, from the tray's "Settings", on its Uploads tab.
    auto icon = tray_icon();
    ASSERT_TRUE(icon.has_value());
    click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
    ASSERT_TRUE(wait_until([] { return desktop::popup_menu_shown("vantrel"); }, 10s)) << "no tray menu";
    key("Down Down Return");
    ASSERT_TRUE(wait_until([] { return window_visible("Vantrel"); }, 20s));
    const Main main{*visible_window("Vantrel")};
    main.open_uploads_tab();

    // The row shows the screenshot itself, labelled with its type.
    EXPECT_TRUE(wait_until([&] { return main.shows(81, 252, kQuadrants[0]); }, 20s))
        << "the thumbnail does not show the screenshot";
    EXPECT_EQ(main.text_at(148, 235), "PNG");
    // The engine fetched it for a picture, never for a video element.
    std::vector<std::string> fetched_for;
    for (auto& r : server.requests()) {
        if (!r["target"].get<std::string>().ends_with(".png")) continue;
        std::string destination = "none";
        for (auto& h : r["headers"])
            if (h[0] == "Sec-Fetch-Dest") destination = h[1];
        fetched_for.push_back(destination);
    }
    EXPECT_FALSE(fetched_for.empty());
    EXPECT_TRUE(std::ranges::all_of(fetched_for, [](const std::string& d) { return d == "image"; }))
        << "fetched for: " << ::testing::PrintToString(fetched_for);

    // A long list: the rows scrolled into view show their pictures too.
    const std::string png = server.file(link);
    for (int i = 0; i < 299; ++i) ASSERT_EQ(upload(server, api_key, "shot.png", png), 200);
    main.open_uploads_tab();  // every opening of the tab loads the list again
    // The storage text of the new list: 300 copies, in kilobytes with one decimal.
    char used[32];
    std::snprintf(used, sizeof used, "%.1f KB / ", 300.0 * double(png.size()) / 1024);
    ASSERT_TRUE(wait_until([&] { return main.text_at(380, 165).starts_with(used); }, 30s))
        << main.text_at(380, 165) << " for " << used;
    sh("xdotool mousemove --sync " + std::to_string(main.window.x + 240) + " " + std::to_string(main.window.y + 400) +
       " click --repeat 150 --delay 10 5");
    ASSERT_TRUE(wait_until([&] { return !main.uploads_tab_active(); }, 10s)) << "the list did not scroll";
    int shown = 0;
    EXPECT_TRUE(wait_until([&] { return (shown = thumbnails_showing(main, kQuadrants[0])) >= 6; }, 10s))
        << shown << " thumbnails show their picture";
}

TEST(StatusLine, TheAnswersToCheckForUpdatesAndToARefusedShortcutShowInViewLongEnoughToRead) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server);
    // No update server can be reached: on the test desktop https goes to a proxy that refuses.
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());
    const Main main{*visible_window("Vantrel")};

    // On the Uploads tab: the answer brings its tab and line into view.
    main.open_uploads_tab();
    ASSERT_TRUE(main.uploads_tab_active());
    pick_check_for_updates();
    ASSERT_TRUE(wait_until([&] { return line_of_colour(main, kDanger).has_value(); }, 30s)) << "no answer in view";
    const auto seen = std::chrono::steady_clock::now();
    std::string shown = status_in_view(main, kDanger);
    EXPECT_TRUE(shown.starts_with("Couldn't check for updates: cannot download https://")) << "shown: " << shown;
    // A long answer stays beyond 3 s.
    std::this_thread::sleep_until(seen + 3500ms);
    EXPECT_TRUE(line_of_colour(main, kDanger).has_value()) << "the answer was gone 3.5 s after it showed";

    // On the Settings tab, scrolled to the top, where the line is below the fold.
    ASSERT_TRUE(wait_until([&] { return !line_of_colour(main, kDanger); }, 20s)) << "the answer stayed";
    scroll_to_top(main);
    main.open_settings_tab();
    ASSERT_TRUE(main.settings_tab_active()) << "not back at the top of the Settings tab";
    pick_check_for_updates();
    shown = status_in_view(main, kDanger);
    EXPECT_TRUE(shown.starts_with("Couldn't check for updates: ")) << "shown: " << shown;

    // A key that cannot be a shortcut alone: the reason shows in view.
    ASSERT_TRUE(wait_until([&] { return !line_of_colour(main, kDanger); }, 20s)) << "the answer stayed";
    scroll_to_top(main);
    main.open_settings_tab();
    ASSERT_TRUE(main.settings_tab_active()) << "not back at the top of the Settings tab";
    // The screenshot shortcut's "Record", then the key; again until the recorder took
    // the click: before it listens, the key does nothing.
    wait_until(
        [&] {
            main.click_at(402, 292);
            key("a");
            return wait_until([&] { return line_of_colour(main, kDanger).has_value(); }, 2s);
        },
        30s);
    shown = status_in_view(main, kDanger);
    EXPECT_EQ(shown, "\"A\" needs a modifier key (e.g. Ctrl+Shift+G). Only F-keys and media keys work alone");
    EXPECT_TRUE(program.running());
}

TEST(StatusLine, SignedOutTheAnswerToCheckForUpdatesShowsOnTheSignInViewLongEnoughToRead) {
    Sandbox sandbox;
    sandbox.write_settings({{"api_key", ""}});
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());
    const Main main{*visible_window("Vantrel")};
    // The silent check at start-up fails too, and shows nothing.
    ASSERT_FALSE(line_of_colour(main, kDanger).has_value()) << "a message before anything was asked";

    pick_check_for_updates();
    ASSERT_TRUE(wait_until([&] { return line_of_colour(main, kDanger).has_value(); }, 30s)) << "no answer in view";
    const auto seen = std::chrono::steady_clock::now();
    // In the sign-in view's own message line, above the e-mail field.
    const std::string shown = main.text_at(240, 285);
    EXPECT_TRUE(shown.starts_with("Couldn't check for updates: cannot download https://")) << "shown: " << shown;
    EXPECT_FALSE(main.settings_tab_active()) << "the application view opened";
    std::this_thread::sleep_until(seen + 3500ms);
    EXPECT_TRUE(line_of_colour(main, kDanger).has_value()) << "the answer was gone 3.5 s after it showed";
    EXPECT_TRUE(program.running());
}

TEST(Dialogs, TheDeleteConfirmationAndTheFailedDeletionCarryTheProgramsName) {
    Sandbox sandbox;
    FakeServer server(sandbox, {"--fault", "delete_upload=status:500:{\"error\":\"Storage offline\"}"});
    ASSERT_TRUE(server.started()) << server.log();
    const std::string api_key = sign_in(sandbox, server);
    ASSERT_EQ(upload(server, api_key, "first.mp4", std::string(150000, 'x')), 200);
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());
    const Main main{*visible_window("Vantrel")};
    main.open_uploads_tab();
    ASSERT_TRUE(wait_until([&] { return main.text_at(148, 235) == "MP4"; }, 20s));

    main.click_at(425, 252);  // the row's "Delete"
    std::optional<std::string> confirmation;
    ASSERT_TRUE(wait_until([&] { return (confirmation = dialog_over("Vantrel")).has_value(); }, 10s))
        << "no dialog of the program's own over the main window";
    ASSERT_TRUE(key_in(*confirmation, "Return"));  // OK

    // The server refuses: the failure is told in the program's dialog too.
    std::optional<std::string> alert;
    ASSERT_TRUE(wait_until([&] { return (alert = dialog_over("Vantrel")) && *alert != *confirmation; }, 20s))
        << "no dialog of the program's own for the failure";
    ASSERT_TRUE(key_in(*alert, "Return"));
    ASSERT_TRUE(wait_until([&] { return !dialog_over("Vantrel"); }, 10s)) << "the alert stayed";
    EXPECT_EQ(main.text_at(148, 235), "MP4");
    EXPECT_EQ(server.uploads(api_key)["uploads"].size(), 1u);
    EXPECT_TRUE(program.running());
}

// The style sheet draws the drop-downs' arrows and the empty list's icon as pictures
// of its own, which the page's security policy must let through.
TEST(Style, TheDropDownsShowTheirArrowAndAnEmptyListItsIcon) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server);
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());
    const Main main{*visible_window("Vantrel")};
    // The arrow stands 10 px from the audio list's right edge; the icon is the video
    // camera above "No uploads yet".
    EXPECT_TRUE(wait_until([&] { return marks_in(main, 335, 350, 22, 16) >= 6; }, 10s))
        << "the audio list shows no arrow";
    main.open_uploads_tab();
    EXPECT_TRUE(wait_until([&] { return marks_in(main, 231, 273, 18, 18) >= 20; }, 10s))
        << "the empty list shows no icon";
}

// A signed-in user's window opens on the application view while the audio devices
// are still being listed; the saved device stands in the list until it comes, and
// stays selected in it.
TEST(StartUp, TheApplicationViewDoesNotWaitForTheAudioDevices) {
    Sandbox sandbox;
    PulseServer pulse(sandbox);
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    // A second source, listed after the first.
    ASSERT_EQ(sh("pactl load-module module-null-sink sink_name=vantrel_second >/dev/null && echo ok"), "ok");
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string second = "\xF0\x9F\x94\x8A vantrel_second.monitor";
    sign_in(sandbox, server, {{"audio_device", second}});
    HeldListing listing(sandbox);
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready()) << "the application view did not open";
    ASSERT_TRUE(listing.held()) << "the listing was not asked for";
    ASSERT_FALSE(program.ffmpeg_children().empty()) << "the view opened only once the listing had ended";
    const Main main{*visible_window("Vantrel")};

    // Until the list comes: "No audio" and the saved device, selected.
    const auto held = read_audio_list(main.window);
    ASSERT_TRUE(held.has_value()) << "the audio list did not open";
    EXPECT_TRUE(held->height > 30 && held->height < 60) << "not two entries: " << held->height << " pixels";
    EXPECT_GT(held->selected_at, held->height / 2) << "the saved device is not the selected one";
    // The list comes with both sources, the saved one selected.
    listing.release();
    std::optional<AudioList> list;
    EXPECT_TRUE(wait_until(
        [&] {
            list = read_audio_list(main.window);
            return list && list->height > held->height;
        },
        30s))
        << "the list did not fill";
    // The saved device is listed last, below where the list ended before.
    EXPECT_GT(list ? list->selected_at : -1, held->height) << "the saved device is not the selected one";
    EXPECT_TRUE(main.settings_tab_active());
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace vantrel::e2e
