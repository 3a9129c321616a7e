/*
 * Validates a shortcut text in two stages: normalize_shortcut_parts cleans the pieces, then
 * validate_hotkey joins them again and tests for emptiness, for a lone key that needs a modifier,
 * and finally with parse_shortcut. Success returns the normalised text, while messages quote the
 * text as it was given.
 */
#include "main/hotkey.hpp"

#include <algorithm>
#include <cctype>

#include "common/shortcut.hpp"
#include "common/utf8.hpp"

namespace vantrel {

namespace {

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    // The unsigned char cast is needed because toupper is undefined for negative values, which
    // UTF-8 bytes can be where char is signed.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// F1-F24 (ASCII digits, leading zeros allowed), Pause, PrintScreen and the
// Media*/Audio* keys may be pressed without a modifier.
bool may_stand_alone(std::string_view key) {
    const std::string upper = ascii_upper(key);
    if (upper.size() >= 2 && upper[0] == 'F') {
        const std::string_view digits = std::string_view(upper).substr(1);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        const size_t first = digits.find_first_not_of('0');
        // Dropping leading zeros and allowing at most two digits keeps stoi in range: "F012" gives
        // 12, while "F0" and "F100" are refused.
        if (first == std::string_view::npos || digits.size() - first > 2) return false;
        const int number = std::stoi(std::string(digits.substr(first)));
        return number >= 1 && number <= 24;
    }
    return upper == "PAUSE" || upper == "PRINTSCREEN" || upper.starts_with("MEDIA") || upper.starts_with("AUDIO");
}

}  // namespace

std::vector<std::string_view> normalize_shortcut_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        const size_t plus = text.find('+');
        std::string_view part = trim_unicode_whitespace(text.substr(0, plus));
        if (part.size() == 4 && ascii_upper(part) == "META") part = "Super";
        // A piece is added before the exit test, so the result has at least one element, even for
        // empty text, and validate_hotkey may call front(). "ctrl + meta+" gives "ctrl", "Super"
        // and an empty piece.
        parts.push_back(part);
        if (plus == std::string_view::npos) return parts;
        text.remove_prefix(plus + 1);
    }
}

Result<std::string> validate_hotkey(std::string_view text) {
    const std::vector<std::string_view> parts = normalize_shortcut_parts(text);
    std::string normalized(parts.front());
    for (size_t i = 1; i < parts.size(); ++i) {
        normalized += '+';
        normalized += parts[i];
    }
    if (trim_unicode_whitespace(normalized).empty()) return fail("Shortcut is empty");
    const std::string quoted = "\"" + std::string(text) + "\"";
    // Only the presence of a "+" is tested here; whether the pieces form a usable combination, as
    // in "A+B", is left to parse_shortcut.
    if (normalized.find('+') == std::string::npos && !may_stand_alone(normalized))
        return fail(quoted + " needs a modifier key (e.g. Ctrl+Shift+G). Only F-keys and media keys work alone");
    if (!parse_shortcut(normalized)) return fail(quoted + " isn't a key combination Vantrel can use");
    return normalized;
}

}  // namespace vantrel
