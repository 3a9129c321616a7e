/*
 * Checks how shortcut text is split into parts and then accepted or refused. The two helpers build
 * the expected messages, and which of them a case uses tells at which step the text was turned
 * down: for want of a modifier, or because it isn't a usable combination.
 */
#include "main/hotkey.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

std::string needs_modifier(std::string_view text) {
    return "\"" + std::string(text) +
           "\" needs a modifier key (e.g. Ctrl+Shift+G). Only F-keys and media keys work alone";
}

std::string not_a_combination(std::string_view text) {
    return "\"" + std::string(text) + "\" isn't a key combination Vantrel can use";
}

TEST(NormalizeShortcutParts, SplitsTrimsAndRenamesMeta) {
    using Parts = std::vector<std::string_view>;
    // Empty text gives one empty part, not an empty list, so a first part is there to look at.
    EXPECT_EQ(normalize_shortcut_parts(""), Parts{""});
    EXPECT_EQ(normalize_shortcut_parts("Ctrl++G"), (Parts{"Ctrl", "", "G"}));
    EXPECT_EQ(normalize_shortcut_parts("Ctrl+"), (Parts{"Ctrl", ""}));
    // The bytes C2 A0 are a no-break space in UTF-8, so trimming has to cover more than ASCII
    // blanks.
    EXPECT_EQ(normalize_shortcut_parts(" Ctrl \t+\xC2\xA0Shift + G\n"), (Parts{"Ctrl", "Shift", "G"}));
    EXPECT_EQ(normalize_shortcut_parts("meta+META +mEtA+Metas"), (Parts{"Super", "Super", "Super", "Metas"}));
    const std::string text = "Alt+K";
    const auto parts = normalize_shortcut_parts(text);
    // Alt+ takes four characters, so K starts at offset 4. The text must outlive its parts.
    EXPECT_EQ(parts[1].data(), text.data() + 4);  // views into the text, no copies
}

TEST(ValidateHotkey, AnswersTheNormalisedTextOrTheMessage) {
    // F24 may stand alone, but F25 is told to add a modifier. F07 and F024 get past that check and
    // fail as combinations. Messages quote the text as typed, so " G " keeps its spaces, while
    // accepted text comes back trimmed with its case and order kept.
    const std::pair<std::string_view, Result<std::string>> cases[] = {
        {" Ctrl + Shift + G ", "Ctrl+Shift+G"},
        {"ctrl+shift+g", "ctrl+shift+g"},
        {"Meta+G", "Super+G"},
        {"META +g", "Super+g"},
        {"Shift+Ctrl+G", "Shift+Ctrl+G"},
        {"Ctrl+Alt+Shift+Super+Minus", "Ctrl+Alt+Shift+Super+Minus"},
        {"Ctrl+Shift+S", "Ctrl+Shift+S"},
        {"F5", "F5"},
        {"f24", "f24"},
        {"F07", fail(not_a_combination("F07"))},
        {"PrintScreen", "PrintScreen"},
        {"Pause", "Pause"},
        {"MediaPlayPause", "MediaPlayPause"},
        {"AudioVolumeUp", "AudioVolumeUp"},
        {"", fail("Shortcut is empty")},
        {"  \t ", fail("Shortcut is empty")},
        {"G", fail(needs_modifier("G"))},
        {" G ", fail(needs_modifier(" G "))},
        {"F0", fail(needs_modifier("F0"))},
        {"F25", fail(needs_modifier("F25"))},
        {"F", fail(needs_modifier("F"))},
        {"F-5", fail(needs_modifier("F-5"))},
        {"Escape", fail(needs_modifier("Escape"))},
        {"meta", fail(needs_modifier("meta"))},
        {"F024", fail(not_a_combination("F024"))},
        {"MediaFoo", fail(not_a_combination("MediaFoo"))},
        {"Ctrl++G", fail(not_a_combination("Ctrl++G"))},
        {"Ctrl+", fail(not_a_combination("Ctrl+"))},
        {"+", fail(not_a_combination("+"))},
        {"G+Ctrl", fail(not_a_combination("G+Ctrl"))},
        {"Ctrl+Shift", fail(not_a_combination("Ctrl+Shift"))},
        {"Metas+G", fail(not_a_combination("Metas+G"))},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(validate_hotkey(text), expected) << text;
}

}  // namespace
}  // namespace vantrel
