#pragma once
// Reading FFmpeg's diagnostic text.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// Splits at each "\n", dropping a "\r" right before it; the text after the last
// "\n" is a line too (so "a\n" gives "a" and "").
std::vector<std::string_view> split_lines(std::string_view text);

// The last line that holds more than Unicode white space, unchanged, or the empty text when there is none.
std::string_view last_nonblank_line(std::string_view text);

// FFmpeg heads each message with its level ("-loglevel level+info"), after the name
// of the part that wrote it: the line without the level, and whether it was an error.
std::pair<std::string, bool> take_log_level(std::string_view line);

// FFmpeg's collected standard error, with the level taken off the head of each line,
// and the first line written as an error.
struct FfmpegLog {
    std::string text;
    std::string first_error;
};
FfmpegLog read_ffmpeg_log(std::string_view collected);

// Writes `line` and a line feed to standard error in one piece, so that lines from
// different threads do not mix.
void write_diagnostic_line(std::string_view line);

}  // namespace vantrel
