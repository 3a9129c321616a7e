#pragma once
// Starting and finishing a screen recording. One recording runs at a time and is
// finished once: the start is claimed before any window is hidden, and the stop
// button, the recording shortcut and an FFmpeg that ends by itself each claim the
// finish before acting, so two of them close together never run two finishes over
// the same files.

#include <optional>
#include <string>

#include "common/result.hpp"
#include "main/app.hpp"
#include "main/geometry.hpp"
#include "main/overlay.hpp"

namespace vantrel {

// The payload of "recording-region": the recorded rectangle in physical desktop
// pixels and the origin of the border window laid over the monitors.
struct RecordingRegion {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    int32_t origin_x = 0;
    int32_t origin_y = 0;
};

// {"x","y","w","h","originX","originY"} in that order.
std::string recording_region_json(const RecordingRegion& region);

// Sends the border page the region of the recording under way again, when one is.
void resend_recording_region(Shell& shell);

// Where the small "recording" window goes for the recorded rectangle at scale s:
// outside the rectangle wherever the monitors leave room (above, else below, else
// beside it), since X11 cannot keep a window out of the recording; inside its top
// edge only when none of those fit.
PhysicalPosition recording_window_position(const ScreenRect& recorded, double scale,
                                           const std::optional<MonitorUnion>& bounds);

// The command of the overlay page in record mode. Fails before anything is hidden
// ("Overlay window not found", "Selection too small", "FPS not configured", or while
// another recording starts, runs or is being stopped), or with "Recording failed
// to start: {}" when FFmpeg does not start; that failure is also notified, since
// the overlay page that would show it is hidden by then.
Result<void> start_capture(App& app, double x, double y, double w, double h, std::optional<double> dpr,
                           const Pause& pause = sleep_pause);

// The stop button's command, and the recording shortcut's stop: claims the finish,
// sends FFmpeg its quit key at once and runs the rest of the finish as a task. A
// recording still starting is stopped as soon as it has started. Fails with "No
// active capture" when no recording runs or its finish is already claimed.
Result<void> stop_capture(App& app);

// Ends the recording whose finish the caller has claimed: stops FFmpeg, converts,
// uploads, copies the link and tells the user. Reports through notifications only.
void finish_capture(App& app);

}  // namespace vantrel
