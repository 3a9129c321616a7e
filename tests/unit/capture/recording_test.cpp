/*
 * Records and stops with a fake FFmpeg, whose output, log lines, exit status and reaction to the
 * quit key are set for each test. A start puts the process and the file paths into the shared
 * slots; a stop sends the quit key, waits, reaps the process and converts the MP4 to a GIF unless
 * the format is exactly "mp4". The paths outlive the process, so a stop can follow another stop.
 * When FFmpeg ends without being asked, a callback counts it and the next stop tells why. The
 * closing tests run the quit key writer and the log reader on bare pipes.
 */
#include "capture/recording.hpp"

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/ffmpeg_args.hpp"
#include "fake_ffmpeg.hpp"
#include "shell/fake_shell.hpp"
#include "unit/error_of.hpp"

namespace vantrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testing::error_of;
using namespace std::chrono_literals;

// A stop returns as soon as FFmpeg has ended; the limit holds for a fake FFmpeg that
// is slow to end on a busy machine.
const StopPolling kPolling{250, 20ms};

class Recording : public ::testing::Test {
protected:
    // By default the fake writes a header of 1 byte, records until it reads 'q' and leaves an MP4
    // of 2048 bytes; a conversion writes a GIF of 512 bytes. Tests override single settings, which
    // then hold for later runs in the same test.
    Recording() {
        ffmpeg.set("record", "head", "1");
        ffmpeg.set("record", "wait", "q");
        ffmpeg.set("record", "output", "2048");
        ffmpeg.set("gif", "output", "512");
    }

    Result<void> start(const std::string& audio = "") {
        return start_recording(shell, 100, 50, 1280, 720, 30, audio, 50, true, on_early_end, slots);
    }
    Result<StoppedRecording> stop(const std::string& format, StopPolling polling = kPolling) {
        return stop_recording(shell, format, polling, slots);
    }
    // Copies the path out under the lock. It dereferences without a check, so a start must have
    // succeeded before; any extension but "mp4" gives the GIF.
    std::filesystem::path recorded(const std::string& extension) {
        std::lock_guard lock(slots.paths.lock);
        return extension == "mp4" ? *slots.paths.mp4 : *slots.paths.gif;
    }
    // Tells whether the slot is filled, not whether FFmpeg still runs: a process that has ended
    // stays in the slot until a stop takes it.
    bool process_held() {
        std::lock_guard lock(slots.process.lock);
        return slots.process.process.has_value();
    }
    // Gives -1 for an empty slot. Don't pass that on to kill(), where -1 means every process the
    // caller may signal.
    pid_t ffmpeg_pid() {
        std::lock_guard lock(slots.process.lock);
        return slots.process.process ? slots.process.process->child.pid() : -1;
    }
    // Returns as soon as the count is reached, or after 10 s. The last comparison is for equality,
    // so a callback that came too often fails as well; one that comes later has to be caught by
    // checking the counter again.
    bool wait_for_early_ends(int count) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (early_ends < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return early_ends == count;
    }

    testing::FakeFfmpeg ffmpeg;
    testing::ScopedEnv display{"DISPLAY", ":42"};
    FakeShell shell;
    // Atomic because the callback raises it on another thread while the test polls it.
    std::atomic<int> early_ends = 0;
    std::function<void()> on_early_end = [this] { ++early_ends; };
    // Declared last and so destroyed first: a process still held is dropped while the callback and
    // its counter exist.
    RecordingSlots slots;
};

