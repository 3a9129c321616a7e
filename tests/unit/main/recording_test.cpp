#include "main/recording.hpp"

#include <signal.h>

#include <chrono>
#include <thread>
#include <limits>

#include "capture/recording.hpp"
#include "main/shortcuts.hpp"
#include "main/tray.hpp"
#include "workflow_fixture.hpp"

namespace vantrel {
namespace {

using testing::Lines;

// The lowest coordinate there is: centring a window wider than the rectangle on it would go below
// the range of int32_t, so the result has to stick at this value.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(RecordingRegion, MembersInTheirOrder) {
    EXPECT_EQ(recording_region_json({10, 20, 100, 50, -1920, 0}),
              R"({"x":10,"y":20,"w":100,"h":50,"originX":-1920,"originY":0})");
}

TEST(RecordingWindowPosition, StaysOutOfTheRecordedRectangleWhereTheMonitorsAllow) {
    struct Case {
        ScreenRect recorded;
        double scale;
        std::optional<MonitorUnion> bounds;
        PhysicalPosition expected;
    };
    // The window measures 200 x 52 at scale 1 and keeps a gap of 8. In the first case the
    // rectangle's centre is 600 + 200 = 800, so x is 800 - 100 = 700, and y is 400 - 52 - 8 = 340.
    const MonitorUnion hd{0, 0, 1920, 1080};
    const Case cases[] = {
        {{600, 400, 400, 300}, 1, hd, {700, 340}},      // centred, above
        {{600, 30, 400, 300}, 1, hd, {700, 338}},       // no room above: below
        {{1800, 400, 100, 100}, 1, hd, {1720, 340}},    // cut to the right edge
        {{0, 400, 100, 100}, 1, hd, {0, 340}},          // raised to the left edge
        {{600, 0, 400, 1080}, 1, hd, {1008, 0}},        // full height: to the right
        {{1720, 0, 200, 1080}, 1, hd, {1512, 0}},       // full height at the right edge: to the left
        {{0, 0, 1920, 1080}, 1, hd, {860, 8}},          // nowhere outside: inside the top edge
        {{600, 400, 400, 300}, 1.125, hd, {688, 332}},  // 225 x 59 with a gap of 9
        {{2500, 505, 400, 300}, 1, MonitorUnion{0, 0, 3840, 1580}, {2600, 445}},
        {{0, 0, 100, 100}, 1, std::nullopt, {-50, -60}},        // no monitors known: no clamping
        {{kMin, kMin, 10, 10}, 1, std::nullopt, {kMin, kMin}},  // saturates instead of wrapping
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recording_window_position(c.recorded, c.scale, c.bounds), c.expected)
            << c.recorded.x << "," << c.recorded.y << " " << c.recorded.width << "x" << c.recorded.height;
    }
}

class RecordingTest : public testing::WorkflowTest {
protected:
    void SetUp() override {
        WorkflowTest::SetUp();
        ffmpeg.set("record", "head", "64");  // the MP4's header, written as the recording starts
        ffmpeg.set("record", "wait", "q");
        ffmpeg.set("record", "output", "4096");
        ffmpeg.set("gif", "output", "2048");
        ffmpeg.set("shot", "output", "512");  // the poster frame of an MP4 upload
        app.shortcuts = {"Ctrl+Alt+R", "Ctrl+Shift+S"};  // the saved pair, as registered at start
    }

    // The odd size 401 x 301 is cut to 400 x 300 for the video. The pause is handed in, so the
    // wait after hiding the windows can be checked as a step.
    Result<void> start() { return start_capture(app, 600, 400, 401, 301, 1.0, pause); }

    // Starts, lets the start's notice go out and clears the log.
    void start_and_settle() {
        // A failed ASSERT leaves just this helper, not the test that called it.
        ASSERT_TRUE(start());
        // The notice comes from a background task; clearing the log before it is out would let it
        // land among the steps of a later stop.
        shell.wait_for_tasks();
        clear_log();
    }

    // Stops with the stop button and waits for the finish to end.
    void stop_and_wait() {
        ASSERT_TRUE(stop_capture(app));
        shell.wait_for_tasks();
    }

    // The "[finish_capture]" lines written while `run` ran.
    static Lines finish_lines(const std::function<void()>& run) {
        ::testing::internal::CaptureStderr();
        // The run has to wait for the finish itself, as stop_and_wait does: lines written after
        // the capture of stderr ends are missing from the result.
        run();
        std::istringstream text(::testing::internal::GetCapturedStderr());
        Lines lines;
        for (std::string line; std::getline(text, line);)
            if (line.starts_with("[finish_capture]")) lines.push_back(line);
        return lines;
    }

