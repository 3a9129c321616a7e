#pragma once
// What the tray icon and its menu do.

#include <string>

#include "main/app.hpp"
#include "shell/shell.hpp"

namespace vantrel {

// Acts on the chosen menu entry: "capture", "settings", "check-updates" or "quit".
void on_tray_menu_event(App& app, const std::string& id);
// Opens the overlay for a recording on a left-button release; ignores every other event.
void on_tray_icon_click(App& app, const TrayIconEvent& event);
// Brings "main" back: unminimize, show, focus, each tried whatever the one before did.
void show_main_window(App& app);

}  // namespace vantrel
