#pragma once
// Reading FFmpeg's diagnostic text.

#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Splits at each "\n", dropping a "\r" right before it; the text after the last
// "\n" is a line too (so "a\n" gives "a" and "").
std::vector<std::string_view> split_lines(std::string_view text);

// The last line that holds more than Unicode white space, unchanged, or the empty text when there is none.
std::string_view last_nonblank_line(std::string_view text);

// Writes `line` and a line feed to standard error in one piece, so that lines from
// different threads do not mix.
void write_diagnostic_line(std::string_view line);

}  // namespace vantrel