    // The MP4 of the latest recording.
    std::filesystem::path recorded_mp4() const {
        std::filesystem::path mp4;
        // GIF conversions and poster frames go through the same fake, so the MP4 is told apart by
        // -movflags, and its path is the last argument. A later match replaces an earlier one;
        // with no match the path stays empty.
        for (int call = 0; call < ffmpeg.calls(); ++call) {
            auto args = ffmpeg.args(call);
            if (testing::arg_after(args, "-movflags") != "") mp4 = args.back();
        }
        return mp4;
    }
};

TEST_F(RecordingTest, StartHidesRecordsShowsTheBorderAndTheTimerAndNamesTheShortcut) {
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(start());
    shell.wait_for_tasks();

    auto args = ffmpeg.args(0);
    EXPECT_EQ(testing::arg_after(args, "-video_size"), "400x300");  // made even
    EXPECT_EQ(testing::arg_after(args, "-framerate"), "30");
    EXPECT_TRUE(app.state.is_recording());
    ASSERT_TRUE(app.state.started_at());
    const auto started_at = *app.state.started_at();
    EXPECT_GE(started_at,
              static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count()));
    EXPECT_EQ(
        log_with_pauses(),
        (Lines{"inner_position overlay", "monitors overlay", "hide main", "hide overlay", "wait_for_window_changes",
               "sleep 400", "monitors overlay", "position region-border 0,0", "size region-border 1920x1080",
               "ignore_cursor_events region-border true", "always_on_top region-border true", "show region-border",
               R"(emit recording-region {"x":600,"y":400,"w":400,"h":300,"originX":0,"originY":0})",
               "position recording 700,340", "show recording",
               "emit recording-timer-reset " + std::to_string(started_at), "run_on_main",
               "notify Recording | Press Ctrl+Alt+R to stop"}));
    stop_and_wait();
}

// The settings file says Ctrl+Alt+R; the notice names what is registered instead.
TEST_F(RecordingTest, TheNoticeNamesTheRecordingShortcutInForce) {
    struct Case {
        ShortcutPair in_force;
        Lines notices;
    };
    const Case cases[] = {
        {{"Ctrl+Shift+G", "Ctrl+Shift+S"}, {"notify Recording | Press Ctrl+Shift+G to stop"}},  // a fallback at start
        {{"", "Ctrl+Shift+S"}, {}},  // no recording shortcut to name
    };
    for (const Case& c : cases) {
        app.shortcuts = c.in_force;
        clear_log();
        ASSERT_TRUE(start());
        shell.wait_for_tasks();
        EXPECT_EQ(shell.log_of({"notify"}), c.notices) << c.in_force.recording;
        stop_and_wait();
    }
}

TEST_F(RecordingTest, RefusalsBeforeAnythingIsHidden) {
    write_settings({{"fps", 0}});
    auto result = start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "FPS not configured");

    // Drops the frame rate of 0, so that the second refusal can only come from the selection.
    write_settings({});
    result = start_capture(app, 600, 400, 9, 20, 1.0, pause);  // records 8 x 20
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Selection too small");
    // The log was not cleared in between, so this covers both refusals.
    EXPECT_EQ(shell.log_of({"hide", "show", "notify"}), Lines{});
    EXPECT_EQ(ffmpeg.calls(), 0);
    EXPECT_FALSE(app.state.is_recording());
}

TEST_F(RecordingTest, SecondStartWhileOneRunsIsRefused) {
    start_and_settle();
    auto second = start();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "A recording is already running");
    // The log was cleared after the first start, so a hide or show here could only come from the
    // refused one.
    EXPECT_EQ(shell.log_of({"hide", "show"}), Lines{});
    EXPECT_EQ(ffmpeg.calls(), 1);
    stop_and_wait();
}