TEST_F(Recording, StartsFfmpegOnTheRegionAndTheQuitKeyEndsIt) {
    ASSERT_TRUE(start());
    EXPECT_TRUE(process_held());
    auto mp4 = recorded("mp4");
    auto gif = recorded("gif");
    // The recording lies in a folder of its own directly under the temporary folder, hence two
    // parents up.
    EXPECT_EQ(mp4.parent_path().parent_path(), ffmpeg.tmp());
    // The pair differs in its extension alone.
    EXPECT_EQ(mp4.stem(), gif.stem());
    EXPECT_TRUE(mp4.filename().string().starts_with("morva-capture-"));
    EXPECT_EQ(mp4.extension(), ".mp4");
    EXPECT_EQ(gif.extension(), ".gif");

    ASSERT_EQ(ffmpeg.calls(), 1);
    EXPECT_THAT(ffmpeg.args(0),
                ElementsAre("-loglevel", "level+info", "-f", "x11grab", "-framerate", "30", "-grab_x", "100", "-grab_y", "50", "-video_size",
                            "1280x720", "-draw_mouse", "1", "-i", ":42", "-c:v", "libx264", "-preset", "ultrafast",
                            "-crf", "26", "-pix_fmt", "yuv420p", "-force_key_frames", "expr:gte(t,n_forced)",
                            "-movflags", "frag_keyframe+empty_moov", "-flush_packets", "1", "-y", mp4.string()));
    EXPECT_EQ(ffmpeg.env(0).at("__COMPAT_LAYER"), "HighDpiAware");
    EXPECT_EQ(ffmpeg.fds(0), (std::set<int>{0, 1, 2}));

    request_ffmpeg_quit(slots);
    request_ffmpeg_quit(slots);  // the key goes only once
    // Asking FFmpeg to quit doesn't empty the slot; the stop below does.
    EXPECT_TRUE(process_held());
    CaptureStderr();
    auto stopped = stop("mp4");
    std::string diagnostics = GetCapturedStderr();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->main_file, mp4);
    EXPECT_FALSE(stopped->gif_file);
    // Two requests and a stop could each have sent the key, yet a single byte arrived.
    EXPECT_EQ(ffmpeg.stdin_bytes(0), "q");
    EXPECT_THAT(diagnostics, HasSubstr("[stop_recording] sent 'q' to FFmpeg, MP4 file size: 2048 bytes\n"));
    EXPECT_FALSE(process_held());
    EXPECT_EQ(ffmpeg.calls(), 1);  // no conversion for "mp4"
    // The paths stay for a later stop.
    EXPECT_EQ(recorded("mp4"), mp4);
}

TEST_F(Recording, AnAudioDeviceAddsThePulseInput) {
    ASSERT_TRUE(start(std::string(kSpeakerPrefix) + "speakers.monitor"));
    auto args = ffmpeg.args(0);
    // The 32 arguments of a silent recording, 6 for the audio input and 10 for its encoding.
    EXPECT_EQ(args.size(), 48u);
    EXPECT_THAT(std::vector<std::string>(args.begin() + 2, args.begin() + 8),
                ElementsAre("-isync", "1", "-f", "pulse", "-i", "speakers.monitor"));
    // The audio input fills places 2 to 7 and the 14 screen arguments 8 to 21, so the encoding
    // begins at 22.
    EXPECT_THAT(std::vector<std::string>(args.begin() + 22, args.begin() + 32),
                ElementsAre("-c:a", "aac", "-b:a", "128k", "-ac", "2", "-ss", "0", "-fps_mode", "vfr"));
    ASSERT_TRUE(stop("mp4"));
}

TEST_F(Recording, StopConvertsToGifByOutputFormat) {
    struct Case {
        std::string format;
        std::string width;
        bool gif_is_main;
    };
    // Formats are compared exactly. Just "gif" gets the wide GIF and gives up the MP4; an unknown,
    // empty or upper-case name is treated like "both".
    for (const Case& c : {Case{"gif", "960", true}, Case{"both", "640", false}, Case{"webm", "640", false},
                          Case{"MP4", "640", false}, Case{"", "640", false}}) {
        ASSERT_TRUE(start());
        auto mp4 = recorded("mp4");
        auto gif = recorded("gif");
        // Calls are numbered from 0, so the count before the stop is the number of the conversion
        // to come: 1 in the first round, 3 in the second.
        int conversion = ffmpeg.calls();
        auto stopped = stop(c.format);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_THAT(ffmpeg.args(conversion),
                    ElementsAre("-loglevel", "level+info", "-i", mp4.string(), "-vf",
                                "fps=10,scale=" + c.width +
                                    ":-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse",
                                "-loop", "0", "-y", gif.string()))
            << c.format;
        // The variable is set for the recording, not for the conversion.
        EXPECT_EQ(ffmpeg.env(conversion).count("__COMPAT_LAYER"), 0u);
        EXPECT_TRUE(std::filesystem::exists(gif));
        if (c.gif_is_main) {
            EXPECT_EQ(stopped->main_file, gif);
            EXPECT_FALSE(stopped->gif_file);
            EXPECT_FALSE(std::filesystem::exists(mp4));
        } else {
            EXPECT_EQ(stopped->main_file, mp4);
            EXPECT_EQ(stopped->gif_file, gif);
            EXPECT_TRUE(std::filesystem::exists(mp4));
        }
    }
}

