#include "main/recording.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "capture/ffmpeg_text.hpp"
#include "capture/mp4_fragments.hpp"
#include "capture/recording.hpp"
#include "common/json_reader.hpp"
#include "settings/settings.hpp"
#include "upload/progress.hpp"
#include "upload/upload.hpp"

namespace vantrel {
namespace {

// Where the one recording of the process stands. A start claims Idle; a stop
// claims Recording, or asks a start that is still showing its windows to stop
// once they are up; the finish gives the claim back once FFmpeg has ended.
enum class Phase { Idle, Starting, StopRequested, Recording, Finishing };

std::mutex phase_mutex;
Phase phase = Phase::Idle;

Result<void> claim_start() {
    std::lock_guard lock(phase_mutex);
    if (phase == Phase::Finishing) return fail("The previous recording is still being stopped");
    if (phase != Phase::Idle) return fail("A recording is already running");
    phase = Phase::Starting;
    return {};
}

void abandon_start() {
    std::lock_guard lock(phase_mutex);
    phase = Phase::Idle;
}

// False when a stop arrived while the start was under way: the caller then runs the finish.
bool confirm_start() {
    std::lock_guard lock(phase_mutex);
    if (phase == Phase::StopRequested) {
        phase = Phase::Finishing;
        return false;
    }
    phase = Phase::Recording;
    return true;
}

enum class FinishClaim { Claimed, Deferred, None };

FinishClaim claim_finish() {
    std::lock_guard lock(phase_mutex);
    switch (phase) {
        case Phase::Recording:
            phase = Phase::Finishing;
            return FinishClaim::Claimed;
        case Phase::Starting:
        case Phase::StopRequested:
            phase = Phase::StopRequested;
            return FinishClaim::Deferred;
        default:
            return FinishClaim::None;
    }
}

void release_finish() {
    std::lock_guard lock(phase_mutex);
    phase = Phase::Idle;
}

// The region that the border page of the recording under way was given, for a page
// loaded again to be given it too.
std::mutex region_mutex;
std::optional<RecordingRegion> bordered_region;

void set_bordered_region(std::optional<RecordingRegion> region) {
    std::lock_guard lock(region_mutex);
    bordered_region = region;
}

// FFmpeg ended by itself: the recording is finished as a stop finishes it, by a
// start still under way once its windows are up, and not at all when a stop has
// claimed it first. Waits for nothing, since FFmpeg's watcher calls it.
void finish_after_early_end(App& app) {
    if (claim_finish() == FinishClaim::Claimed) app.shell.spawn([&app] { finish_capture(app); });
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void remove_capture_files(const StoppedRecording& files) {
    remove_quietly(files.main_file);
    if (files.gif_file) remove_quietly(*files.gif_file);
}

// After a failed conversion under "gif" the stop hands back the MP4; it is uploaded
// as what it is, not declared as a GIF.
std::string upload_format(const std::string& output_format, const StoppedRecording& files) {
    if (output_format == "gif" && files.main_file.extension() != ".gif") return "mp4";
    return output_format;
}

// A GIF was made from frames that played; an MP4 that FFmpeg did not finish plays
// once its first fragment is whole.
bool kept_recording_plays(const StoppedRecording& files) {
    return files.main_file.extension() == ".gif" || holds_a_fragment(files.main_file);
}

// Checks, uploads and announces a stopped recording. False when it held no video,
// in which case its files are already gone; when FFmpeg ended before the stop or did
// not finish its file, the user also learns why.
bool deliver_recording(Shell& shell, const Settings& settings, const StoppedRecording& files) {
    write_diagnostic_line(
        "[finish_capture] Recording stopped. MP4: " + quote_for_diagnostics(files.main_file.string()) +
        ", GIF: " + (files.gif_file ? "Some(" + quote_for_diagnostics(files.gif_file->string()) + ")" : "None"));
    if (files.ended_early) write_diagnostic_line("[finish_capture] FFmpeg ended before the stop: " + *files.ended_early);
    if (files.incomplete) write_diagnostic_line("[finish_capture] FFmpeg did not finish the file: " + *files.incomplete);
    // Why the file may not hold the whole recording, and what the user is told of it.
    const std::optional<std::string>& cut = files.ended_early ? files.ended_early : files.incomplete;
    const std::string cut_title = files.ended_early ? "Recording ended early" : "Recording incomplete";
    std::error_code size_error;
    uint64_t size = std::filesystem::file_size(files.main_file, size_error);
    if (size_error) size = 0;
    write_diagnostic_line("[finish_capture] MP4 file size: " + std::to_string(size) + " bytes");
    if (cut && !kept_recording_plays(files)) {
        // Cut short before anything that plays reached the file: what is there is no
        // recording, and naming it as kept would only mislead.
        write_diagnostic_line("[finish_capture] Nothing of the recording plays, removing " + files.main_file.string());
        (void)shell.notify("Recording failed", *cut + "\nNothing of the recording could be kept");
        remove_capture_files(files);
        return false;
    }
    if (size < 1024) {
        write_diagnostic_line(
            "[finish_capture] MP4 too small - FFmpeg likely failed to capture. Check Screen Recording permission.");
        (void)shell.notify("Recording failed",
                           "No video data captured. Check Screen Recording permission in System Preferences \u2192 "
                           "Privacy & Security.");
        remove_capture_files(files);
        return false;
    }
    send_progress(shell, settings.output_format == "mp4" ? "Preparing upload..." : "Converting to GIF...", 20);

    // The lines that come before the outcome's in a notice: why the recording may be
    // cut short, and why there is no GIF.
    std::string why;
    if (cut) why += *cut + "\n";
    if (files.gif_failure) why += "GIF could not be made: " + *files.gif_failure + "\n";
    const std::string kept = "\nRecording kept at " + files.main_file.string();
    bool uploaded = false;
    if (!settings.server_url.empty() && !settings.api_key.empty()) {
        auto urls =
            upload(shell, settings, files.main_file, files.gif_file, upload_format(settings.output_format, files));
        if (urls) {
            write_diagnostic_line("[finish_capture] Upload succeeded: " + debug_form(*urls));
            uploaded = true;
            const std::string link = urls->gif_url.value_or(urls->mp4_url);
            (void)shell.write_clipboard(link);
            send_upload_complete(shell);
            (void)shell.notify(cut ? cut_title : "Capture uploaded!",
                               why + "Link copied: " + link + (files.incomplete ? kept : ""));
        } else {
            write_diagnostic_line("[finish_capture] Upload failed: " + urls.error());
            if (cut) {
                (void)shell.notify(cut_title, why + "Upload failed: " + urls.error() + kept);
            } else {
                (void)shell.notify("Upload failed", why + "Error: " + urls.error() + kept);
            }
        }
    } else {
        write_diagnostic_line("[finish_capture] No server configured, skipping upload");
        if (cut) (void)shell.notify(cut_title, why + "Recording kept at " + files.main_file.string());
    }
    if (!uploaded) {
        write_diagnostic_line("[finish_capture] Upload did not succeed, keeping local capture at " +
                              files.main_file.string());
    } else if (files.incomplete) {
        // Whatever the upload did: the user, told that it may be incomplete, decides
        // what becomes of it.
        write_diagnostic_line("[finish_capture] Keeping the unfinished local capture at " + files.main_file.string());
    } else {
        remove_capture_files(files);
    }
    return true;
}

void show_recording_windows(App& app, const ScreenRect& recorded, double scale, uint64_t started_at) {
    Shell& shell = app.shell;
    std::optional<MonitorUnion> bounds;
    if (shell.has_window("overlay")) bounds = monitors_bounding_rect(shell, "overlay");

    if (shell.has_window("region-border")) {
        if (bounds) {
            (void)shell.set_position("region-border", {bounds->x, bounds->y});
            (void)shell.set_size("region-border", {bounds->width, bounds->height});
        }
        (void)shell.set_ignore_cursor_events("region-border", true);
        (void)shell.set_always_on_top("region-border", true);
        (void)shell.show("region-border");
        RecordingRegion region{
            recorded.x, recorded.y, recorded.width, recorded.height, bounds ? bounds->x : 0, bounds ? bounds->y : 0};
        set_bordered_region(region);
        (void)shell.emit("recording-region", recording_region_json(region));
    }
    if (shell.has_window("recording")) {
        (void)shell.set_position("recording", recording_window_position(recorded, scale, bounds));
        (void)shell.show("recording");
        (void)shell.emit("recording-timer-reset", std::to_string(started_at));
    }
}

}  // namespace

void resend_recording_region(Shell& shell) {
    std::optional<RecordingRegion> region;
    {
        std::lock_guard lock(region_mutex);
        region = bordered_region;
    }
    if (region) (void)shell.emit("recording-region", recording_region_json(*region));
}

std::string recording_region_json(const RecordingRegion& region) {
    nlohmann::ordered_json payload;
    payload["x"] = region.x;
    payload["y"] = region.y;
    payload["w"] = region.w;
    payload["h"] = region.h;
    payload["originX"] = region.origin_x;
    payload["originY"] = region.origin_y;
    return payload.dump();
}

PhysicalPosition recording_window_position(const ScreenRect& recorded, double scale,
                                           const std::optional<MonitorUnion>& bounds) {
    const int64_t width = round_to_i32(200 * scale);
    const int64_t height = round_to_i32(52 * scale);
    const int64_t gap = round_to_i32(8 * scale);
    const int64_t x = recorded.x, y = recorded.y, w = recorded.width, h = recorded.height;
    int64_t left = x + w / 2 - width / 2;
    int64_t top = y - height - gap;
    if (bounds) {
        const int64_t min_x = bounds->x, min_y = bounds->y;
        const int64_t max_x = min_x + bounds->width, max_y = min_y + bounds->height;
        if (top < min_y) {
            if (y + h + gap + height <= max_y) {
                top = y + h + gap;
            } else if (x + w + gap + width <= max_x) {
                left = x + w + gap;
                top = y;
            } else if (x - gap - width >= min_x) {
                left = x - gap - width;
                top = y;
            } else {
                top = y + gap;
            }
        }
        left = std::clamp(left, min_x, std::max(min_x, max_x - width));
        top = std::clamp(top, min_y, std::max(min_y, max_y - height));
    }
    return {saturate_i32(left), saturate_i32(top)};
}

Result<void> start_capture(App& app, double x, double y, double w, double h, std::optional<double> dpr,
                           const Pause& pause) {
    auto selection = overlay_selection_rect(app, x, y, w, h, dpr);
    if (!selection) return fail(selection.error());
    // Even sizes, as the encoder needs them.
    const ScreenRect recorded{selection->rect.x, selection->rect.y, selection->rect.width / 2 * 2,
                              selection->rect.height / 2 * 2};
    if (recorded.width < 10 || recorded.height < 10) return fail("Selection too small");
    const Settings settings = load_settings();
    if (settings.fps == 0) return fail("FPS not configured");
    if (auto claimed = claim_start(); !claimed) return claimed;
    // From the claim on the recording counts as running: the shortcuts and the tray
    // leave the overlay shut over the recording to come, and a stop is taken up as
    // soon as FFmpeg runs.
    app.state.set_recording(true);

    Shell& shell = app.shell;
    clear_screen_for_capture(app, pause);
    // An FFmpeg that ends by itself (the screen shrank, the disk filled, it was killed)
    // ends the recording as a stop would, and only once, whichever comes first.
    auto started = start_recording(shell, recorded.x, recorded.y, recorded.width, recorded.height, settings.fps,
                                   settings.audio_device, settings.quality, settings.show_cursor,
                                   [&app] { finish_after_early_end(app); });
    if (!started) {
        app.state.set_recording(false);
        abandon_start();
        std::string error = "Recording failed to start: " + started.error();
        (void)shell.notify("Recording failed", error);
        return fail(error);
    }

    const uint64_t started_at = unix_millis_now();
    app.state.set_started_at(started_at);
    show_recording_windows(app, recorded, selection->scale, started_at);

    if (!confirm_start()) {
        // Stopped while it was starting: FFmpeg ends at once, the rest of the finish
        // follows now that the windows are all shown.
        request_ffmpeg_quit();
        shell.spawn([&app] { finish_capture(app); });
        return {};
    }
    // Names the recording shortcut in force, which after a fallback at start is not the
    // saved one, read on the main thread that keeps it.
    shell.run_on_main([&app] {
        if (!app.shortcuts.recording.empty())
            (void)app.shell.notify("Recording", "Press " + app.shortcuts.recording + " to stop");
    });
    return {};
}

Result<void> stop_capture(App& app) {
    if (!app.state.is_recording()) return fail("No active capture");
    switch (claim_finish()) {
        case FinishClaim::Claimed:
            // FFmpeg stops recording now, whatever the task pool is busy with; the
            // rest of the finish waits for a thread of the pool.
            request_ffmpeg_quit();
            app.shell.spawn([&app] { finish_capture(app); });
            return {};
        case FinishClaim::Deferred:
            return {};
        case FinishClaim::None:
            break;
    }
    return fail("No active capture");
}

void finish_capture(App& app) {
    Shell& shell = app.shell;
    app.state.set_recording(false);
    app.state.set_started_at(std::nullopt);
    request_ffmpeg_quit();
    set_bordered_region(std::nullopt);
    (void)shell.hide("recording");
    (void)shell.hide("region-border");
    const Settings settings = load_settings();
    write_diagnostic_line("[finish_capture] Starting...");
    (void)shell.show("progress");
    send_progress(shell, "Preparing capture...", 5);

    write_diagnostic_line("[finish_capture] Stopping recording...");
    auto stopped = stop_recording(shell, settings.output_format);
    // FFmpeg has ended and the paths are taken: the next recording may start.
    release_finish();
    if (stopped) {
        if (!deliver_recording(shell, settings, *stopped)) {
            (void)shell.hide("progress");
            return;
        }
    } else {
        write_diagnostic_line("[finish_capture] stop_recording error: " + stopped.error());
        (void)shell.notify("Capture error", "Error: " + stopped.error());
    }
    write_diagnostic_line("[finish_capture] Done, hiding progress window");
    (void)shell.hide("progress");
}

}  // namespace vantrel
