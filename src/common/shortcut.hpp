#pragma once
// Reading a global-shortcut text into modifiers and one key. Pure; the X11 backend
// maps the key code to a keysym, the shortcut validation only asks whether it reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

enum ShortcutModifier : uint8_t { kModShift = 1, kModControl = 2, kModAlt = 4, kModSuper = 8 };

struct Shortcut {
    uint8_t modifiers = 0;  // ShortcutModifier bits
    std::string code;       // W3C KeyboardEvent `code` in canonical form: "KeyG", "Digit5", "F5", "Space",
                            // "ArrowUp", "PrintScreen", "Pause", "MediaPlayPause", "AudioVolumeUp", "Escape", "Minus", ...
    bool operator==(const Shortcut&) const = default;
};

// Reads "Ctrl+Shift+G"-style text: parts split at "+" and trimmed, modifiers first,
// then exactly one key, letter case ignored. Modifier names: Alt/Option, Ctrl/Control/
// CmdOrCtrl/CmdOrControl/CommandOrCtrl/CommandOrControl, Shift, Super/Cmd/Command.
// Keys: the W3C `code` names, letters and digits also without their Key/Digit prefix,
// and single punctuation characters for their keys. Returns nothing when the text is
// not such a shortcut.
std::optional<Shortcut> parse_shortcut(std::string_view text);

// Every key `code` that parse_shortcut can yield, each once.
std::vector<std::string> shortcut_key_codes();

}  // namespace vantrel