TEST_F(RecordingTest, FailedStartIsNotifiedAndLeavesNothingRunning) {
    // No header, no wait for q and exit code 1: FFmpeg ends at once, and the start fails with the
    // text it left on stderr, less the line break.
    ffmpeg.set("record", "head", "");
    ffmpeg.set("record", "wait", "");
    ffmpeg.set("record", "output", "");
    ffmpeg.set("record", "exit", "1");
    ffmpeg.set("record", "stderr", "x11grab: Cannot open display\n");
    auto result = start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Recording failed to start: x11grab: Cannot open display");
    // The notice carries the same text as the returned error. No show step follows the two hides.
    EXPECT_EQ(visible_steps(),
              (Lines{"hide main", "hide overlay", "sleep 400", "notify Recording failed | " + result.error()}));
    EXPECT_FALSE(app.state.is_recording());
    EXPECT_FALSE(app.state.started_at());

    // The claim was given back: the next start runs.
    ffmpeg.set("record", "head", "64");
    ffmpeg.set("record", "wait", "q");
    ffmpeg.set("record", "exit", "0");
    ASSERT_TRUE(start());
    stop_and_wait();
}

TEST_F(RecordingTest, FinishUploadsBothFilesCopiesTheGifLinkAndCleansUp) {
    start_and_settle();
    // The stop and the wait both lie inside the captured run, since the lines come from the
    // background finish.
    Lines lines = finish_lines([&] { stop_and_wait(); });

    auto uploads = server.uploads(api_key);
    // One upload carries both files: its record holds the url of the MP4 and, when a GIF went with
    // it, a gif_url.
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_TRUE(uploads[0].gif_url);
    const std::string link = *uploads[0].gif_url;
    // The recording's windows go before the progress window comes, and the link is on the
    // clipboard before the notice says so. Hiding the progress window comes last.
    EXPECT_EQ(visible_steps(), (Lines{
                                   "hide recording",
                                   "hide region-border",
                                   "show progress",
                                   R"(emit upload-progress {"phase":"Preparing capture...","percent":5.0})",
                                   R"(emit upload-progress {"phase":"Converting to GIF...","percent":20.0})",
                                   R"(emit upload-progress {"phase":"Uploading...","percent":50.0})",
                                   R"(emit upload-progress {"phase":"Upload complete!","percent":100.0})",
                                   "clipboard " + link,
                                   "emit upload-complete null",
                                   "notify Capture uploaded! | Link copied: " + link,
                                   "hide progress",
                               }));
    // ASSERT rather than EXPECT, since the indexing below would read past the end of a shorter
    // list.
    ASSERT_EQ(lines.size(), 6u);
    const std::string mp4 = recorded_mp4().string();
    // The GIF lies beside the MP4 under the same name: the last 4 characters, .mp4, give way to
    // .gif.
    std::string gif = mp4.substr(0, mp4.size() - 4) + ".gif";
    EXPECT_EQ(lines[0], "[finish_capture] Starting...");
    EXPECT_EQ(lines[1], "[finish_capture] Stopping recording...");
    EXPECT_EQ(lines[2], "[finish_capture] Recording stopped. MP4: \"" + mp4 + "\", GIF: Some(\"" + gif + "\")");
    EXPECT_EQ(lines[3], "[finish_capture] MP4 file size: 4096 bytes");
    EXPECT_TRUE(lines[4].starts_with("[finish_capture] Upload succeeded: UploadUrls { mp4_url: \"")) << lines[4];
    EXPECT_EQ(lines[5], "[finish_capture] Done, hiding progress window");
    EXPECT_EQ(capture_files(), std::vector<std::filesystem::path>{});
    EXPECT_FALSE(app.state.is_recording());
    // Exactly one q: FFmpeg was asked to quit, so it could complete its file, and nothing else was
    // written to it.
    EXPECT_EQ(ffmpeg.stdin_bytes(0), "q");
}

TEST_F(RecordingTest, Mp4FormatPreparesTheUploadAndCopiesTheMp4Link) {
    write_settings({{"output_format", "mp4"}});
    start_and_settle();
    stop_and_wait();
    auto uploads = server.uploads(api_key);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].file_type, "mp4");
    auto events = shell.log_of({"emit"});
    ASSERT_GE(events.size(), 2u);
    // At 20 % this phase takes the place of Converting to GIF.
    EXPECT_EQ(events[1], R"(emit upload-progress {"phase":"Preparing upload...","percent":20.0})");
    EXPECT_EQ(shell.clipboard(), uploads[0].url);
}

