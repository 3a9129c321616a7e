/*
 * Checks parse_shortcut, which turns a text such as "Ctrl+Shift+G" into a set of modifier bits and
 * one key code, or into nothing. The first test covers spellings and aliases, the second runs
 * through letters, digits and function keys, and the third lists texts that must be refused.
 */
#include "common/shortcut.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

struct ReadCase {
    std::string_view text;
    uint8_t modifiers;
    std::string_view code;
};

TEST(ParseShortcut, ReadsModifiersAndOneKey) {
    // Case and blanks around the parts do not matter, nor does the order of modifiers. CmdOrCtrl
    // stands for Control here, so "CmdOrCtrl+Command+Minus" sets both the Control and the Super
    // bit.
    const ReadCase cases[] = {
        {"Ctrl+Shift+G", kModControl | kModShift, "KeyG"},
        {"Ctrl+Shift+S", kModControl | kModShift, "KeyS"},
        {"ctrl+shift+g", kModControl | kModShift, "KeyG"},
        {" Ctrl + Shift +\tG ", kModControl | kModShift, "KeyG"},
        {"Ctrl+Alt+Shift+Super+5", kModControl | kModAlt | kModShift | kModSuper, "Digit5"},
        {"Control+Option+Cmd+KeyA", kModControl | kModAlt | kModSuper, "KeyA"},
        {"CommandOrControl+Digit0", kModControl, "Digit0"},
        {"CmdOrCtrl+Command+Minus", kModControl | kModSuper, "Minus"},
        {"Alt+-", kModAlt, "Minus"},
        {"Alt+/", kModAlt, "Slash"},
        {"Shift+`", kModShift, "Backquote"},
        {"F5", 0, "F5"},
        {"f24", 0, "F24"},
        {"PrintScreen", 0, "PrintScreen"},
        {"PAUSE", 0, "Pause"},
        {"MediaPlayPause", 0, "MediaPlayPause"},
        {"AudioVolumeUp", 0, "AudioVolumeUp"},
        {"Escape", 0, "Escape"},
        {"Ctrl+Space", kModControl, "Space"},
        {"Ctrl+ArrowUp", kModControl, "ArrowUp"},
        {"Super+Numpad7", kModSuper, "Numpad7"},
        {"Shift+Ctrl+G", kModControl | kModShift, "KeyG"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_shortcut(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(*parsed, (Shortcut{c.modifiers, std::string(c.code)})) << c.text;
    }
}

TEST(ParseShortcut, ReadsEveryLetterDigitAndFunctionKeyThePageBuilds) {
    for (char c = 'A'; c <= 'Z'; ++c) {
        EXPECT_EQ(parse_shortcut(std::string("Ctrl+") + c), (Shortcut{kModControl, std::string("Key") + c}));
    }
    for (char c = '0'; c <= '9'; ++c) {
        EXPECT_EQ(parse_shortcut(std::string("Alt+") + c), (Shortcut{kModAlt, std::string("Digit") + c}));
        // Numpad digits keep a code of their own, so Numpad5 and Digit5 are different keys.
        EXPECT_EQ(parse_shortcut(std::string("Alt+Numpad") + c), (Shortcut{kModAlt, std::string("Numpad") + c}));
    }
    for (int n = 1; n <= 24; ++n) {
        const std::string key = "F" + std::to_string(n);
        EXPECT_EQ(parse_shortcut("Shift+" + key), (Shortcut{kModShift, key}));
    }
}

TEST(ParseShortcut, RefusesTextsThatAreNoShortcut) {
    // The key has to be last and single: "G+Ctrl" and "Ctrl+G+H" fail, and so does "Ctrl+Shift",
    // which has no key. Function keys run from F1 to F24 without leading zeros.
    for (std::string_view text : {"", "+", "Ctrl+", "Ctrl++G", "G+Ctrl", "Ctrl+Shift", "Metas+G", "Meta+G",
                                  "F024", "F0", "F25", "F-5", "MediaFoo", "Media", "Ctrl+G+H", "Ctrl+KeyGG",
                                  "Ctrl+Digit", "Ctrl+ShiftLeft", "Hyper+G", "Ctrl+\xC3\xA9", "Ctrl+Key5"}) {
        EXPECT_FALSE(parse_shortcut(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace vantrel
