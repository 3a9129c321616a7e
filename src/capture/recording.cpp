#include "capture/recording.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

#include "capture/ffmpeg_args.hpp"
#include "capture/ffmpeg_locate.hpp"
#include "capture/ffmpeg_text.hpp"
#include "capture/temp_dir.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"

namespace vantrel {
namespace {

// A start that fails (a region off the screen, a missing audio device, a CRF that
// the encoder refuses) ends FFmpeg before it writes the MP4's header; one that works
// writes the header as soon as its inputs deliver and its encoders are open. The
// start waits for whichever comes first, up to a limit for inputs slow to deliver.
constexpr auto kStartupLimit = std::chrono::milliseconds(2000);
constexpr auto kStartupPoll = std::chrono::milliseconds(10);
// How long a failed start waits for FFmpeg's last words after it has ended.
constexpr auto kLastWordsLimit = std::chrono::milliseconds(1000);

void print_log_line(const std::string& tag, std::string_view raw, LogTail& tail) {
    auto [line, error] = take_log_level(decode_utf8_lossy(raw));
    write_diagnostic_line("[" + tag + "] " + line);
    tail.add_line(line, error);
}

// Runs from the start of the recording until FFmpeg ends, whoever ends it, and
// tells the workflow when nobody had asked it to.
void watch_for_end(std::shared_ptr<FfmpegEnd> end, std::function<void()> on_early_end) {
    pollfd ended{end->pidfd.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&ended, 1, -1);
    } while (ready < 0 && errno == EINTR);
    // Unwatched, the recording still ends with a stop.
    if (ready < 0) return;
    {
        std::lock_guard lock(end->lock);
        if (end->stop_asked) return;
        end->early = true;
    }
    if (on_early_end) on_early_end();
}

bool has_content(const std::filesystem::path& file) {
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    return !error && size > 0;
}

// Nothing once FFmpeg records into `mp4` (or is still at it after the limit);
// otherwise why it ended: its last diagnostic line, else its exit status.
std::optional<std::string> wait_until_recording(ChildProcess& child, const std::filesystem::path& mp4,
                                                LogTail& tail) {
    auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto ended = child.try_wait();
        if (ended && !ended->has_value()) {
            if (has_content(mp4)) return std::nullopt;
            std::this_thread::sleep_for(kStartupPoll);
            continue;
        }
        std::string last_line = tail.last_line_after_end(kLastWordsLimit);
        if (!last_line.empty()) return last_line;
        if (ended && (*ended)->code) return "FFmpeg ended with exit status " + std::to_string(*(*ended)->code);
        return "FFmpeg ended at once";
    }
    return std::nullopt;
}

}  // namespace

RecordingSlots& recording_slots() {
    static RecordingSlots slots;
    return slots;
}

void LogTail::add_line(std::string_view line, bool error) {
    if (trim_unicode_whitespace(line).empty()) return;
    std::lock_guard lock(mutex_);
    last_line_ = line;
    if (error && first_error_.empty()) first_error_ = line;
    if (error && finishing_ && first_finishing_error_.empty()) first_finishing_error_ = line;
}

void LogTail::begin_finishing() {
    std::lock_guard lock(mutex_);
    finishing_ = true;
}

void LogTail::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    ended_.notify_all();
}

std::string LogTail::last_line_after_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, limit, [&] { return finished_; });
    return last_line_;
}

std::string LogTail::first_error_after_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, limit, [&] { return finished_; });
    return first_error_;
}

std::string LogTail::first_finishing_error_after_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, limit, [&] { return finished_; });
    return first_finishing_error_;
}

RecordingProcess::~RecordingProcess() {
    {
        std::lock_guard lock(end->lock);
        end->stop_asked = true;
    }
    (void)child.kill();
    (void)child.wait();
    if (watcher.joinable()) watcher.join();
}

std::optional<std::string> RecordingProcess::early_end_reason() {
    if (watcher.joinable()) watcher.join();
    {
        std::lock_guard lock(end->lock);
        if (!end->early) return std::nullopt;
    }
    auto status = child.wait();
    return why_ffmpeg_ended(status ? *status : ExitStatus{}, log->first_error_after_end(kLastWordsLimit));
}