TEST_F(Recording, AFailedConversionLeavesTheMp4AloneRemovesTheGifAndSaysWhy) {
    ffmpeg.set("gif", "exit", "1");
    // Errors about a damaged input come first, and do not make a conversion fail.
    ffmpeg.set("gif", "stderr", "[info] first line\n[info] frame=1\r[gif @ 0x1] [error] Error writing trailer: "
                                "No space left on device\n[error] Error closing file\n");
    for (std::string format : {"gif", "both"}) {
        ASSERT_TRUE(start());
        CaptureStderr();
        auto stopped = stop(format);
        std::string diagnostics = GetCapturedStderr();
        ASSERT_TRUE(stopped);
        // Even for "gif" the MP4 becomes the main file again, so a failed conversion doesn't cost
        // the recording.
        EXPECT_EQ(stopped->main_file, recorded("mp4"));
        EXPECT_FALSE(stopped->gif_file);
        // The progress text before the error ends in a carriage return, not a newline, and still
        // the reason begins after it. The level is taken off, and the second error is left out
        // because the first one names the cause.
        EXPECT_EQ(stopped->gif_failure, "[gif @ 0x1] Error writing trailer: No space left on device");
        EXPECT_EQ(stopped->incomplete, std::nullopt);
        EXPECT_TRUE(std::filesystem::exists(recorded("mp4")));
        EXPECT_FALSE(std::filesystem::exists(recorded("gif")));  // the fake wrote it before failing
        // The diagnostics keep the whole log, progress and later errors included, with just the
        // levels removed.
        EXPECT_THAT(diagnostics, HasSubstr("\nGIF conversion failed: first line\nframe=1\r[gif @ 0x1] Error writing "
                                           "trailer: No space left on device\nError closing file\n\n"));
    }
    // Without an error line, the status says why.
    ffmpeg.set("gif", "stderr", "[info] only this\n");
    ASSERT_TRUE(start());
    CaptureStderr();
    auto stopped = stop("gif");
    // The text isn't needed, but the capture must end here: GoogleTest allows one capture of a
    // stream at a time.
    GetCapturedStderr();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->gif_failure, "FFmpeg ended with exit status 1");

    // Errors about the input of a conversion that worked leave the GIF in place.
    ffmpeg.set("gif", "exit", "0");
    ffmpeg.set("gif", "stderr", "[h264 @ 0x2] [error] Invalid NAL unit size (11079 > 881).\n");
    ASSERT_TRUE(start());
    CaptureStderr();
    stopped = stop("both");
    GetCapturedStderr();
    ASSERT_TRUE(stopped);
    // The exit status decides whether a conversion worked; an error line alone doesn't.
    EXPECT_EQ(stopped->gif_file, recorded("gif"));
    EXPECT_EQ(stopped->gif_failure, std::nullopt);
}