TEST_F(RecordingTest, FailedGifConversionUploadsTheMp4AsAnMp4AndSaysWhyThereIsNoGif) {
    ffmpeg.set("gif", "exit", "1");
    ffmpeg.set("gif", "output", "");
    ffmpeg.set("gif", "stderr", "[info] frame=1\n[error] Error writing trailer of a.gif: No space left on device\n");
    for (std::string format : {"gif", "both"}) {
        SCOPED_TRACE(format);
        write_settings({{"output_format", format}});
        start_and_settle();
        stop_and_wait();
        auto uploads = server.uploads(api_key);
        ASSERT_FALSE(uploads.empty());
        EXPECT_EQ(uploads.back().file_type, "mp4");
        EXPECT_EQ(uploads.back().gif_url, std::nullopt);
        EXPECT_EQ(shell.clipboard(), uploads.back().url);
        EXPECT_EQ(shell.log_of({"notify"}),
                  Lines{"notify Capture uploaded! | GIF could not be made: Error writing trailer of a.gif: No space "
                        "left on device\nLink copied: " +
                        uploads.back().url});
    }
}

// FFmpeg ended after the quit key but did not finish its file: the user learns that
// the recording is incomplete and why, what plays is uploaded, and the file stays.
TEST_F(RecordingTest, AFileThatFfmpegDidNotFinishIsReportedAndKept) {
    const std::string reason = "[out#0/mp4 @ 0x2] Error writing trailer: No space left on device";
    ffmpeg.set("record", "closing", "[out#0/mp4 @ 0x2] [error] Error writing trailer: No space left on device\n"
                                    "[error] Error closing file: No space left on device\n");
    struct Case {
        std::string name;
        nlohmann::json settings;
        std::string output;  // the MP4's size, one fragment, when FFmpeg ends; "": only its 64-byte header
        bool server_fails;
        std::string title;
        std::string body_end;  // after the reason and a line break; "{link}" and "{mp4}" filled in
    };
    const Case cases[] = {
        {"playable, uploaded", {{"output_format", "mp4"}}, "4096", false, "Recording incomplete",
         "Link copied: {link}\nRecording kept at {mp4}"},
        {"playable, upload failed", {{"output_format", "mp4"}}, "4096", true, "Recording incomplete",
         "Upload failed: Server error 413 Payload Too Large: {\"error\":\"quota\"}\nRecording kept at {mp4}"},
        {"playable, no server", {{"output_format", "mp4"}, {"server_url", ""}}, "4096", false,
         "Recording incomplete", "Recording kept at {mp4}"},
        {"nothing playable", {{"output_format", "mp4"}}, "", false, "Recording failed",
         "Nothing of the recording could be kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_settings(c.settings);
        ffmpeg.set("record", "output", c.output);
        server.clear_fault(fake_server::Route::upload);
        if (c.server_fails)
            server.set_fault(fake_server::Route::upload, fake_server::Fault::reply(413, R"({"error":"quota"})"));
        const size_t uploads_before = server.uploads(api_key).size();
        start_and_settle();
        stop_and_wait();
        const std::string mp4 = recorded_mp4().string();
        const auto uploads = server.uploads(api_key);
        const bool uploaded = c.body_end.starts_with("Link");
        ASSERT_EQ(uploads.size(), uploads_before + (uploaded ? 1 : 0));
        std::string body_end = c.body_end;
        if (uploaded) body_end.replace(body_end.find("{link}"), 6, uploads.back().url);
        const bool kept = body_end.find("{mp4}") != std::string::npos;
        if (kept) body_end.replace(body_end.find("{mp4}"), 5, mp4);
        EXPECT_EQ(shell.log_of({"notify"}), Lines{"notify " + c.title + " | " + reason + "\n" + body_end});
        EXPECT_EQ(shell.log_of({"clipboard"}), uploaded ? Lines{"clipboard " + uploads.back().url} : Lines{});
        EXPECT_EQ(std::filesystem::exists(mp4), kept);
        EXPECT_FALSE(app.state.is_recording());
    }
}

TEST_F(RecordingTest, RecordingUnder1024BytesIsDroppedWithoutUpload) {
    // 1023 is the largest size that still counts as too small. Both rounds share the fixture, so
    // the second also relies on the claim that the first gave back.
    for (const char* size : {"1023", ""}) {  // "": the file is gone
        ffmpeg.set("record", "output", size);
        start_and_settle();
        // Removed while FFmpeg runs, so the finish meets a path without a file. That is reported
        // like a file that is too small, not as an error of its own.
        if (*size == '\0') std::filesystem::remove(recorded_mp4());
        Lines lines = finish_lines([&] { stop_and_wait(); });
        EXPECT_EQ(shell.log_of({"notify"}),
                  Lines{"notify Recording failed | No video data captured. Check Screen Recording permission in "
                        "System Preferences \u2192 Privacy & Security."});
        EXPECT_EQ(shell.log_of({"hide"}).back(), "hide progress");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(),
                  "[finish_capture] MP4 too small - FFmpeg likely failed to capture. Check Screen Recording "
                  "permission.");
        // A file that is too small is deleted, unlike one whose upload fails.
        EXPECT_EQ(capture_files(), std::vector<std::filesystem::path>{});
    }
    EXPECT_TRUE(server.uploads(api_key).empty());
}

