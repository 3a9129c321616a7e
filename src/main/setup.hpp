#pragma once
// The set-up step: runs once on the main thread when the windows exist, before
// any tray event, window event or command is handled.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "main/app.hpp"
#include "shell/shell.hpp"

namespace vantrel {

// Builds the tray icon (from the program's embedded 128 x 128 PNG) and its menu,
// then registers the saved shortcuts, falling back to the defaults. Fails only when the tray cannot be built; whatever the
// settings and the shortcut service do afterwards, it succeeds. Never writes the
// settings file.
Result<void> setup(App& app, const std::vector<uint8_t>& tray_icon_png);

// The menu of the tray icon, top to bottom.
std::vector<TrayMenuEntry> tray_menu();

// The decoded embedded icon, or "Failed to load tray icon: {decoder's error}".
Result<RgbaImage> load_tray_icon(Result<RgbaImage> decoded);

// Say on stderr why a saved shortcut was rejected, and give the default in its place.
std::string fallback_hotkey(const std::string& message);
std::string fallback_screenshot_hotkey(const std::string& message);

}  // namespace vantrel