TEST_F(Recording, ConversionWithoutFfmpegOrThatCannotStartIsReportedAndTheGifRemoved) {
    ASSERT_TRUE(start());
    // A GIF from earlier shows that the stop removes the file even when no conversion ran to write
    // it.
    std::ofstream(recorded("gif")) << "old gif";
    // Taken away only after the start, which needed PATH to find the fake. With the resource
    // folder failing too, neither place gives an FFmpeg.
    testing::ScopedEnv no_path("PATH", std::nullopt);
    shell.fail_on("resource_dir", "gone");
    CaptureStderr();
    auto stopped = stop("both");
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("FFmpeg not found for GIF conversion: resource dir error: gone\n"));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->main_file, recorded("mp4"));
    EXPECT_FALSE(stopped->gif_file);
    EXPECT_EQ(stopped->gif_failure, "resource dir error: gone");
    EXPECT_FALSE(std::filesystem::exists(recorded("gif")));

    // Found, but not a program: the run cannot be created.
    FakeShell other;
    other.set_resource_dir(ffmpeg.tmp() / "app");
    std::filesystem::create_directories(ffmpeg.tmp() / "app" / "binaries");
    std::ofstream(ffmpeg.tmp() / "app" / "binaries" / "ffmpeg") << "not a program";
    // Without the execute permission the run would fail with "Permission denied" instead of the
    // format error wanted here.
    std::filesystem::permissions(ffmpeg.tmp() / "app" / "binaries" / "ffmpeg", std::filesystem::perms(0755));
    std::ofstream(recorded("gif")) << "old gif";
    CaptureStderr();
    // The first stop has emptied the process slot; this one works from the paths that stayed
    // behind and goes straight to the conversion.
    stopped = stop_recording(other, "gif", kPolling, slots);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("GIF conversion error: Exec format error (os error 8)\n"));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->main_file, recorded("mp4"));
    EXPECT_EQ(stopped->gif_failure, "Exec format error (os error 8)");
    EXPECT_FALSE(std::filesystem::exists(recorded("gif")));
}

TEST_F(Recording, AnFfmpegThatIgnoresTheQuitKeyIsKilledAfterThePolls) {
    ffmpeg.set("record", "wait", "ignore-q");
    ASSERT_TRUE(start());
    auto started = std::chrono::steady_clock::now();
    CaptureStderr();
    // The limit is the number of polls times the pause: 5 x 40 ms = 200 ms, which the message
    // below gives as 0.2 s. With kPolling it would be 250 x 20 ms = 5 s.
    auto stopped = stop("mp4", StopPolling{5, 40ms});
    std::string diagnostics = GetCapturedStderr();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(stopped);
    EXPECT_GE(took, 200ms);  // five polls, five pauses
    EXPECT_LT(took, 5s);
    EXPECT_EQ(ffmpeg.stdin_bytes(0), "q");
    EXPECT_FALSE(process_held());
    // Ended by the stop, not by itself, and its file may be incomplete.
    EXPECT_EQ(stopped->ended_early, std::nullopt);
    EXPECT_EQ(stopped->incomplete, "FFmpeg did not finish its file within 0.2 s and was stopped");
    // A kill by the stop must not reach the callback as an early end.
    EXPECT_EQ(early_ends, 0);
    // Killed with only its header written.
    EXPECT_THAT(diagnostics, HasSubstr("MP4 file size: 1 bytes"));
}

