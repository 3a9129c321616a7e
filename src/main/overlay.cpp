#include "main/overlay.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "main/geometry.hpp"
#include "main/session.hpp"

namespace vantrel {

void show_capture_overlay(App& app, CaptureMode mode) {
    if (app.on_wayland) {
        (void)app.shell.notify("Capture not possible", kWaylandCaptureReason);
        return;
    }
    if (app.state.is_recording()) return;
    Shell& shell = app.shell;
    if (!shell.has_window("overlay")) return;
    const std::string payload =
        nlohmann::json{{"mode", mode}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // An overlay that is already up keeps its place, so a drag under way goes on.
    if (shell.is_visible("overlay").value_or(false)) {
        (void)shell.emit("capture-mode", payload);
        return;
    }
    if (auto bounds = monitors_bounding_rect(shell, "overlay")) {
        (void)shell.set_position("overlay", {bounds->x, bounds->y});
        (void)shell.set_size("overlay", {bounds->width, bounds->height});
    }
    (void)shell.set_always_on_top("overlay", true);
    (void)shell.show("overlay");
    (void)shell.set_focus("overlay");
    (void)shell.emit("capture-mode", payload);
}

void sleep_pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void clear_screen_for_capture(App& app, const Pause& pause) {
    (void)app.shell.hide("main");
    (void)app.shell.hide("overlay");
    // On a busy machine the main loop may take longer than the pause to get to the
    // hides: the compositor's time to draw the screen beneath starts once they are done.
    (void)app.shell.wait_for_window_changes();
    pause(std::chrono::milliseconds(400));
}

}  // namespace vantrel
