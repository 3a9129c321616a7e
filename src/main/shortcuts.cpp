#include "main/shortcuts.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/shortcut.hpp"
#include "main/hotkey.hpp"
#include "main/recording.hpp"
#include "settings/settings.hpp"

namespace vantrel {
namespace {

constexpr const char* kEscape = "Escape";
constexpr auto kEscapeWatchInterval = std::chrono::milliseconds(100);

// Key auto-repeat can report a held shortcut as a stream of presses. Only the
// first press after a release acts, so holding the recording shortcut down cannot
// finish a recording and then open the overlay again.
ShortcutHandler once_per_press(ShortcutHandler action) {
    auto held = std::make_shared<std::atomic<bool>>(false);
    return [held, action = std::move(action)](ShortcutState state) {
        if (state == ShortcutState::Released) {
            held->store(false);
            action(state);
        } else if (!held->exchange(true)) {
            action(state);
        }
    };
}

// The same set of modifiers and the same key, whatever the order, case or alias.
// Both texts have passed the validation, so both read.
bool same_combination(const std::string& a, const std::string& b) { return parse_shortcut(a) == parse_shortcut(b); }

std::string valid_or(const std::string& text, std::string fallback) {
    return validate_hotkey(text).value_or(std::move(fallback));
}

ShortcutHandler escape_handler(App& app) {
    return [&app](ShortcutState state) { on_escape_hotkey(app, state); };
}

bool overlay_shown(App& app) { return app.shell.is_visible("overlay").value_or(false); }

// Runs while Escape is grabbed and lets go of it once the overlay is hidden, by
// whichever path hid it (a selection, the page's own cancel, the Escape action).
void release_escape_once_overlay_hidden(App& app) {
    for (;;) {
        std::this_thread::sleep_for(kEscapeWatchInterval);
        if (overlay_shown(app)) continue;
        (void)app.shell.unregister_shortcut(kEscape);
        // The overlay may have been shown again between the query and the release.
        // Its opener then found Escape still grabbed and left the watch to this loop,
        // so grab it back; if someone else holds it by now, their watch goes on.
        if (!overlay_shown(app) || !app.shell.register_shortcut(kEscape, escape_handler(app))) return;
    }
}

// Grabs Escape for the overlay and watches for the overlay to go, which lets it go.
void grab_escape_for_overlay(App& app) {
    if (app.shell.register_shortcut(kEscape, escape_handler(app)))
        app.shell.spawn([&app] { release_escape_once_overlay_hidden(app); });
}

}  // namespace

Result<void> register_shortcuts(App& app, const std::string& recording, const std::string& screenshot) {
    app.shell.unregister_all_shortcuts();
    app.shortcuts = {};
    // Letting go of every grab took the open overlay's Escape with it.
    if (overlay_shown(app)) grab_escape_for_overlay(app);
    auto add = [&app](const std::string& text, ShortcutHandler handler, std::string& in_force) -> Result<void> {
        if (text.empty()) return {};
        if (auto registered = app.shell.register_shortcut(text, std::move(handler)); !registered)
            return fail("Couldn't register \"" + text + "\": " + registered.error());
        in_force = text;
        return {};
    };
    auto record = once_per_press([&app](ShortcutState state) { on_record_hotkey(app, state); });
    if (auto added = add(recording, std::move(record), app.shortcuts.recording); !added) return added;
    auto screenshot_handler = [&app](ShortcutState state) { on_screenshot_hotkey(app, state); };
    return add(screenshot, screenshot_handler, app.shortcuts.screenshot);
}

Result<void> register_hotkey(App& app, const std::string& hotkey, const std::optional<std::string>& screenshot_hotkey) {
    const Settings saved = load_settings();
    auto recording = validate_hotkey(hotkey);
    if (!recording) return fail(recording.error());
    std::string screenshot;
    if (screenshot_hotkey) {
        auto validated = validate_hotkey(*screenshot_hotkey);
        if (!validated) return fail(validated.error());
        screenshot = *validated;
    } else {
        screenshot = valid_or(saved.screenshot_hotkey, default_screenshot_hotkey());
    }
    if (same_combination(*recording, screenshot))
        return fail("The recording and screenshot shortcuts must be different");

    // The shortcuts in force and the settings file change together or not at all.
    // What was in force is put back, not the saved pair: after a fallback at start
    // the saved pair may be the very one that cannot be registered.
    const ShortcutPair earlier = app.shortcuts;
    Result<void> changed = register_shortcuts(app, *recording, screenshot);
    if (changed) {
        changed = update_settings([&](Settings& settings) {
            settings.hotkey = *recording;
            settings.screenshot_hotkey = screenshot;
        });
    }
    if (!changed) (void)register_shortcuts(app, earlier.recording, earlier.screenshot);
    return changed;
}

void toggle_recording(App& app) {
    if (!app.state.is_recording()) {
        open_capture_overlay(app, "record");
        return;
    }
    // A recording whose finish is already claimed goes on being finished.
    (void)stop_capture(app);
}

void open_capture_overlay(App& app, CaptureMode mode) {
    show_capture_overlay(app, mode);
    // Grabbed whether or not the overlay came up: the show may still be queued for
    // the main thread, and the watch lets go within one interval if it stays hidden.
    grab_escape_for_overlay(app);
}

void on_record_hotkey(App& app, ShortcutState state) {
    if (state == ShortcutState::Pressed) toggle_recording(app);
}

void on_screenshot_hotkey(App& app, ShortcutState state) {
    if (state == ShortcutState::Pressed) open_capture_overlay(app, "screenshot");
}

void on_escape_hotkey(App& app, ShortcutState state) {
    if (state != ShortcutState::Pressed || !app.shell.has_window("overlay")) return;
    if (!overlay_shown(app)) return;
    (void)app.shell.hide("overlay");
}

}  // namespace vantrel
