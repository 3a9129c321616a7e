/*
 * Turns a screen rectangle into a PNG path by running FFmpeg to its end: locate the program, get
 * the private capture folder, run, then check the result. Each step's error is returned at once,
 * so FFmpeg starts only when both program and folder exist.
 */
#include "capture/screenshot.hpp"

#include "capture/ffmpeg_args.hpp"
#include "capture/ffmpeg_locate.hpp"
#include "capture/ffmpeg_text.hpp"
#include "capture/process.hpp"
#include "capture/temp_dir.hpp"
#include "common/uuid.hpp"

namespace vantrel {

Result<std::filesystem::path> capture_region_png(Shell& shell, int32_t x, int32_t y, int32_t width, int32_t height) {
    auto ffmpeg = find_ffmpeg(shell);
    if (!ffmpeg) return std::unexpected(ffmpeg.error());
    auto dir = capture_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    // The fresh UUID gives each shot its own name, so the removal after a failure cannot hit an
    // earlier capture.
    std::filesystem::path output = *dir / ("vantrel-shot-" + new_uuid_v4() + ".png");

    RunOptions options;
    options.environment = {{"__COMPAT_LAYER", "HighDpiAware"}};
    options.output_file = output;
    auto run = run_to_end(*ffmpeg, screenshot_args(native_profile(), x, y, width, height, output.native()), options);
    if (!run) return std::unexpected(run.error());
    std::error_code error;
    // Exit status alone is not enough: a zero exit without a file still counts as failure. The
    // error_code overload makes a failed lookup read as absent instead of throwing.
    if (run->status.success() && std::filesystem::exists(std::filesystem::symlink_status(output, error))) {
        return output;
    }
    // A failed grab leaves nothing behind, not even what FFmpeg began to write.
    std::filesystem::remove(output, error);
    const FfmpegLog log = read_ffmpeg_log(run->stderr_text);
    // With no recognised error, the log's last nonblank line serves as the reason.
    const std::string_view reason = log.first_error.empty() ? last_nonblank_line(log.text) : log.first_error;
    return fail("FFmpeg could not capture that region: " + std::string(reason));
}

}  // namespace vantrel
