#include <poll.h>
#include <signal.h>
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
// after that, and reaped. True when the kill is what ended it.
bool end_ffmpeg(RecordingProcess& recording, StopPolling polling) {
    recording.ask_to_stop();
    ChildProcess& process = recording.child;
    bool seen_ended = false;
    for (int poll = 0; poll < polling.count; ++poll) {
        auto ended = process.try_wait();
        if (!ended) break;
        if (ended->has_value()) {
            seen_ended = true;
            break;
        }
        std::this_thread::sleep_for(polling.interval);
    }
    (void)process.kill();
    auto status = process.wait();
    // Ended during the last pause, it has its own status rather than the kill's.
    return !seen_ended && status && status->signal == SIGKILL;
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
            if (::poll(&ended, 1, 0) > 0) end->early = true;
            log->begin_finishing();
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
    StoppedRecording stopped;
    {
        std::lock_guard lock(slots.process.lock);
        if (auto& process = slots.process.process) {
            const bool killed = end_ffmpeg(*process, polling);
            stopped.ended_early = process->early_end_reason();
            if (!stopped.ended_early) stopped.incomplete = process->unfinished_reason(killed, polling);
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
    if (size_error) size = 0;
    write_diagnostic_line("[stop_recording] sent 'q' to FFmpeg, MP4 file size: " + std::to_string(size) + " bytes");

    stopped.main_file = mp4;
    if (output_format == "mp4") return stopped;

    auto conversion_failed = [&](const std::string& why) {
        remove_ignoring_errors(gif);
        stopped.gif_failure = why;
        return stopped;
    };
    auto ffmpeg = find_ffmpeg(shell);
    if (!ffmpeg) {
        write_diagnostic_line("FFmpeg not found for GIF conversion: " + ffmpeg.error());
        return conversion_failed(ffmpeg.error());
    }
    RunOptions options;
    options.output_file = gif;
    auto run = run_to_end(*ffmpeg, gif_args(mp4.native(), gif_width_for(output_format), gif.native()), options);
    if (!run) {
        write_diagnostic_line("GIF conversion error: " + run.error());
        return conversion_failed(run.error());
    }
    // A damaged recording makes FFmpeg write errors about its input while it still
    // converts what plays; only the status says whether the GIF was made.
    if (!run->status.success()) {
        FfmpegLog log = read_ffmpeg_log(run->stderr_text);
        write_diagnostic_line("GIF conversion failed: " + log.text);
        return conversion_failed(why_ffmpeg_ended(run->status, log.first_error));
    }
    if (output_format == "gif") {
        remove_ignoring_errors(mp4);
        stopped.main_file = gif;
        return stopped;
    }
    stopped.gif_file = gif;
    return stopped;
}

}  // namespace vantrel
