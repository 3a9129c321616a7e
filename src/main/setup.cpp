/*
 * Puts the tray icon up first, then works out which two global shortcuts are in force, gathering
 * the reasons for any departure from the saved pair into one notification. Each saved shortcut is
 * validated and replaced by its default on its own, but registration treats the two as a pair.
 * Later control enters through the two tray handlers, which pass menu choices and icon clicks on
 * to the tray actions.
 */
#include "main/setup.hpp"

#include <algorithm>
#include <cstdio>

#include "main/hotkey.hpp"
#include "main/session.hpp"
#include "main/shortcuts.hpp"
#include "main/tray.hpp"
#include "settings/settings.hpp"

namespace vantrel {
namespace {

void diagnostic(const std::string& line) { std::fprintf(stderr, "[setup] %s\n", line.c_str()); }

std::string shortcuts_in_force(const ShortcutPair& in_force) {
    // An empty text means that nothing was registered for that action.
    auto named = [](const std::string& text) { return text.empty() ? std::string("none") : text; };
    return "Recording shortcut: " + named(in_force.recording) + "\nScreenshot shortcut: " + named(in_force.screenshot);
}

}  // namespace

std::vector<TrayMenuEntry> tray_menu() {
    return {TrayMenuItem{"capture", "Capture"}, TrayMenuItem{"settings", "Settings"},
            TrayMenuItem{"check-updates", "Check for Updates"}, TrayMenuSeparator{}, TrayMenuItem{"quit", "Quit"}};
}

Result<RgbaImage> load_tray_icon(Result<RgbaImage> decoded) {
    if (!decoded) return fail("Failed to load tray icon: " + decoded.error());
    return decoded;
}

std::string fallback_hotkey(const std::string& message) {
    diagnostic("saved hotkey rejected (" + message + "), using default");
    return default_hotkey();
}

std::string fallback_screenshot_hotkey(const std::string& message) {
    diagnostic("saved screenshot hotkey rejected (" + message + "), using default");
    return default_screenshot_hotkey();
}

Result<void> setup(App& app, const std::vector<uint8_t>& tray_icon_png) {
    auto image = load_tray_icon(app.shell.decode_png(tray_icon_png));
    if (!image) return fail(image.error());
    TrayIcon tray;
    tray.image = std::move(*image);
    tray.tooltip = "Morva Clone";
    tray.menu = tray_menu();
    tray.menu_on_left_click = true;
    // Both handlers hold app by reference and run after this function has returned, so app must
    // outlive the tray.
    tray.on_menu_event = [&app](const std::string& id) { on_tray_menu_event(app, id); };
    tray.on_icon_event = [&app](const TrayIconEvent& event) { on_tray_icon_click(app, event); };
    if (auto built = app.shell.set_tray(std::move(tray)); !built) return fail(built.error());
    // Asked after set_tray; a query that fails counts as shown, so the notice needs a definite no.
    if (!app.shell.tray_icon_shown().value_or(true))
        (void)app.shell.notify("No system tray",
                               "This desktop has no system tray to keep Vantrel in, so closing the Vantrel window "
                               "quits Vantrel.");
    if (app.on_wayland) (void)app.shell.notify("No captures in this session", kWaylandCaptureReason);

    const Settings settings = load_settings();
    // Why a saved shortcut is not the one in force, each reason once. The Settings tab
    // shows the saved pair, so without telling the user would press keys that do
    // nothing.
    std::vector<std::string> reasons;
    auto note = [&reasons](const std::string& reason) {
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
    };
    auto hotkey = validate_hotkey(settings.hotkey);
    if (!hotkey) note(hotkey.error());
    const std::string recording = hotkey ? *hotkey : fallback_hotkey(hotkey.error());
    auto screenshot_hotkey = validate_hotkey(settings.screenshot_hotkey);
    if (!screenshot_hotkey) note(screenshot_hotkey.error());
    const std::string screenshot =
        screenshot_hotkey ? *screenshot_hotkey : fallback_screenshot_hotkey(screenshot_hotkey.error());
    if (auto registered = register_shortcuts(app, recording, screenshot); !registered) {
        diagnostic(registered.error() + "; falling back to default shortcuts");
        note(registered.error());
        // This call first drops whatever the failed one registered, so a saved recording shortcut
        // that worked gives way to its default too. If Ctrl+Shift+G then registers and
        // Ctrl+Shift+S does not, app.shortcuts holds only the first, and the notice names "none"
        // for screenshots.
        if (auto defaults = register_shortcuts(app, default_hotkey(), default_screenshot_hotkey()); !defaults) {
            diagnostic("default shortcuts failed too: " + defaults.error());
            note(defaults.error());
        }
    }
    if (!reasons.empty()) {
        std::string body;
        // Each reason ends its own line, so the shortcuts in force start on a fresh one.
        for (const std::string& reason : reasons) body += reason + "\n";
        (void)app.shell.notify("Shortcut unavailable", body + shortcuts_in_force(app.shortcuts));
    }
    return {};
}

}  // namespace vantrel
