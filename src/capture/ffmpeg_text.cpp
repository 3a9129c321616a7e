/*
 * Cuts FFmpeg's output into lines and writes single lines to standard error. The views returned
 * point into the caller's text, which must outlive them.
 */
#include "capture/ffmpeg_text.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/utf8.hpp"

namespace vantrel {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t newline = text.find('\n'); newline != std::string_view::npos; newline = text.find('\n', start)) {
        std::string_view line = text.substr(start, newline - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = newline + 1;
    }
    // Added even when empty, so the result has at least one line; a "\r" at its end stays.
    lines.push_back(text.substr(start));
    return lines;
}

std::string_view last_nonblank_line(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!trim_unicode_whitespace(*it).empty()) return *it;
    }
    return {};
}

void write_diagnostic_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        // An interrupted write is retried and a partial one resumes at the first unwritten byte;
        // other failures drop the rest silently.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        rest.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace vantrel
