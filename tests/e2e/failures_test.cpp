// What a user meets when things do not go to plan: no server configured, a server
// that is down, and a capture cancelled before it begins.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

namespace fs = std::filesystem;

// Takes a screenshot of a 300 x 200 rectangle; the overlay must come up first.
void screenshot() {
    key("ctrl+shift+s");
    // A failed ASSERT returns only from this helper; the calling test goes on with its next line.
    ASSERT_TRUE(wait_until(overlay_shown)) << "the overlay did not come up";
    // 450 - 150 by 400 - 200 gives the 300 x 200 pixels that the tests check in the decoded image.
    drag(150, 200, 450, 400);
    sh("xdotool mousemove 1000 900");
}

// Records about a second of a 300 x 200 rectangle and stops with the shortcut.
void record(Program& program) {
    key("ctrl+shift+g");
    ASSERT_TRUE(wait_until(overlay_shown)) << "the overlay did not come up";
    drag(150, 200, 450, 400);
    sh("xdotool mousemove 1000 900");
    ASSERT_TRUE(wait_until([] { return window_visible("Recording"); })) << "no recording window";
    std::this_thread::sleep_for(1s);
    key("ctrl+shift+g");
    // Any "Done" line already in the text ends this wait at once, so a second recording in the
    // same Program would not be waited for. Each test here records once per Program.
    ASSERT_TRUE(wait_until([&] { return program.stderr_text().find("[finish_capture] Done") != std::string::npos; }, 60s))
        << "the recording did not finish";
}

std::vector<std::string> names(const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.filename().string());
    // Sorting by name gives the callers fixed indexes: "morva-capture-" comes before
    // "vantrel-shot-", and of two names with the same stem ".gif" comes before ".mp4".
    std::ranges::sort(out);
    return out;
}

TEST(Failures, WithoutAServerTheCapturesStayInTheTemporaryFolderAndNothingIsSent) {
    Sandbox sandbox;
    // The server runs even though the program has no key for it, so that its record of requests
    // can show that none arrived.
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started());
    // A server address but no key, as after a sign-out.
    sandbox.write_settings({{"server_url", server.url()}, {"api_key", ""}, {"output_format", "both"}});
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    screenshot();
    ASSERT_TRUE(wait_until([&] { return sandbox.capture_files().size() == 1; }, 20s));
    auto files = names(sandbox.capture_files());
    EXPECT_TRUE(files[0].starts_with("vantrel-shot-") && files[0].ends_with(".png")) << files[0];
    Image image = decode(sandbox.capture_files()[0]);
    EXPECT_EQ(image.width, 300);
    EXPECT_EQ(image.height, 200);
    EXPECT_TRUE(wait_until([] { return !window_visible("Uploading..."); }, 10s));

    record(program);
    files = names(sandbox.capture_files());
    ASSERT_EQ(files.size(), 3u);  // the screenshot, the recording's MP4 and its GIF
    EXPECT_TRUE(files[0].starts_with("morva-capture-") && files[0].ends_with(".gif")) << files[0];
    EXPECT_TRUE(files[1].starts_with("morva-capture-") && files[1].ends_with(".mp4")) << files[1];
    // Cutting the four characters of ".gif" and ".mp4" leaves the stems, which must match: both
    // files come from one recording.
    EXPECT_EQ(files[0].substr(0, files[0].size() - 4), files[1].substr(0, files[1].size() - 4));
    EXPECT_NE(program.stderr_text().find("[finish_capture] No server configured, skipping upload"), std::string::npos);
    EXPECT_TRUE(wait_until([] { return !window_visible("Uploading..."); }, 10s));

    EXPECT_TRUE(server.requests().empty()) << server.requests().dump(1);
    EXPECT_EQ(clipboard(), "");
    // Only the recording's notice; the kept files are not announced.
    std::vector<std::string> summaries;
    for (auto& n : notifications()) summaries.push_back(n.summary);
    // Comparing the whole list also fails on an extra notification, such as one for the
    // screenshot, and on a repeated one.
    EXPECT_EQ(summaries, std::vector<std::string>{"Recording"});
    EXPECT_TRUE(program.ffmpeg_children().empty());
}

