#pragma once
// The application handle: what every command, handler and task of the program
// reaches the desktop and the shared state through.

#include <string>

#include "main/app_state.hpp"
#include "shell/shell.hpp"

namespace vantrel {

// The recording and the screenshot shortcut as registered; an empty text for one
// that is not.
struct ShortcutPair {
    std::string recording;
    std::string screenshot;

    bool operator==(const ShortcutPair&) const = default;
};

struct App {
    Shell& shell;
    AppState state;
    // The user's shortcuts in force, which a change that cannot be made whole puts
    // back. Main thread only, as every registration is.
    ShortcutPair shortcuts{};
    // The desktop session is a Wayland one, where no capture can be made.
    bool on_wayland = false;
};

}  // namespace vantrel
