#pragma once
// The running recording: starting FFmpeg on a screen rectangle, asking it to quit,
// waiting for it and converting the MP4 to GIF.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/process.hpp"
#include "common/result.hpp"
#include "shell/shell.hpp"

namespace vantrel {

// What the log reader has seen: the last line holding more than white space, the
// first line FFmpeg wrote as an error, the first it wrote as an error once asked to
// stop, and whether the stream has ended.
class LogTail {
public:
    void add_line(std::string_view line, bool error = false);
    // From here on FFmpeg is finishing its file.
    void begin_finishing();
    void finish();
    // Waits up to `limit` for the end of the stream and returns the last line.
    std::string last_line_after_end(std::chrono::milliseconds limit);
    // Waits up to `limit` for the end of the stream and returns the first error line.
    std::string first_error_after_end(std::chrono::milliseconds limit);
    // Waits up to `limit` for the end of the stream and returns the first error line
    // written while FFmpeg finished its file.
    std::string first_finishing_error_after_end(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::string last_line_;
    std::string first_error_;
    bool finishing_ = false;
    std::string first_finishing_error_;
    bool finished_ = false;
};

// How long stop_recording waits for FFmpeg to end before it kills it.
struct StopPolling {
    int count = 50;
    std::chrono::milliseconds interval{100};
};

// Whether the recording's FFmpeg ended before a stop asked it to. Shared by the
// process's slot, which asks it to stop, and the thread that watches for its end.
struct FfmpegEnd {
    std::mutex lock;
    bool stop_asked = false;
    bool early = false;
    // Readable once FFmpeg has ended, and bound to that process even after it is reaped.
    UniqueFd pidfd;
};

// The recording's FFmpeg, what it has written to standard error, and the thread
// that watches for its end. Going away, it kills and reaps FFmpeg if a stop has
// not, and waits for the watcher.
struct RecordingProcess {
    RecordingProcess(ChildProcess child, std::shared_ptr<LogTail> log, std::shared_ptr<FfmpegEnd> end)
        : child(std::move(child)), log(std::move(log)), end(std::move(end)) {}
    RecordingProcess(const RecordingProcess&) = delete;
    RecordingProcess& operator=(const RecordingProcess&) = delete;
    ~RecordingProcess();

    // Sends the quit key once, noting whether FFmpeg had already ended by itself.
    void ask_to_stop();
    // Once FFmpeg has been reaped: why it ended, when it ended before a stop asked it to.
    std::optional<std::string> early_end_reason();
    // Once FFmpeg has been reaped after a stop asked it to end: why its file may be
    // incomplete, when it did not finish it cleanly. `killed`: the stop had to kill it
    // after `polling` ran out.
    std::optional<std::string> unfinished_reason(bool killed, StopPolling polling);

    ChildProcess child;
    std::shared_ptr<LogTail> log;
    std::shared_ptr<FfmpegEnd> end;
    std::thread watcher;
};

// The slot of the recording's FFmpeg process: empty, or the process with its
// standard-input pipe until the quit key has been sent.
struct FfmpegProcess {
    std::mutex lock;
    std::optional<RecordingProcess> process;
};

// The output files of the latest recording started; replaced by each start and
// never emptied.
struct RecordingPaths {
    std::mutex lock;
    std::optional<std::filesystem::path> mp4;
    std::optional<std::filesystem::path> gif;
};

// The engine's two slots. An operation that needs both takes `process` first.
struct RecordingSlots {
    FfmpegProcess process;
    RecordingPaths paths;
};

// The process-wide slots that the workflow's recording uses.
RecordingSlots& recording_slots();

// Starts FFmpeg recording the rectangle into "morva-capture-{uuid}.mp4" in the
// capture folder, and returns once it runs. Fails while a recording is running, and
// when FFmpeg ends within its first moments (with FFmpeg's last diagnostic line);
// the slots change only on success. From then on FFmpeg is watched: when it ends
// before a stop has asked it to, `on_early_end` runs once on the watching thread;
// it must not wait for the slots.
Result<void> start_recording(Shell& shell, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t fps,
                             const std::string& audio_device, uint32_t quality, bool show_cursor,
                             std::function<void()> on_early_end = {}, RecordingSlots& slots = recording_slots());

// Writes the quit key "q" to FFmpeg's standard input.
Result<void> write_quit_key(int stdin_fd);

// Sends the quit key if it has not gone yet and returns at once.
void request_ffmpeg_quit(RecordingSlots& slots = recording_slots());

// What a stop yields: the file to upload and, for formats other than "mp4" and
// "gif", the GIF beside the MP4.
struct StoppedRecording {
    std::filesystem::path main_file;
    std::optional<std::filesystem::path> gif_file;
    // Why FFmpeg ended, when it had ended before the stop asked it to: the first error
    // it wrote, else the signal that ended it, else its exit status.
    std::optional<std::string> ended_early;
    // Why the file may be incomplete, when FFmpeg ended after the stop asked it to but
    // did not finish the file cleanly: the stop had to kill it, else the signal that
    // ended it, else the first error it wrote while finishing, else its exit status.
    std::optional<std::string> incomplete;
    // Why no GIF was made, when the conversion asked for failed.
    std::optional<std::string> gif_failure;
};

// Ends the recording (quit key, polls, then kill) and converts it for
// `output_format`. Fails only with "No recording path" when nothing was ever recorded;
// conversion failures yield the MP4 alone and a line on standard error.
Result<StoppedRecording> stop_recording(Shell& shell, const std::string& output_format, StopPolling polling = {},
                                        RecordingSlots& slots = recording_slots());

// For the end of the program, in place of end_child_processes: waits for a start or
// a stop under way, ends the recording's FFmpeg as a stop does (quit key, polls,
// then kill) so that the MP4 it leaves plays, then ends every other child. The
// slot is held throughout, so no recording starts in between.
void end_capture_processes(StopPolling polling = {}, RecordingSlots& slots = recording_slots());

// Why an FFmpeg run ended: the signal that ended it, else the first line it wrote at
// error level, else its exit status.
std::string why_ffmpeg_ended(const ExitStatus& status, const std::string& first_error);

// Copies FFmpeg's standard error to ours, each line as "[{tag}] {line}", until
// the stream ends or a read fails; lines that are not valid UTF-8 are decoded lossily.
// The level that FFmpeg puts at the head of a line ("[error] ") is taken off: it
// only tells the tail which lines are errors.
void ffmpeg_log_reader(const std::string& tag, UniqueFd pipe, std::shared_ptr<LogTail> tail);

}  // namespace vantrel