// FFmpeg ends after the quit key: how it finished its file.
TEST_F(Recording, TheStopLearnsWhetherFfmpegFinishedItsFile) {
    struct Case {
        std::string name;
        std::string before_stop;  // standard error while recording
        std::string closing;      // standard error after the quit key
        std::string exit;
        std::optional<std::string> incomplete;
    };
    const Case cases[] = {
        {"clean", "[info] Press [q] to stop\n", "[info] video:2kB\n", "0", std::nullopt},
        // An error while recording that FFmpeg got over is not the file's.
        {"error before the stop", "[x11grab @ 0x1] [error] a passing error\n", "[info] video:2kB\n", "0",
         std::nullopt},
        // The disk filled as FFmpeg closed the file, and it still ends with status 0.
        {"error while finishing", "[x11grab @ 0x1] [error] a passing error\n",
         "[out#0/mp4 @ 0x2] [error] Error writing trailer: No space left on device\n"
         "[error] Error closing file /t/a.mp4: No space left on device\n",
         "0", "[out#0/mp4 @ 0x2] Error writing trailer: No space left on device"},
        {"failure status", "", "[info] video:2kB\n", "1", "FFmpeg ended with exit status 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ffmpeg.set("record", "stderr", c.before_stop);
        ffmpeg.set("record", "closing", c.closing);
        ffmpeg.set("record", "exit", c.exit);
        ASSERT_TRUE(start());
        // The log reader has taken in what FFmpeg wrote before the stop.
        if (!c.before_stop.empty()) {
            // The shared pointer is copied under the lock and polled without it, so the slot stays
            // free for others meanwhile.
            std::shared_ptr<LogTail> log;
            {
                std::lock_guard lock(slots.process.lock);
                log = slots.process.process->log;
            }
            auto deadline = std::chrono::steady_clock::now() + 10s;
            // A limit of 0 ms asks without waiting for the log's end, and the answer is empty
            // until a line has come in. Without this loop the passing error could arrive after the
            // quit key and be blamed on the file. A case that prints nothing skips it, as it would
            // wait the full 10 s.
            while (log->last_line_after_end(0ms).empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
        }
        CaptureStderr();
        auto stopped = stop("mp4");
        GetCapturedStderr();
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->ended_early, std::nullopt);
        // An error after the quit key counts even with exit status 0, and a failure status counts
        // even without an error line.
        EXPECT_EQ(stopped->incomplete, c.incomplete);
    }
}

TEST_F(Recording, AnFfmpegThatEndsBeforeRecordingIsAFailedStartThatChangesNothing) {
    ffmpeg.set("record", "head", "");
    ffmpeg.set("record", "wait", "");
    ffmpeg.set("record", "output", "");
    ffmpeg.set("record", "exit", "1");
    ffmpeg.set("record", "stderr", "[x11grab @ 0x1] Capture area 1280x720 at position 100.50 outside the screen size\n"
                                   ":42: Invalid argument\n\n");
    auto started = start();
    ASSERT_FALSE(started);
    // The last line that isn't empty is the reason here: the blank line after it is skipped, and
    // the line before it isn't used.
    EXPECT_EQ(started.error(), ":42: Invalid argument");
    EXPECT_FALSE(process_held());
    // The failed start left no paths behind, so the stop answers as if there had been no start.
    EXPECT_EQ(error_of(stop("mp4")), "No recording path");

    // An encoder that refuses its settings leaves an empty MP4 behind, which goes too.
    ffmpeg.set("record", "head", "0");
    ffmpeg.set("record", "stderr", "");
    EXPECT_EQ(error_of(start()), "FFmpeg ended with exit status 1");
    auto capture_dir = ffmpeg.tmp() / ("vantrel-" + std::to_string(::geteuid()));
    // The folder itself stays; both failed starts have left nothing in it.
    EXPECT_TRUE(std::filesystem::is_empty(capture_dir));
}

// A process that has ended but is not reaped yet.
bool is_zombie(pid_t pid) {
    // The stat line reads like "812 (sh) Z 1 ...". The name may itself contain spaces and
    // parentheses, so the state is looked for after the last ')'. Text without one gives false.
    std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t after_name = stat.rfind(')');
    return after_name != std::string::npos && stat.compare(after_name, 3, ") Z") == 0;
}

// Signal 0 checks for the process without disturbing it. A zombie still exists for kill(), so true
// means that the process has been reaped, too; a refusal for lack of permission doesn't count as
// gone.
bool is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(Recording, AnFfmpegThatEndsByItselfIsReportedOnceWithWhyItEnded) {
    struct Case {
        std::string name;
        std::string stderr_text;
        std::string exit;
        bool killed;
        std::string reason;
    };
    // Together the cases fix the order of reasons: a signal comes before an error line, and an
    // error line before the exit status, even when that status is 0.
    const Case cases[] = {
        // The first error is the cause; FFmpeg's closing words follow it.
        {"error lines", "[info] Press [q] to stop\n[x11grab @ 0x5a1] [error] Cannot get the image data\n"
                        "[error] :42: Permission denied\n[info] video:2kB audio:0kB\n",
         "0", false, "[x11grab @ 0x5a1] Cannot get the image data"},
        {"no error line", "[info] frame=  69\n", "1", false, "FFmpeg ended with exit status 1"},
        {"killed", "[error] an error before the kill\n", "0", true, "FFmpeg was ended by signal 9 (Killed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        early_ends = 0;
        ffmpeg.set("record", "stderr", c.stderr_text);
        ffmpeg.set("record", "exit", c.exit);
        // For the killed case the fake hangs until the signal below; otherwise it waits for no key
        // and ends by itself.
        ffmpeg.set("record", "wait", c.killed ? "hang" : "");
        ffmpeg.set("record", "linger", "0.3");
        ASSERT_TRUE(start());
        const pid_t pid = ffmpeg_pid();
        if (c.killed) ::kill(pid, SIGKILL);
        ASSERT_TRUE(wait_for_early_ends(1));
        EXPECT_TRUE(process_held());  // the stop reaps it
        CaptureStderr();
        auto stopped = stop("mp4");
        GetCapturedStderr();
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->ended_early, c.reason);
        EXPECT_FALSE(process_held());
        EXPECT_TRUE(is_gone(pid));
        // Checked again after the stop, which must not report the same end a second time.
        EXPECT_EQ(early_ends, 1);
    }
}

// The stop comes after FFmpeg has ended by itself but before its watcher has
// looked: the slot is filled here without a watcher, so that the stop is first.
TEST_F(Recording, AStopAfterFfmpegEndedBeforeTheWatcherLookedStillFindsTheEarlyEnd) {
    // A full recording first, so that the paths are set; without them the stop under test would
    // fail with "No recording path".
    ASSERT_TRUE(start());
    ASSERT_TRUE(stop("mp4"));
    SpawnOptions options;
    options.stdin_mode = Stdio::Pipe;
    auto child = spawn_process("/bin/sh", {"-c", "exit 3"}, options);
    ASSERT_TRUE(child);
    // Kept because the child moves into the slot below. The loop further down waits until this
    // process is a zombie, that is, ended but not reaped, which is the state the stop has to meet.
    const pid_t pid = child->pid();
    auto end = std::make_shared<FfmpegEnd>();
    // Opened while the child is still ours to ask; the record of the end then owns the descriptor.
    auto pidfd = child->open_pidfd();
    ASSERT_TRUE(pidfd);
    end->pidfd = std::move(*pidfd);
    auto log = std::make_shared<LogTail>();
    // No log reader runs here to mark the end of the log, so the test does it.
    log->finish();
    {
        std::lock_guard lock(slots.process.lock);
        slots.process.process.emplace(std::move(*child), log, end);
    }
    while (!is_zombie(pid)) std::this_thread::yield();
    CaptureStderr();
    auto stopped = stop("mp4");
    GetCapturedStderr();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->ended_early, "FFmpeg ended with exit status 3");
    EXPECT_TRUE(is_gone(pid));
}

