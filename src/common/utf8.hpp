#pragma once
// UTF-8 helpers shared by the JSON reader, the settings file and the shortcut texts.
// This header stays free of <expected>: the fuzz target is built with clang 14.

#include <string>
#include <string_view>

namespace vantrel {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t code_point);

// The text without leading and trailing Unicode white space (the White_Space
// property: ASCII blanks and controls 9-13, NEL, NBSP, the U+2000 spaces, ...).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace vantrel