TEST_F(RecordingTest, RecordingOfExactly1024BytesIsKept) {
    write_settings({{"output_format", "mp4"}});
    // The limit is inclusive: 1023 bytes are dropped, 1024 are uploaded.
    ffmpeg.set("record", "output", "1024");
    ASSERT_TRUE(start());
    stop_and_wait();
    EXPECT_EQ(server.uploads(api_key).size(), 1u);
}

TEST_F(RecordingTest, WithoutAServerTheFilesStayAndNobodyIsTold) {
    write_settings({{"server_url", ""}});
    start_and_settle();
    Lines lines = finish_lines([&] { stop_and_wait(); });
    // A skipped upload is not treated as a failure: the user gets no notice, and only the log line
    // says where the MP4 is.
    EXPECT_EQ(shell.log_of({"notify", "clipboard"}), Lines{});
    EXPECT_EQ(capture_files().size(), 2u);  // the MP4 and the GIF
    const std::string mp4 = recorded_mp4().string();
    // One line more than the six of a successful finish: the outcome of the upload takes one, and
    // the path of the kept file another.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[4], "[finish_capture] No server configured, skipping upload");
    EXPECT_EQ(lines[5], "[finish_capture] Upload did not succeed, keeping local capture at " + mp4);
}

TEST_F(RecordingTest, FailedUploadKeepsTheFilesAndNamesThePrimaryOne) {
    server.set_fault(fake_server::Route::upload, fake_server::Fault::reply(413, R"({"error":"quota"})"));
    start_and_settle();
    Lines lines = finish_lines([&] { stop_and_wait(); });
    const std::string mp4 = recorded_mp4().string();
    auto notices = shell.log_of({"notify"});
    ASSERT_EQ(notices.size(), 1u);
    // Start and end are checked apart, which leaves the wording of the server's answer between
    // them open.
    EXPECT_TRUE(notices[0].starts_with("notify Upload failed | Error: Server error 413")) << notices[0];
    // The notice names the MP4 alone, although the count of 2 below shows that the GIF is kept as
    // well.
    EXPECT_TRUE(notices[0].ends_with("\nRecording kept at " + mp4)) << notices[0];
    EXPECT_EQ(capture_files().size(), 2u);
    EXPECT_EQ(shell.log_of({"clipboard"}), Lines{});
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_TRUE(lines[4].starts_with("[finish_capture] Upload failed: Server error 413")) << lines[4];
}

TEST_F(RecordingTest, StopWithoutRecordingPathIsACaptureError) {
    // The slots are reached without the app and may still hold the paths of an earlier test.
    recording_slots().paths.mp4.reset();
    recording_slots().paths.gif.reset();
    // Called directly, because stop_capture would turn this down with "No active capture" before
    // the finish began.
    Lines lines = finish_lines([&] { finish_capture(app); });
    EXPECT_EQ(shell.log_of({"notify"}), Lines{"notify Capture error | Error: No recording path"});
    EXPECT_EQ(lines, (Lines{"[finish_capture] Starting...", "[finish_capture] Stopping recording...",
                            "[finish_capture] stop_recording error: No recording path",
                            "[finish_capture] Done, hiding progress window"}));
    // The error path has to take the progress window down as well, or it would stay up with
    // nothing in progress.
    EXPECT_EQ(shell.log_of({"hide"}).back(), "hide progress");
}

TEST_F(RecordingTest, StopWithNothingRecordingChangesNothing) {
    auto result = stop_capture(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No active capture");
    // Refused before the shell is asked for anything, so not even a query is logged.
    EXPECT_EQ(shell.log(), Lines{});
}

TEST_F(RecordingTest, TwoStopsCloseTogetherRunOneFinish) {
    start_and_settle();
    // This stop claims the finish, so the later ones must come away empty, whichever thread is
    // first and whether or not that finish is still at work.
    ASSERT_TRUE(stop_capture(app));
    // The shortcut, and a second click, arrive while the first finish runs.
    std::thread shortcut([&] { (void)stop_capture(app); });
    auto second = stop_capture(app);
    // Joined before the wait, so that a finish wrongly started by the thread would be waited for
    // and counted below.
    shortcut.join();
    shell.wait_for_tasks();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "No active capture");
    EXPECT_EQ(server.uploads(api_key).size(), 1u);
    EXPECT_EQ(shell.log_of({"notify"}).size(), 1u);
    EXPECT_EQ(shell.log_of({"show"}), Lines{"show progress"});
}