TEST_F(Recording, ASecondStartIsRefusedWhileARecordingRuns) {
    ASSERT_TRUE(start());
    auto mp4 = recorded("mp4");
    EXPECT_EQ(error_of(start()), "A recording is already running");
    // The refused start ran no second FFmpeg and, as the next check shows, left the paths of the
    // running recording alone.
    EXPECT_EQ(ffmpeg.calls(), 1);
    EXPECT_EQ(recorded("mp4"), mp4);
    ASSERT_TRUE(stop("mp4"));
    ASSERT_TRUE(start());
    // A new recording gets a new name and so doesn't overwrite the one before.
    EXPECT_NE(recorded("mp4"), mp4);
    ASSERT_TRUE(stop("mp4"));
}

TEST_F(Recording, StopBeforeAnyStartRunsNothingAndFails) {
    EXPECT_EQ(error_of(stop("gif", StopPolling{})), "No recording path");
    EXPECT_EQ(ffmpeg.calls(), 0);
    request_ffmpeg_quit(slots);  // nothing to do, nothing happens
}

TEST_F(Recording, StartPassesOnTheErrorsOfFindingFfmpeg) {
    testing::ScopedEnv no_path("PATH", std::nullopt);
    // Asking for the resource folder succeeds here, but the folder doesn't exist. The error is
    // therefore that FFmpeg wasn't found, not that the folder couldn't be named.
    shell.set_resource_dir(ffmpeg.tmp() / "nowhere");
    auto started = start_recording(shell, 0, 0, 10, 10, 30, "", 50, true, {}, slots);
    // The build folder of this checkout has no binaries/ffmpeg.
    EXPECT_EQ(error_of(started), "FFmpeg not found. Install ffmpeg or place it in the binaries directory.");
    EXPECT_FALSE(process_held());
}

