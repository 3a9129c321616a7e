// The tray icon and its menu open the overlay; the Uploads tab lists what the
// server holds, copies a link, and deletes an upload after the user confirms.

#include <gtest/gtest.h>

#include <sstream>

#include "desktop_tools.hpp"
#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

bool tray_menu_shown() { return desktop::popup_menu_shown("vantrel"); }

TEST(Tray, TheMenusCaptureAndALeftClickOnTheIconOpenTheOverlay) {
    Sandbox sandbox;
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());
    auto icon = tray_icon();
    ASSERT_TRUE(icon.has_value());

    click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
    ASSERT_TRUE(wait_until(tray_menu_shown, 10s)) << "no tray menu";
    EXPECT_FALSE(window_visible("Capture Overlay")) << "a right click opened the overlay";
    key("Down Return");  // the first item, "Capture"
    EXPECT_TRUE(wait_until(overlay_shown)) << "the menu's Capture did not open the overlay";
    key("Escape");
    ASSERT_TRUE(wait_until([] { return !window_visible("Capture Overlay"); }, 10s));

    // A left click opens the overlay and, as the right button does, pops the menu up;
    // the menu takes the first Escape, the overlay's shortcut the second.
    click(icon->x + icon->width / 2, icon->y + icon->height / 2, 1);
    ASSERT_TRUE(wait_until(overlay_shown)) << "a left click on the icon did not open the overlay";
    ASSERT_TRUE(wait_until(tray_menu_shown, 10s)) << "no tray menu";
    key("Escape");
    ASSERT_TRUE(wait_until([] { return !tray_menu_shown(); }, 10s)) << "the menu stayed";
    EXPECT_TRUE(overlay_shown());
    key("Escape");
    EXPECT_TRUE(wait_until([] { return !window_visible("Capture Overlay"); }, 10s));
    EXPECT_TRUE(program.running());
}

// The main window's places, from its style: offsets inside its client area.
struct Main {
    Geometry window;
    void click_at(int x, int y, int button = 1) const { click(window.x + x, window.y + y, button); }
    // The text of the line at (x, y), selected with a triple click and copied.
    std::string text_at(int x, int y) const { return e2e::text_at(window.x + x, window.y + y); }
    // The width of the storage bar's blue fill.
    int quota_fill() const {
        Image row = grab(window.x, window.y + 185, window.width, 1);
        int width = 0;
        for (int x = 0; x < row.width; ++x) width += near(row.at(x, 0), 0x4f8cff, 40);
        return width;
    }
};

TEST(Uploads, TheTabListsTheUploadsAndADeletionRemovesOneOnTheServerAndFromTheQuota) {
    Sandbox sandbox;
    FakeServer server(sandbox, {"--limit", "500000"});
    ASSERT_TRUE(server.started());
    const std::string api_key = server.add_account("ada@example.org", "secret-1");
    // Two earlier uploads: a 150000-byte video, then a 100000-byte GIF.
    auto upload = [&](const std::string& field, const std::string& name, size_t size, const std::string& type) {
        const std::string boundary = "e2e-boundary";
        std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                           "\"; filename=\"" + name + "\"\r\nContent-Type: " + type + "\r\n\r\n" +
                           std::string(size, 'x') + "\r\n--" + boundary + "--\r\n";
        return http("POST", server.url() + "/api/upload", body,
                    {"X-API-Key: " + api_key, "Content-Type: multipart/form-data; boundary=" + boundary});
    };
    ASSERT_EQ(upload("mp4", "first.mp4", 150000, "video/mp4").status, 200);
    ASSERT_EQ(upload("gif", "second.gif", 100000, "image/gif").status, 200);
    sandbox.write_settings({{"server_url", server.url()}, {"api_key", api_key}});

    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());
    Main main{*visible_window("Vantrel")};
    main.click_at(343, 107);  // the "Uploads" tab

    // The server's order, newest first: the GIF, then the video, each with its size.
    ASSERT_TRUE(wait_until([&] { return main.text_at(240, 354).starts_with("146.5 KB"); }, 20s))
        << main.text_at(240, 354);
    EXPECT_EQ(main.text_at(148, 235), "GIF");
    EXPECT_TRUE(main.text_at(240, 270).starts_with("97.7 KB · ")) << main.text_at(240, 270);
    EXPECT_EQ(main.text_at(148, 319), "MP4");
    EXPECT_EQ(main.text_at(380, 165), "244.1 KB / 488.3 KB");
    const int half = main.quota_fill();
    EXPECT_GT(half, 150);

    // The copy button puts the row's page link on the clipboard.
    main.click_at(392, 336);
    EXPECT_TRUE(wait_until([&] { return clipboard() == server.url() + "/v/00000001"; }, 5s)) << clipboard();

    // Delete the video, confirming the dialog.
    main.click_at(425, 336);
    std::optional<std::string> dialog;
    ASSERT_TRUE(wait_until([&] { return (dialog = dialog_over("Vantrel")).has_value(); }, 10s))
        << "no confirmation dialog";
    ASSERT_TRUE(key_in(*dialog, "Return"));
    ASSERT_TRUE(wait_until([&] { return server.uploads(api_key)["uploads"].size() == 1; }, 20s));
    EXPECT_EQ(server.uploads(api_key)["uploads"][0]["id"], "00000002");
    EXPECT_TRUE(wait_until([&] { return main.text_at(380, 165) == "97.7 KB / 488.3 KB"; }, 10s))
        << main.text_at(380, 165);
    // 250000 of 500000 bytes became 100000: the fill shrinks from 50 % to 20 % of the track.
    EXPECT_TRUE(wait_until([&] { return std::abs(main.quota_fill() - half * 2 / 5) <= 3; }, 10s))
        << half << " -> " << main.quota_fill();
    EXPECT_TRUE(main.text_at(240, 270).starts_with("97.7 KB · "));
}

}  // namespace
}  // namespace vantrel::e2e
