/*
 * Ends the recording's FFmpeg and turns what it left into the files the caller wants. Stops go
 * through ask_to_stop, which sends the quit key at most once, so stop_recording may follow
 * request_ffmpeg_quit. stop_recording and end_capture_processes hold the process lock while they
 * wait. The paths have their own lock and outlive the process, so a repeated stop still finds
 * them.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "capture/ffmpeg_args.hpp"
#include "capture/ffmpeg_locate.hpp"
#include "capture/ffmpeg_text.hpp"
#include "capture/recording.hpp"
#include "common/os_error.hpp"

namespace vantrel {
namespace {

// Quit key, then up to the polling's time for FFmpeg to finish its file; killed
// after that, and reaped.
void end_ffmpeg(RecordingProcess& recording, StopPolling polling) {
    recording.ask_to_stop();
    ChildProcess& process = recording.child;
    // The defaults give 50 polls 100 ms apart, about 5 seconds. A failed poll leaves the loop just
    // as an ended process does.
    for (int poll = 0; poll < polling.count; ++poll) {
        auto ended = process.try_wait();
        if (!ended || ended->has_value()) break;
        std::this_thread::sleep_for(polling.interval);
    }
    (void)process.kill();
    (void)process.wait();
}

void remove_ignoring_errors(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

Result<void> write_quit_key(int stdin_fd) {
    while (true) {
        ssize_t written = ::write(stdin_fd, "q", 1);
        if (written == 1) return {};
        if (written == 0) return fail("failed to write the quit key");
        // A write interrupted by a signal wrote nothing, so it is tried again.
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

// The pipe leaves the slot and is closed, so FFmpeg also sees the end of its input.
void RecordingProcess::ask_to_stop() {
    {
        std::lock_guard lock(end->lock);
        if (!end->stop_asked) {
            end->stop_asked = true;
            // Ended already: whatever ended it, it was not this stop.
            pollfd ended{end->pidfd.get(), POLLIN, 0};
            // A timeout of 0 only looks: the pidfd is readable once FFmpeg has ended.
            if (::poll(&ended, 1, 0) > 0) end->early = true;
        }
    }
    if (!child.has_stdin()) return;
    UniqueFd pipe = child.take_stdin();
    (void)write_quit_key(pipe.get());
}

void request_ffmpeg_quit(RecordingSlots& slots) {
    std::lock_guard lock(slots.process.lock);
    if (slots.process.process) slots.process.process->ask_to_stop();
}

void end_capture_processes(StopPolling polling, RecordingSlots& slots) {
    std::lock_guard lock(slots.process.lock);
    // This comes before end_child_processes, which would otherwise end FFmpeg before its MP4 is
    // complete.
    if (slots.process.process) end_ffmpeg(*slots.process.process, polling);
    slots.process.process.reset();
    end_child_processes();
}

Result<StoppedRecording> stop_recording(Shell& shell, const std::string& output_format, StopPolling polling,
                                        RecordingSlots& slots) {
    std::optional<std::string> ended_early;
    {
        std::lock_guard lock(slots.process.lock);
        if (slots.process.process) {
            end_ffmpeg(*slots.process.process, polling);
            // Asked for after end_ffmpeg has reaped the process and before the reset destroys it.
            ended_early = slots.process.process->early_end_reason();
        }
        slots.process.process.reset();
    }

    std::filesystem::path mp4;
    std::filesystem::path gif;
    {
        std::lock_guard lock(slots.paths.lock);
        if (!slots.paths.mp4 || !slots.paths.gif) return fail("No recording path");
        mp4 = *slots.paths.mp4;
        gif = *slots.paths.gif;
    }

    std::error_code size_error;
    uintmax_t size = std::filesystem::file_size(mp4, size_error);
    // An MP4 whose size cannot be read is logged as 0 bytes; the stop goes on.
    if (size_error) size = 0;
    write_diagnostic_line("[stop_recording] sent 'q' to FFmpeg, MP4 file size: " + std::to_string(size) + " bytes");

    if (output_format == "mp4") return StoppedRecording{mp4, std::nullopt, ended_early};

    auto ffmpeg = find_ffmpeg(shell);
    if (!ffmpeg) {
        write_diagnostic_line("FFmpeg not found for GIF conversion: " + ffmpeg.error());
        remove_ignoring_errors(gif);
        return StoppedRecording{mp4, std::nullopt, ended_early};
    }
    RunOptions options;
    options.output_file = gif;
    auto run = run_to_end(*ffmpeg, gif_args(mp4.native(), gif_width_for(output_format), gif.native()), options);
    if (!run || !run->status.success()) {
        write_diagnostic_line(run ? "GIF conversion failed: " + run->stderr_text : "GIF conversion error: " + run.error());
        // A failed run may leave a partial GIF, which must not pass for a result.
        remove_ignoring_errors(gif);
        return StoppedRecording{mp4, std::nullopt, ended_early};
    }
    // The MP4 is dropped only here, once the GIF has been made.
    if (output_format == "gif") {
        remove_ignoring_errors(mp4);
        return StoppedRecording{gif, std::nullopt, ended_early};
    }
    return StoppedRecording{mp4, gif, ended_early};
}

}  // namespace vantrel
