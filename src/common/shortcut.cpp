/*
 * Turns a shortcut text into modifier bits and one canonical key code, and lists the codes that
 * can come out. parse_shortcut cuts the text at plus signs: a part followed by a plus must be a
 * modifier name, and the last part must be a key. read_key tries single characters, function keys,
 * prefixed names and then the fixed list, and returns the canonical spelling whatever letter case
 * came in.
 */
#include "common/shortcut.hpp"

#include <array>
#include <cctype>

#include "common/utf8.hpp"

namespace vantrel {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // toupper is defined only for unsigned char values and EOF, so bytes from 0x80 up,
        // negative where char is signed, are cast first.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

struct ModifierName {
    std::string_view name;
    ShortcutModifier modifier;
};

// Names are compared whole, so the order of the rows does not matter. The CmdOrCtrl family means
// Control, while plain Cmd and Command mean Super.
constexpr std::array kModifierNames{
    ModifierName{"ALT", kModAlt},
    ModifierName{"OPTION", kModAlt},
    ModifierName{"CTRL", kModControl},
    ModifierName{"CONTROL", kModControl},
    ModifierName{"CMDORCTRL", kModControl},
    ModifierName{"CMDORCONTROL", kModControl},
    ModifierName{"COMMANDORCTRL", kModControl},
    ModifierName{"COMMANDORCONTROL", kModControl},
    ModifierName{"SHIFT", kModShift},
    ModifierName{"SUPER", kModSuper},
    ModifierName{"CMD", kModSuper},
    ModifierName{"COMMAND", kModSuper},
};

// The key `code` names that a global shortcut can grab, besides KeyA-KeyZ, Digit0-Digit9,
// F1-F24 and Numpad0-Numpad9, which are built below. Modifier keys themselves are left out.
constexpr std::array<std::string_view, 69> kKeyCodes{
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "IntlBackslash",
    "IntlRo", "IntlYen", "Minus", "Period", "Quote", "Semicolon", "Slash",
    "Backspace", "CapsLock", "ContextMenu", "Enter", "Space", "Tab",
    "Delete", "End", "Help", "Home", "Insert", "PageDown", "PageUp",
    "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp",
    "NumLock", "NumpadAdd", "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual",
    "NumpadMultiply", "NumpadSubtract", "NumpadComma",
    "Escape", "PrintScreen", "ScrollLock", "Pause",
    "BrowserBack", "BrowserFavorites", "BrowserForward", "BrowserHome", "BrowserRefresh",
    "BrowserSearch", "BrowserStop", "Eject", "LaunchApp1", "LaunchApp2", "LaunchMail",
    "MediaPlayPause", "MediaSelect", "MediaStop", "MediaTrackNext", "MediaTrackPrevious",
    "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp",
    "Power", "Sleep", "WakeUp", "Convert", "NonConvert", "KanaMode",
};

struct PunctuationKey {
    char character;
    std::string_view code;
};

// Each code here must also stand in kKeyCodes, because shortcut_key_codes takes the punctuation
// keys from there. Plus has no row, as parse_shortcut consumes it as the separator.
constexpr std::array kPunctuationKeys{
    PunctuationKey{'`', "Backquote"}, PunctuationKey{'\\', "Backslash"}, PunctuationKey{'[', "BracketLeft"},
    PunctuationKey{']', "BracketRight"}, PunctuationKey{',', "Comma"},   PunctuationKey{'=', "Equal"},
    PunctuationKey{'-', "Minus"},     PunctuationKey{'.', "Period"},     PunctuationKey{'\'', "Quote"},
    PunctuationKey{';', "Semicolon"}, PunctuationKey{'/', "Slash"},
};

std::optional<ShortcutModifier> read_modifier(std::string_view part) {
    for (const auto& m : kModifierNames) {
        if (equals_ignoring_case(part, m.name)) return m.modifier;
    }
    return std::nullopt;
}

// "F1" to "F24" without leading zeros, any letter case.
std::optional<std::string> read_function_key(std::string_view part) {
    // The zero check turns away F05, so each function key has one accepted number. A lone F never
    // gets here: read_key has already taken it as KeyF.
    if (part.size() < 2 || part.size() > 3 || (part[0] != 'F' && part[0] != 'f') || part[1] == '0') return std::nullopt;
    int number = 0;
    for (char c : part.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 24) return std::nullopt;
    return "F" + std::to_string(number);
}

std::optional<std::string> read_key(std::string_view part) {
    if (part.size() == 1) {
        const unsigned char c = static_cast<unsigned char>(part[0]);
        if (std::isalpha(c)) return std::string("Key") + static_cast<char>(std::toupper(c));
        if (std::isdigit(c)) return std::string("Digit") + static_cast<char>(c);
        for (const auto& p : kPunctuationKeys) {
            if (p.character == part[0]) return std::string(p.code);
        }
        return std::nullopt;
    }
    if (auto f = read_function_key(part)) return f;
    for (std::string_view prefix : {"Key", "Digit", "Numpad"}) {
        // "numpad7" is one character longer than "Numpad" and becomes Numpad7. Key takes only a
        // letter and the other two only a digit, so "Key5" falls through to the list below and is
        // refused.
        if (part.size() == prefix.size() + 1 && equals_ignoring_case(part.substr(0, prefix.size()), prefix)) {
            const unsigned char c = static_cast<unsigned char>(part.back());
            const bool letter = prefix == "Key" && std::isalpha(c);
            const bool digit = prefix != "Key" && std::isdigit(c);
            if (letter || digit) return std::string(prefix) + static_cast<char>(std::toupper(c));
        }
    }
    for (std::string_view code : kKeyCodes) {
        if (equals_ignoring_case(part, code)) return std::string(code);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Shortcut> parse_shortcut(std::string_view text) {
    Shortcut shortcut;
    while (true) {
        const size_t plus = text.find('+');
        const std::string_view part = trim_unicode_whitespace(text.substr(0, plus));
        // This refuses the empty text as well as "Ctrl+" and "Ctrl++", where nothing follows the
        // first plus but the end or another plus.
        if (part.empty()) return std::nullopt;
        // Without a further plus this is the last part, the key. "Ctrl" alone is refused here,
        // since read_key knows no modifier names.
        if (plus == std::string_view::npos) {
            auto code = read_key(part);
            if (!code) return std::nullopt;
            shortcut.code = std::move(*code);
            return shortcut;
        }
        const auto modifier = read_modifier(part);
        if (!modifier) return std::nullopt;
        // The bits are ORed, so naming a modifier twice changes nothing; "Ctrl+Shift+G" gives 2 |
        // 1 = 3.
        shortcut.modifiers |= *modifier;
        text.remove_prefix(plus + 1);
    }
}

// 26 letters, 20 digits, 24 function keys and 69 listed codes make 139. They stay distinct as long
// as kKeyCodes leaves out the families built here.
std::vector<std::string> shortcut_key_codes() {
    std::vector<std::string> codes;
    for (char c = 'A'; c <= 'Z'; ++c) codes.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) {
        codes.push_back(std::string("Digit") + c);
        codes.push_back(std::string("Numpad") + c);
    }
    for (int number = 1; number <= 24; ++number) codes.push_back("F" + std::to_string(number));
    codes.insert(codes.end(), kKeyCodes.begin(), kKeyCodes.end());
    return codes;
}

}  // namespace vantrel
