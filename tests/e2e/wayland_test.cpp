// The program started in a Wayland session, where it runs through Xwayland and
// FFmpeg's x11grab would see only black: the user is told at start that captures
// need an X11 session, and a capture asked for is refused with that reason, never
// grabbed and uploaded.

#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

const std::string kReason =
    "Screenshots and recordings need an X11 session: in this Wayland session they would come out black, so "
    "Vantrel makes none. To capture, log out and choose an X11 session on the login screen, such as "
    "“GNOME on Xorg” under the gear button.";

bool refused() {
    for (const Notification& n : notifications())
        if (n.summary == "Capture not possible") return true;
    return false;
}

TEST(Wayland, CapturesAreRefusedWithTheReasonAndNothingIsUploaded) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string api_key = sign_in(sandbox, server);
    Program program(sandbox, VANTREL_PROGRAM, {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}});
    ASSERT_TRUE(program.wait_ready());

    auto notice = wait_for_notification("No captures in this session");
    ASSERT_TRUE(notice.has_value()) << "nothing said at start";
    EXPECT_EQ(notice->body, kReason);
    for (const Notification& n : notifications()) EXPECT_NE(n.summary, "No system tray") << "this desktop has a tray";

    // Each way a capture is asked for: the two shortcuts and a click on the icon.
    auto icon = tray_icon();
    ASSERT_TRUE(icon.has_value());
    const std::pair<const char*, std::function<void()>> asks[] = {
        {"screenshot shortcut", [] { key("ctrl+shift+s"); }},
        {"recording shortcut", [] { key("ctrl+shift+g"); }},
        {"tray click", [&] { click(icon->x + icon->width / 2, icon->y + icon->height / 2); }},
    };
    for (const auto& [name, ask] : asks) {
        forget_notifications();
        ask();
        auto offered = [] { return window_visible("Capture Overlay"); };
        if (!wait_until([&] { return refused() || offered(); }, 60s)) {
            ADD_FAILURE() << name << ": nothing happened";
            continue;
        }
        if (offered()) {
            // Offered an overlay, a user selects a region: what follows must not be
            // a black capture uploaded as if it were the screen.
            wait_until(overlay_shown, 5s);
            drag(300, 300, 700, 600);
            wait_until([&] { return !server.uploads(api_key)["uploads"].empty() || window_visible("Recording"); },
                       30s);
        }
        key("Escape");
        auto refusal = wait_for_notification("Capture not possible", 1s);
        EXPECT_EQ(refusal.value_or(Notification{}).body, kReason) << name << ": not refused with the reason";
        EXPECT_FALSE(offered()) << name;
        EXPECT_TRUE(server.uploads(api_key)["uploads"].empty()) << name << ": " << server.uploads(api_key).dump(1);
        EXPECT_TRUE(sandbox.capture_files().empty()) << name;
        EXPECT_TRUE(program.ffmpeg_children().empty()) << name << ": FFmpeg runs";
    }
    EXPECT_EQ(program.quit(), 0);
}

}  // namespace
}  // namespace vantrel::e2e
