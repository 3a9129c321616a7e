#pragma once
// The global shortcuts: the recording and screenshot shortcuts the user chooses,
// and Escape, which is grabbed only while the overlay is shown so that the rest
// of the desktop keeps its Escape key.

#include <optional>
#include <string>

#include "common/result.hpp"
#include "main/app.hpp"
#include "main/overlay.hpp"
#include "shell/shell.hpp"

namespace vantrel {

// Replaces all of the program's shortcuts with the recording and the screenshot
// shortcut, stopping at the first one that cannot be registered; an empty text
// stands for no shortcut. `app.shortcuts` tells what it registered.
Result<void> register_shortcuts(App& app, const std::string& recording, const std::string& screenshot);

// Validates a new pair, registers it and saves it; when it cannot be registered or
// saved, the shortcuts in force before are registered again.
Result<void> register_hotkey(App& app, const std::string& hotkey, const std::optional<std::string>& screenshot_hotkey);

// Opens the overlay for a recording, or finishes the running recording.
void toggle_recording(App& app);

// Shows the overlay in `mode` ("record" or "screenshot") for a tray or shortcut
// action, and grabs Escape while the overlay stays shown.
void open_capture_overlay(App& app, CaptureMode mode);

// The actions of the three shortcuts; each acts on a press only.
void on_record_hotkey(App& app, ShortcutState state);
void on_screenshot_hotkey(App& app, ShortcutState state);
void on_escape_hotkey(App& app, ShortcutState state);

}  // namespace vantrel
