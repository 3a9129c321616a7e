/*
 * Takes screenshots against the fake shell, FFmpeg and server, and checks the steps, the arguments
 * of the grab, the uploads and the files left behind. A shot runs from hiding the windows through
 * the grab to the upload, and the PNG is deleted only once the upload has succeeded. A selection
 * that is refused gives an error to the caller, while a later failure is told to the user in a
 * notice and the call still succeeds.
 */
#include "main/screenshot.hpp"

#include "workflow_fixture.hpp"

namespace vantrel {
namespace {

using testing::Lines;

class ScreenshotTest : public testing::WorkflowTest {
protected:
    void SetUp() override {
        WorkflowTest::SetUp();
        ffmpeg.set("shot", "output", "4096");
    }
    // At scale 2 the width 200.5 becomes 401 pixels. Unlike a recording, a screenshot keeps an odd
    // size.
    Result<void> shoot() { return take_screenshot(app, 100, 50, 200.5, 100, 2.0, pause); }
};

TEST_F(ScreenshotTest, UploadsThePngCopiesTheLinkAndDeletesIt) {
    ASSERT_TRUE(shoot());

    ASSERT_EQ(ffmpeg.calls(), 1);  // the grab; a PNG goes up without a poster frame
    auto grab = ffmpeg.args(0);
    ASSERT_FALSE(grab.empty());
    // FFmpeg takes its output path as the last argument.
    const std::filesystem::path png = grab.back();
    EXPECT_EQ(png.filename().string().substr(0, 13), "vantrel-shot-");

    auto uploads = server.uploads(api_key);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].file_type, "png");
    EXPECT_EQ(uploads[0].size, 4096u);
    const std::string link = uploads[0].url;
    // The 50 % step appears twice: the first is sent as the progress window opens, the second by
    // the upload itself.
    EXPECT_EQ(visible_steps(), (Lines{
                                   "hide main",
                                   "hide overlay",
                                   "sleep 400",
                                   "show progress",
                                   R"(emit upload-progress {"phase":"Uploading...","percent":50.0})",
                                   R"(emit upload-progress {"phase":"Uploading...","percent":50.0})",
                                   R"(emit upload-progress {"phase":"Upload complete!","percent":100.0})",
                                   "clipboard " + link,
                                   "emit upload-complete null",
                                   "notify Screenshot uploaded! | Link copied: " + link,
                                   "hide progress",
                               }));
    EXPECT_EQ(capture_files(), std::vector<std::filesystem::path>{});
}

TEST_F(ScreenshotTest, GrabsThePhysicalRectangleOfTheSelection) {
    // With these settings nothing is uploaded, so the test is about the grab alone.
    write_settings({{"api_key", ""}});
    ASSERT_TRUE(shoot());
    // The selection at dpr 2 is the rectangle (200, 100) of 401 x 200.
    auto grab = ffmpeg.args(0);
    EXPECT_EQ(testing::arg_after(grab, "-grab_x"), "200");
    EXPECT_EQ(testing::arg_after(grab, "-grab_y"), "100");
    EXPECT_EQ(testing::arg_after(grab, "-video_size"), "401x200");
}

TEST_F(ScreenshotTest, ClosedProgressWindowAndFailedClipboardStopNothing) {
    shell.remove_window("progress");
    shell.fail_on("clipboard", "no clipboard owner");
    ASSERT_TRUE(shoot());
    auto uploads = server.uploads(api_key);
    ASSERT_EQ(uploads.size(), 1u);
    auto steps = shell.log_of({"clipboard", "emit", "notify"});
    // Guards the step back by three from the end, which is undefined on a shorter list.
    ASSERT_GE(steps.size(), 3u);
    // The event and the notice go out although the window is gone and the copy failed; neither
    // counts as a failed upload, so the PNG is deleted too.
    EXPECT_EQ(Lines(steps.end() - 3, steps.end()),
              (Lines{"clipboard " + uploads[0].url, "emit upload-complete null",
                     "notify Screenshot uploaded! | Link copied: " + uploads[0].url}));
    EXPECT_EQ(capture_files(), std::vector<std::filesystem::path>{});
}

