// Services of the desktop that are there but do not answer (stopped, busy, hung)
// must not hold the program: the link is pasted, and the shortcuts work.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop_tools.hpp"
#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

using desktop::notification_service;
using desktop::Stopped;

// Takes a screenshot of a 300 x 200 rectangle.
void screenshot() {
    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until(overlay_shown)) << "the overlay did not come up";
    drag(150, 200, 450, 400);
    sh("xdotool mousemove 1000 900");
}

size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

TEST(StalledServices, ANotificationServiceThatDoesNotAnswerHoldsNeitherTheClipboardNorTheShortcuts) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server);
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready()) << program.stderr_text();

    {
        Stopped service(notification_service());
        ASSERT_TRUE(service.stopped()) << "the notification service could not be stopped";
        const auto started = std::chrono::steady_clock::now();
        screenshot();

        // Pasting asks the program for the text: every ask is answered at once, from
        // before the link is there until it is.
        std::string pasted;
        bool answered = true;
        wait_until(
            [&] {
                auto paste = desktop::execute("timeout 2 xclip -o -selection clipboard");
                answered = paste.status != 124;
                if (paste.status == 0) pasted = paste.out;
                return !answered || pasted.starts_with(server.url() + "/f/");
            },
            60s);
        EXPECT_TRUE(answered) << "pasting waited more than 2 s";
        EXPECT_TRUE(pasted.starts_with(server.url() + "/f/")) << "pasted: " << pasted;

        // The next shortcut opens the overlay at once.
        key("ctrl+shift+s");
        EXPECT_TRUE(wait_until(overlay_shown, 3s)) << "the shortcut did not open the overlay";
        key("Escape");
        EXPECT_TRUE(wait_until([] { return !window_visible("Capture Overlay"); }, 10s));

        // The notification that could not be shown is given up after a bounded wait,
        // with one line.
        EXPECT_TRUE(wait_until(
            [&] { return program.stderr_text().find("[shell] notification not shown: ") != std::string::npos; }, 20s));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 25s) << "the notification was waited for too long";
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(count(program.stderr_text(), "[shell] notification not shown: "), 1u) << program.stderr_text();
    }

    // Once the service answers again, the next notification is shown.
    clear_clipboard();
    screenshot();
    std::string link;
    ASSERT_TRUE(wait_until([&] { return (link = clipboard()).starts_with(server.url() + "/f/"); }, 60s));
    EXPECT_TRUE(wait_until(
        [&] {
            for (auto& n : notifications())
                if (n.summary == "Screenshot uploaded!" && n.body == "Link copied: " + link) return true;
            return false;
        },
        20s))
        << "no notification for " << link;
    EXPECT_TRUE(program.running());
}

TEST(StalledServices, ASoundServerThatDoesNotAnswerHoldsNeitherTheSettingsNorTheShortcuts) {
    Sandbox sandbox;
    PulseServer pulse(sandbox);
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started()) << server.log();
    sign_in(sandbox, server);
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready()) << program.stderr_text();
    const Geometry main = *visible_window("Vantrel");

    {
        Stopped sound(pulse.pid());
        ASSERT_TRUE(sound.stopped()) << "the sound server could not be stopped";
        // The settings' "Refresh" beside the audio devices asks FFmpeg for them, and
        // FFmpeg waits for the sound server.
        click(main.x + 399, main.y + 358);
        ASSERT_TRUE(wait_until([&] { return !program.ffmpeg_children().empty(); }, 10s)) << "no device listing ran";

        key("ctrl+shift+s");
        EXPECT_TRUE(wait_until(overlay_shown, 3s)) << "the shortcut did not open the overlay";
        EXPECT_FALSE(program.ffmpeg_children().empty()) << "the listing ended before the shortcut was tried";
        key("Escape");
        EXPECT_TRUE(wait_until([] { return !window_visible("Capture Overlay"); }, 10s));
    }
    EXPECT_TRUE(wait_until([&] { return program.ffmpeg_children().empty(); }, 20s));
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace vantrel::e2e