std::optional<std::string> RecordingProcess::unfinished_reason(bool killed, StopPolling polling) {
    if (watcher.joinable()) watcher.join();
    if (killed) {
        std::ostringstream seconds;
        seconds << std::chrono::duration<double>(polling.interval * polling.count).count();
        return "FFmpeg did not finish its file within " + seconds.str() + " s and was stopped";
    }
    // FFmpeg reports a file it could not write to the end (the disk filled as it
    // closed it) with an error line, and still ends with status 0.
    auto status = child.wait();
    std::string error = log->first_finishing_error_after_end(kLastWordsLimit);
    if (status && status->success() && error.empty()) return std::nullopt;
    return why_ffmpeg_ended(status ? *status : ExitStatus{}, error);
}

std::string why_ffmpeg_ended(const ExitStatus& status, const std::string& first_error) {
    // A signal from outside explains the end better than anything FFmpeg wrote before it.
    if (status.signal)
        return "FFmpeg was ended by signal " + std::to_string(status.signal) + " (" + ::strsignal(status.signal) + ")";
    if (!first_error.empty()) return first_error;
    if (status.code && *status.code) return "FFmpeg ended with exit status " + std::to_string(*status.code);
    return "FFmpeg ended";
}

void ffmpeg_log_reader(const std::string& tag, UniqueFd pipe, std::shared_ptr<LogTail> tail) {
    std::string pending;
    char buffer[8192];
    while (true) {
        ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t newline = pending.find('\n'); newline != std::string::npos;
             newline = pending.find('\n', start)) {
            std::string_view line(pending.data() + start, newline - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            print_log_line(tag, line, *tail);
            start = newline + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) print_log_line(tag, pending, *tail);
    tail->finish();
}

Result<void> start_recording(Shell& shell, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t fps,
                             const std::string& audio_device, uint32_t quality, bool show_cursor,
                             std::function<void()> on_early_end, RecordingSlots& slots) {
    // Held throughout, so that two starts cannot both find the slot empty.
    std::lock_guard process_lock(slots.process.lock);
    if (slots.process.process) return fail("A recording is already running");

    auto ffmpeg = find_ffmpeg(shell);
    if (!ffmpeg) return std::unexpected(ffmpeg.error());
    auto dir = capture_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    std::string stem = "morva-capture-" + new_uuid_v4();
    std::filesystem::path mp4 = *dir / (stem + ".mp4");
    std::filesystem::path gif = *dir / (stem + ".gif");

    RecordingOptions options{fps, audio_device, quality, show_cursor};
    SpawnOptions spawn_options;
    spawn_options.stdin_mode = Stdio::Pipe;
    spawn_options.stderr_mode = Stdio::Pipe;
    spawn_options.environment = {{"__COMPAT_LAYER", "HighDpiAware"}};
    auto child = spawn_process(
        *ffmpeg, recording_args(native_profile(), x, y, width, height, options, mp4.native()), spawn_options);
    if (!child) return std::unexpected(child.error());

    auto tail = std::make_shared<LogTail>();
    try {
        std::thread(ffmpeg_log_reader, std::string("ffmpeg"), child->take_stderr(), tail).detach();
    } catch (const std::system_error& error) {
        // The child is killed and reaped as it goes out of scope.
        return fail(std::string("Could not start the FFmpeg log reader: ") + error.what());
    }

    auto failed = [&](const std::string& failure) {
        std::error_code ignored;
        std::filesystem::remove(mp4, ignored);
        return fail(failure);
    };
    if (auto failure = wait_until_recording(*child, mp4, *tail)) return failed(*failure);

    auto end = std::make_shared<FfmpegEnd>();
    auto pidfd = child->open_pidfd();
    if (!pidfd) return failed("Could not watch FFmpeg: " + pidfd.error());
    end->pidfd = std::move(*pidfd);
    slots.process.process.emplace(std::move(*child), tail, end);
    try {
        slots.process.process->watcher = std::thread(watch_for_end, end, std::move(on_early_end));
    } catch (const std::system_error& error) {
        slots.process.process.reset();
        return failed(std::string("Could not start watching FFmpeg: ") + error.what());
    }
    std::lock_guard paths_lock(slots.paths.lock);
    slots.paths.mp4 = mp4;
    slots.paths.gif = gif;
    return {};
}

}  // namespace vantrel