TEST_F(ScreenshotTest, WithoutAKeyThePngStaysAndNobodyIsTold) {
    write_settings({{"api_key", ""}});
    ASSERT_TRUE(shoot());
    // Only the first of the two 50 % steps is here, as the upload that sends the other never
    // begins.
    EXPECT_EQ(visible_steps(),
              (Lines{"hide main", "hide overlay", "sleep 400", "show progress",
                     R"(emit upload-progress {"phase":"Uploading...","percent":50.0})", "hide progress"}));
    EXPECT_EQ(capture_files().size(), 1u);
    // The server is not contacted at all, not even to be refused.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ScreenshotTest, FailedUploadKeepsThePngAndSaysWhere) {
    server.set_fault(fake_server::Route::upload, fake_server::Fault::reply(500, R"({"error":"disk full"})"));
    // The call succeeds although the upload fails; the notice alone reports it.
    ASSERT_TRUE(shoot());
    auto files = capture_files();
    ASSERT_EQ(files.size(), 1u);
    auto notices = shell.log_of({"notify"});
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].starts_with("notify Upload failed | Server error 500")) << notices[0];
    EXPECT_TRUE(notices[0].ends_with("\nScreenshot kept at " + files[0].string())) << notices[0];
    EXPECT_EQ(shell.log_of({"clipboard"}), Lines{});
    EXPECT_EQ(shell.log_of({"emit"}).size(), 2u);  // the two 50 % steps, nothing after
}

// A link that could run a command when pasted into a terminal is refused like
// any unreadable answer; a redirected upload sends the PNG again and copies the link.
TEST_F(ScreenshotTest, OnlyAWebLinkFromTheServerReachesTheClipboard) {
    // The raw string keeps the backslashes, so it is the JSON parser that turns \n into real line
    // breaks inside the link.
    server.set_fault(fake_server::Route::upload,
                     fake_server::Fault::reply(200, R"({"mp4":"https://example.org/a\nrm -rf ~\n","used":1,"limit":2})"));
    ASSERT_TRUE(shoot());
    EXPECT_EQ(shell.log_of({"clipboard"}), Lines{});
    auto files = capture_files();
    ASSERT_EQ(files.size(), 1u);
    auto notices = shell.log_of({"notify"});
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "notify Upload failed | Parse error: error decoding response body\nScreenshot kept at " +
                              files[0].string());

    // Otherwise the PNG kept by the first shot would still be there for the last check.
    std::filesystem::remove(files[0]);
    // Status 308 keeps the method and the body, so the PNG is sent again. The fault applies once:
    // the repeated request goes to the same route and is then accepted.
    server.set_fault(fake_server::Route::upload, fake_server::Fault::redirect("/api/upload", 308).times(1));
    ASSERT_TRUE(shoot());
    auto uploads = server.uploads(api_key);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].size, 4096u);
    // The log still covers both shots, so this also shows that the refused link was never copied.
    EXPECT_EQ(shell.log_of({"clipboard"}), Lines{"clipboard " + uploads[0].url});
    EXPECT_EQ(capture_files(), std::vector<std::filesystem::path>{});
}

TEST_F(ScreenshotTest, FailedGrabIsNotifiedAndNeverShowsProgress) {
    ffmpeg.set("shot", "exit", "1");
    ffmpeg.set("shot", "output", "");
    ffmpeg.set("shot", "stderr", "x11grab: Cannot open display\n");
    // FFmpeg's failure does not become an error of the call, since the windows are hidden by then
    // and the user is told by a notice.
    ASSERT_TRUE(shoot());
    // The progress window is hidden at the end even though it was never shown.
    EXPECT_EQ(visible_steps(),
              (Lines{"hide main", "hide overlay", "sleep 400",
                     "notify Screenshot failed | FFmpeg could not capture that region: x11grab: Cannot open display",
                     "hide progress"}));
}

TEST_F(ScreenshotTest, RefusedSelectionsHideNothing) {
    struct Case {
        double x, y, w, h;
        const char* error;
    };
    // The monitors end at x = 1920, so a selection from 2000 on has nothing left. In the second
    // case a height of 0.2 comes to no whole pixel.
    const Case cases[] = {
        {2000, 100, 100, 100, "Selection too small"},  // beyond the monitors: clipped to width 0
        {10, 10, 100, 0.2, "Selection too small"},
    };
    for (const auto& c : cases) {
        auto result = take_screenshot(app, c.x, c.y, c.w, c.h, 1.0, pause);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    shell.remove_window("overlay");
    auto result = take_screenshot(app, 10, 10, 100, 100, 1.0, pause);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Overlay window not found");
    // The log covers the three refusals together: the size and the overlay are checked before the
    // first window is hidden.
    EXPECT_EQ(shell.log_of({"hide", "show"}), Lines{});
    EXPECT_EQ(ffmpeg.calls(), 0);
}

TEST_F(ScreenshotTest, OnePhysicalPixelIsEnough) {
    write_settings({{"api_key", ""}});
    // The smallest size that passes; it is neither refused nor made even, as a recording's would
    // be.
    ASSERT_TRUE(take_screenshot(app, 10, 10, 1, 1, 1.0, pause));
    EXPECT_EQ(testing::arg_after(ffmpeg.args(0), "-video_size"), "1x1");
}

}  // namespace
}  // namespace vantrel
