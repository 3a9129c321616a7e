#include "main/tray.hpp"

#include "main/shortcuts.hpp"

namespace vantrel {

void on_tray_menu_event(App& app, const std::string& id) {
    if (id == "quit") {
        // Ending the program lets a recording's FFmpeg finish its file first.
        app.shell.exit(0);
    } else if (id == "capture") {
        open_capture_overlay(app, "record");
    } else if (id == "settings") {
        show_main_window(app);
    } else if (id == "check-updates") {
        // The main page runs its update check when it hears this, so it is shown first.
        show_main_window(app);
        (void)app.shell.emit("check-for-updates", "null");
    }
}

void on_tray_icon_click(App& app, const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
        event.state == ButtonState::Released)
        open_capture_overlay(app, "record");
}

void show_main_window(App& app) {
    if (!app.shell.has_window("main")) return;
    (void)app.shell.unminimize("main");
    (void)app.shell.show("main");
    (void)app.shell.set_focus("main");
}

}  // namespace vantrel