TEST(Failures, AServerThatIsDownIsReportedWithThePathOfTheKeptFile) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started());
    sign_in(sandbox, server, {{"output_format", "mp4"}});
    // Stopped only after sign_in(), which needs a live server to create the account. The program
    // then starts with a valid-looking address and key, but nobody answers there.
    server.stop();
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    screenshot();
    auto shot_failed = wait_for_notification("Upload failed");
    ASSERT_TRUE(shot_failed.has_value());
    auto line = shot_failed->body.find("\nScreenshot kept at ");
    ASSERT_NE(line, std::string::npos) << shot_failed->body;
    // At position 0 the body would begin with the line break, with no error text ahead of it.
    EXPECT_GT(line, 0u) << "no error text before the path";
    // 20 is the length of "\nScreenshot kept at ", line break included; the rest of the body is
    // taken as the path.
    const fs::path shot = shot_failed->body.substr(line + 20);
    EXPECT_EQ(shot.parent_path(), sandbox.capture_dir());
    EXPECT_TRUE(fs::is_regular_file(shot)) << shot;

    // Both failures carry the summary "Upload failed"; without this the wait below could return
    // the screenshot's notification again.
    forget_notifications();
    record(program);
    auto recording_failed = wait_for_notification("Upload failed");
    ASSERT_TRUE(recording_failed.has_value());
    ASSERT_TRUE(recording_failed->body.starts_with("Error: ")) << recording_failed->body;
    line = recording_failed->body.find("\nRecording kept at ");
    ASSERT_NE(line, std::string::npos) << recording_failed->body;
    // 19 characters here, as "Recording" is one letter shorter than "Screenshot".
    const fs::path kept = recording_failed->body.substr(line + 19);
    EXPECT_EQ(kept.parent_path(), sandbox.capture_dir());
    EXPECT_EQ(kept.extension(), ".mp4");
    auto media = probe(kept);
    ASSERT_TRUE(media.has_value()) << kept;
    EXPECT_EQ(media->codec, "h264");

    // Exactly the two kept files, in the sorted order of names(): the recording's name comes
    // before the screenshot's.
    EXPECT_EQ(names(sandbox.capture_files()), (std::vector<std::string>{kept.filename(), shot.filename()}));
    EXPECT_EQ(clipboard(), "");
    EXPECT_TRUE(wait_until([] { return !window_visible("Uploading..."); }, 10s));
    EXPECT_TRUE(program.ffmpeg_children().empty());
}

TEST(Failures, EscapeRightClickAndATinyDragCaptureNothing) {
    Sandbox sandbox;
    FakeServer server(sandbox);
    ASSERT_TRUE(server.started());
    const std::string api_key = sign_in(sandbox, server);
    Program program(sandbox);
    ASSERT_TRUE(program.wait_ready());

    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until(overlay_shown));
    key("Escape");
    EXPECT_TRUE(wait_until([] { return !window_visible("Capture Overlay"); }, 10s)) << "Escape left the overlay";

    key("ctrl+shift+g");
    ASSERT_TRUE(wait_until(overlay_shown));
    // Button 3 is the right button. The recording shortcut opened this overlay, so the two
    // cancellations cover both kinds of capture.
    click(700, 600, 3);
    EXPECT_TRUE(wait_until([] { return !window_visible("Capture Overlay"); }, 10s)) << "a right click left the overlay";

    // A selection under 10 pixels is dropped and the overlay waits for another: the
    // next drag is the one captured, and the only thing ever sent.
    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until(overlay_shown));
    // 8 pixels wide but 100 high: one short side is enough for the selection to be dropped.
    drag(300, 300, 308, 400);
    // No shortcut is pressed again, so this drag only works if the overlay stayed up after the
    // first one.
    drag(150, 200, 450, 400);
    sh("xdotool mousemove 1000 900");
    ASSERT_TRUE(wait_until([&] { return clipboard().starts_with(server.url() + "/f/"); }, 60s))
        << "clipboard: " << clipboard();
    json uploads = server.uploads(api_key)["uploads"];
    // A single upload also shows that neither cancelled overlay sent anything.
    ASSERT_EQ(uploads.size(), 1u) << uploads.dump(1);
    const auto stored = sandbox.root() / "stored.png";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // decode() reads the file.
    std::ofstream(stored, std::ios::binary) << server.file(uploads[0]["url"]);
    Image image = decode(stored);
    // The size tells which drag was captured: the dropped one would have been 8 x 100.
    EXPECT_EQ(image.width, 300);
    EXPECT_EQ(image.height, 200);

    // After a successful upload the private folder empties, unlike in the tests above, where the
    // files are kept.
    EXPECT_TRUE(wait_until([&] { return sandbox.capture_files().empty(); }, 10s));
    EXPECT_TRUE(program.ffmpeg_children().empty());
    EXPECT_FALSE(window_visible("Recording"));
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace vantrel::e2e