TEST(WriteQuitKey, WritesOneByteAndReportsABrokenPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    ASSERT_TRUE(write_quit_key(write_end.get()));
    char byte = 0;
    ASSERT_EQ(::read(read_end.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'q');
    // Spawning anything sets SIGPIPE aside, as the engine does before its first run.
    ASSERT_TRUE(run_to_end("/bin/true", {}));
    // With its last read end closed, the pipe refuses the write. Were SIGPIPE still at its default
    // action, the write would end the test program instead of returning an error.
    read_end.reset();
    EXPECT_EQ(error_of(write_quit_key(write_end.get())), "Broken pipe (os error 32)");
}

TEST(FfmpegLogReader, CopiesEveryLineTaggedDecodingBadBytesAndReadingToTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd write_end(fds[1]);
    std::string input = "Input #0, x11grab\r\nbad \xFF byte\nframe=1\rframe=2\rframe=3\nlast without newline";
    // Written in one go before anybody reads, which works because the text is far smaller than a
    // pipe's buffer.
    ASSERT_EQ(::write(write_end.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // The reader runs on this same thread and goes on to the end of its input. With the write end
    // open that end would never come, and the call below would not return.
    write_end.reset();
    auto tail = std::make_shared<LogTail>();
    CaptureStderr();
    ffmpeg_log_reader("ffmpeg", UniqueFd(fds[0]), tail);
    // A carriage return right before the newline is dropped, while those inside a line stay, so
    // the three progress texts make one line with one tag. The byte FF becomes the replacement
    // character EF BF BD, and the last line gets the newline it lacked.
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("[ffmpeg] Input #0, x11grab\n[ffmpeg] bad \xEF\xBF\xBD byte\n"
                          "[ffmpeg] frame=1\rframe=2\rframe=3\n[ffmpeg] last without newline\n"));
    EXPECT_EQ(tail->last_line_after_end(0ms), "last without newline");
}

TEST(FfmpegLogReader, TakesOffTheLevelAndKeepsTheFirstError) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd write_end(fds[1]);
    std::string input =
        "[info] Press [q] to stop\n[x11grab @ 0x55d0] [error] Cannot get the image data\n"
        "[warning] [not a level] kept\n[error] Conversion failed!\n[a] [error] not after a part's name\n";
    ASSERT_EQ(::write(write_end.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    write_end.reset();
    auto tail = std::make_shared<LogTail>();
    CaptureStderr();
    ffmpeg_log_reader("ffmpeg", UniqueFd(fds[0]), tail);
    // A level is taken off at the start of a line or after a part such as "[x11grab @ 0x55d0]",
    // and just once: "[not a level]" stays. "[a]" has no address, so the "[error]" behind it is
    // ordinary text.
    EXPECT_EQ(GetCapturedStderr(),
              "[ffmpeg] Press [q] to stop\n[ffmpeg] [x11grab @ 0x55d0] Cannot get the image data\n"
              "[ffmpeg] [not a level] kept\n[ffmpeg] Conversion failed!\n[ffmpeg] [a] [error] not after a part's name\n");
    // "Conversion failed!" is an error too, but it comes later and doesn't replace the first.
    EXPECT_EQ(tail->first_error_after_end(0ms), "[x11grab @ 0x55d0] Cannot get the image data");
    EXPECT_EQ(tail->last_line_after_end(0ms), "[a] [error] not after a part's name");
}

}  // namespace
}  // namespace vantrel