TEST_F(RecordingTest, StopWhileTheWindowsGoUpFinishesOnceTheyAreUp) {
    // Begins as a failure, so the check below cannot pass unless the hook has run.
    Result<void> stop = fail("not called");
    // Called from inside the start as the border is about to show: FFmpeg runs already, but the
    // recording window and the start's notice are still to come.
    shell.before_show = [&](std::string_view label) {
        if (label == "region-border") stop = stop_capture(app);
    };
    ASSERT_TRUE(start());
    shell.wait_for_tasks();
    // The hook refers to the local variable stop and must not outlive it.
    shell.before_show = nullptr;
    EXPECT_TRUE(stop);
    // A finish that did not wait for the start would hide this window first, and the start would
    // then show it for good.
    EXPECT_FALSE(shell.visible("recording"));
    EXPECT_FALSE(shell.visible("region-border"));
    EXPECT_EQ(server.uploads(api_key).size(), 1u);
    // No "Recording" notice for a recording that is already over.
    EXPECT_EQ(shell.log_of({"notify"}).size(), 1u);
}

// A start, and a stop or two, while the recording is still starting: the
// shortcut and the tray leave the overlay shut, and the stop is taken up as soon
// as FFmpeg runs.
TEST_F(RecordingTest, ARecordingStillStartingCountsAsRunning) {
    // Handed over as the pause, this runs in the middle of the start, before FFmpeg is called. The
    // first three actions must do nothing here; the fourth, the recording shortcut, asks for the
    // stop.
    const Pause starting = [&](std::chrono::milliseconds) {
        on_screenshot_hotkey(app, ShortcutState::Pressed);
        on_tray_menu_event(app, "capture");
        on_tray_icon_click(app, {TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Released});
        on_record_hotkey(app, ShortcutState::Pressed);
        EXPECT_EQ(ffmpeg.calls(), 0);
    };
    ASSERT_TRUE(start_capture(app, 600, 400, 401, 301, 1.0, starting));
    // Noted before the hide that follows changes it.
    const bool overlay_opened = shell.visible("overlay");
    (void)shell.hide("overlay");  // lets a wrongly opened overlay's Escape watch end
    // The recording shortcut has claimed the finish already: a second stop finds none to claim.
    const Result<void> second_stop = stop_capture(app);
    shell.wait_for_tasks();
    EXPECT_FALSE(overlay_opened);
    EXPECT_FALSE(second_stop);
    // The stop was asked for before FFmpeg ran, yet it reaches FFmpeg as an ordinary quit.
    EXPECT_EQ(ffmpeg.stdin_bytes(0), "q");
    EXPECT_FALSE(app.state.is_recording());
    EXPECT_EQ(server.uploads(api_key).size(), 1u);
}

// Here FFmpeg ends without being told to, and a watcher of its process starts the finish. Tests
// wait for a number of notices instead of stopping, since no call of theirs marks the moment when
// that finish begins.
class EarlyEndTest : public RecordingTest {
protected:
    // The expected reason is the stderr line marked [error], less that mark; the [info] line after
    // it is passed over.
    static constexpr const char* kReason = "[x11grab @ 0x5a1] Cannot get the image data";

    void SetUp() override {
        RecordingTest::SetUp();
        // Records for a moment, then ends by itself as x11grab does when the screen shrinks.
        ffmpeg.set("record", "wait", "");
        ffmpeg.set("record", "linger", "0.3");
        // The exit code reports success, so the reason has to come from stderr.
        ffmpeg.set("record", "exit", "0");
        ffmpeg.set("record", "stderr", "[x11grab @ 0x5a1] [error] Cannot get the image data\n[info] video:2kB\n");
    }

    static pid_t ffmpeg_pid() {
        // A finish on another thread may change the slot meanwhile. The result -1 means that it
        // holds no process.
        std::lock_guard lock(recording_slots().process.lock);
        return recording_slots().process.process ? recording_slots().process.process->child.pid() : -1;
    }

    // Waits for the finish that nobody started from here to tell the user.
    Lines wait_for_notices(size_t count) {
        // The deadline keeps a finish that never comes from hanging the test. The list is then too
        // short, so callers check what they get.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (shell.log_of({"notify"}).size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The notice is not the last step of a finish: the progress window is hidden after it.
        shell.wait_for_tasks();
        return shell.log_of({"notify"});
    }

