#pragma once
// System-wide shortcuts on X11: passive key grabs on the root window.

#include <string>
#include <string_view>
#include <vector>

#include <X11/Xlib.h>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace vantrel {

// The keysym of a key named by its W3C KeyboardEvent code ("KeyG", "F5",
// "PrintScreen", "MediaPlayPause"), or NoSymbol.
KeySym keysym_of(std::string_view code);

// Main thread only. Handlers run on the main thread: once per press (auto-repeat
// is filtered) and once on the release.
class GlobalShortcuts {
public:
    GlobalShortcuts();
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    Result<void> add(std::string_view text, ShortcutHandler handler);
    Result<void> remove(std::string_view text);
    void remove_all();

    // Takes a key event of one of our grabs; false for any other event.
    bool handle(const XKeyEvent& key);

private:
    struct Entry {
        std::string text;
        KeyCode keycode = 0;
        unsigned modifiers = 0;
        ShortcutHandler handler;
        bool pressed = false;
    };

    // Grabs the combination with every state of the lock keys; returns the X error, 0 when none.
    int grab(const Entry& entry);
    void ungrab(const Entry& entry);

    Display* display_;
    Window root_;
    unsigned num_lock_mask_;
    std::vector<Entry> entries_;
};

}  // namespace vantrel
