/*
 * Resolves the overlay selection to a desktop rectangle, clears the screen, captures that
 * rectangle to a PNG file and uploads it when a server and a key are set. The rectangle is worked
 * out first, so a bad selection returns an error with the screen still untouched. After that point
 * a failed capture or upload becomes a notification and the command itself still succeeds.
 */
#include "main/screenshot.hpp"

#include <filesystem>
#include <system_error>

#include "capture/screenshot.hpp"
#include "main/geometry.hpp"
#include "settings/settings.hpp"
#include "upload/progress.hpp"
#include "upload/upload.hpp"

namespace vantrel {

Result<void> take_screenshot(App& app, double x, double y, double w, double h, std::optional<double> dpr,
                             const Pause& pause) {
    auto selection = overlay_selection_rect(app, x, y, w, h, dpr);
    if (!selection) return fail(selection.error());
    const ScreenRect rect = selection->rect;
    if (rect.width <= 0 || rect.height <= 0) return fail("Selection too small");

    Shell& shell = app.shell;
    clear_screen_for_capture(app, pause);
    const Settings settings = load_settings();

    auto png = capture_region_png(shell, rect.x, rect.y, rect.width, rect.height);
    if (!png) {
        (void)shell.notify("Screenshot failed", png.error());
    } else {
        (void)shell.show("progress");
        send_progress(shell, "Uploading...", 50);
        // With either one empty nothing is sent, and the PNG stays where the capture wrote it.
        if (!settings.server_url.empty() && !settings.api_key.empty()) {
            auto urls = upload(shell, settings, *png, std::nullopt, "png");
            if (urls) {
                (void)shell.write_clipboard(urls->mp4_url);
                send_upload_complete(shell);
                (void)shell.notify("Screenshot uploaded!", "Link copied: " + urls->mp4_url);
                std::error_code ignored;
                // The local file goes only once the upload has succeeded. The error_code overload
                // does not report a failed removal by exception, so an uploaded screenshot still
                // counts as done.
                std::filesystem::remove(*png, ignored);
            } else {
                (void)shell.notify("Upload failed", urls.error() + "\nScreenshot kept at " + png->string());
            }
        }
    }
    (void)shell.hide("progress");
    return {};
}

}  // namespace vantrel