    // The claim was given back and the state cleared: the next recording runs.
    void expect_next_recording_works() {
        EXPECT_FALSE(app.state.is_recording());
        EXPECT_FALSE(app.state.started_at());
        // FFmpeg waits for q again, while the linger and the stderr text stay as set up.
        ffmpeg.set("record", "wait", "q");
        ffmpeg.set("record", "output", "4096");
        start_and_settle();
        EXPECT_TRUE(app.state.is_recording());
        stop_and_wait();
    }
};

TEST_F(EarlyEndTest, TheRecordingEndsAtOnceAndTheUserLearnsWhyWhatWasRecordedBecame) {
    struct Case {
        std::string name;
        nlohmann::json settings;
        std::string output;  // the MP4's size, one fragment, when FFmpeg ends; "": only its 64-byte header
        bool uploaded;
        std::string title;
        std::string body_end;  // after the reason and a line break; "{link}" and "{mp4}" filled in
    };
    const Case cases[] = {
        {"playable, uploaded", {{"output_format", "mp4"}}, "4096", true, "Recording ended early",
         "Link copied: {link}"},
        {"playable, no server", {{"output_format", "mp4"}, {"server_url", ""}}, "4096", false,
         "Recording ended early", "Recording kept at {mp4}"},
        {"nothing playable", {{"output_format", "mp4"}}, "", false, "Recording failed",
         "Nothing of the recording could be kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_settings(c.settings);
        ffmpeg.set("record", "wait", "");
        ffmpeg.set("record", "output", c.output);
        const size_t uploads_before = server.uploads(api_key).size();
        ASSERT_TRUE(start());
        const pid_t pid = ffmpeg_pid();
        ASSERT_GT(pid, 0);
        // The start's "Recording" notice, then the finish's.
        Lines notices = wait_for_notices(2);
        ASSERT_EQ(notices.size(), 2u);
        const std::string mp4 = recorded_mp4().string();
        const auto uploads = server.uploads(api_key);
        ASSERT_EQ(uploads.size(), uploads_before + (c.uploaded ? 1 : 0));
        std::string body_end = c.body_end;
        if (c.uploaded) body_end.replace(body_end.find("{link}"), 6, uploads.back().url);
        const bool kept = body_end.find("{mp4}") != std::string::npos;
        if (kept) body_end.replace(body_end.find("{mp4}"), 5, mp4);
        EXPECT_EQ(notices[1], "notify " + c.title + " | " + kReason + "\n" + body_end);
        EXPECT_FALSE(shell.visible("recording"));
        EXPECT_FALSE(shell.visible("region-border"));
        // Reaped, not left a zombie.
        EXPECT_NE(::kill(pid, 0), 0);
        EXPECT_EQ(std::filesystem::exists(mp4), kept);
        clear_log();
        expect_next_recording_works();
        clear_log();
        for (const auto& file : capture_files()) std::filesystem::remove(file);
    }
}

// After the early end, the stop button and the shortcut find nothing to stop and
// say nothing; the shortcuts and the tray open the overlay again.
TEST_F(EarlyEndTest, AStopAfterItDoesNothingMoreAndCapturesCanStartAgain) {
    ASSERT_TRUE(start());
    // The first notice is the start's, the second comes from the finish.
    ASSERT_EQ(wait_for_notices(2).size(), 2u);
    clear_log();
    auto stopped = stop_capture(app);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "No active capture");
    EXPECT_EQ(shell.log(), Lines{});

    // With nothing running, the recording shortcut opens the overlay instead of stopping.
    on_record_hotkey(app, ShortcutState::Pressed);
    EXPECT_TRUE(shell.visible("overlay"));
    (void)shell.hide("overlay");
    on_tray_menu_event(app, "capture");
    EXPECT_TRUE(shell.visible("overlay"));
    (void)shell.hide("overlay");
    // Opening the overlay starts a background watch that ends once it is hidden; this waits for
    // that end.
    shell.wait_for_tasks();
}

// FFmpeg ends while the start still shows its windows: the finish waits for them.
TEST_F(EarlyEndTest, AnEndWhileTheWindowsGoUpFinishesOnceTheyAreUp) {
    ffmpeg.set("record", "wait", "hang");
    shell.before_show = [&](std::string_view label) {
        if (label != "region-border") return;
        const pid_t pid = ffmpeg_pid();
        ::kill(pid, SIGKILL);
        // Time for the watcher to act on the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    ASSERT_TRUE(start());
    Lines notices = wait_for_notices(1);
    shell.before_show = nullptr;
    EXPECT_EQ(notices, Lines{"notify Recording failed | FFmpeg was ended by signal 9 (Killed)\nNothing of the "
                             "recording could be kept"});
    EXPECT_FALSE(shell.visible("recording"));
    EXPECT_FALSE(shell.visible("region-border"));
    EXPECT_FALSE(app.state.is_recording());
}

// A stop that comes just after FFmpeg was killed: one finish, which reports the
// kill, whichever of the two claimed it.
TEST_F(EarlyEndTest, AStopJustAfterFfmpegWasKilledFinishesOnceAndReportsTheKill) {
    ffmpeg.set("record", "wait", "hang");
    for (int round = 0; round < 3; ++round) {
        clear_log();
        ASSERT_TRUE(start());
        const pid_t pid = ffmpeg_pid();
        ::kill(pid, SIGKILL);
        // Ended: not reaped yet, or reaped already by the finish its end started.
        for (std::string stat; (stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat")).find(") Z ") ==
                                   std::string::npos && !stat.empty();)
            std::this_thread::yield();
        (void)stop_capture(app);
        Lines notices = wait_for_notices(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a second finish would show by now
        shell.wait_for_tasks();
        notices = shell.log_of({"notify"});
        ASSERT_GE(notices.size(), 1u);
        EXPECT_EQ(notices.back(),
                  "notify Recording failed | FFmpeg was ended by signal 9 (Killed)\nNothing of the recording could be kept");
        int finishes = 0;
        for (const std::string& line : shell.log_of({"show"})) finishes += line == "show progress";
        EXPECT_EQ(finishes, 1);
        EXPECT_NE(::kill(pid, 0), 0);
        EXPECT_FALSE(app.state.is_recording());
    }
}

// A stop that comes after the watcher has taken up FFmpeg's end, before the finish
// it started has run: that finish is the only one.
TEST_F(EarlyEndTest, AStopAfterTheWatcherTookUpTheEndRunsNoSecondFinish) {
    ffmpeg.set("record", "wait", "hang");
    start_and_settle();
    shell.hold_tasks();
    ::kill(ffmpeg_pid(), SIGKILL);
    shell.wait_for_held_tasks(1);  // the watcher's finish
    const Result<void> stopped = stop_capture(app);
    shell.release_tasks();
    shell.wait_for_tasks();
    EXPECT_FALSE(stopped) << "the stop claimed the finish that the watcher had taken";
    EXPECT_EQ(shell.log_of({"show"}), Lines{"show progress"});
    EXPECT_EQ(shell.log_of({"notify"}).size(), 1u);
    EXPECT_FALSE(app.state.is_recording());
}

// In a child process of the test, since the end of the program is for good.
TEST_F(RecordingTest, EndingTheProgramStopsFfmpegWithItsQuitKeyAndKeepsTheRecording) {
    // Exit code 2 means that the start failed, 1 that the result is wrong. _Exit runs no
    // destructors, so the child does not tear down its copy of the fixture. A size of 4096 instead
    // of the 64-byte header shows that FFmpeg could complete the file, and the MP4 being alone
    // shows that no GIF was made.
    EXPECT_EXIT(
        {
            if (!start()) std::_Exit(2);
            end_capture_processes();
            const bool kept = capture_files() == std::vector<std::filesystem::path>{recorded_mp4()} &&
                              std::filesystem::file_size(recorded_mp4()) == 4096;
            std::_Exit(ffmpeg.stdin_bytes(0) == "q" && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The end comes while the stop button's finish waits for FFmpeg to finish its file.
TEST_F(RecordingTest, EndingTheProgramDuringAStopLetsFfmpegFinishItsFile) {
    // FFmpeg takes this much longer to end after the q, which leaves time for the program's end to
    // fall into the wait.
    ffmpeg.set("record", "linger", "1");
    // If FFmpeg were killed during the linger, the file would not reach 4096 bytes; ending the
    // program must wait for the stop that is under way.
    EXPECT_EXIT(
        {
            if (!start() || !stop_capture(app)) std::_Exit(2);
            // The finish is stopping FFmpeg: it showed the progress window just before.
            while (!shell.visible("progress")) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            end_capture_processes();
            std::_Exit(std::filesystem::file_size(recorded_mp4()) == 4096 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel
