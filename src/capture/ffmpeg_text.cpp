/*
 * Turns FFmpeg's raw diagnostic output into text that can be searched and shown. read_ffmpeg_log
 * passes each piece between line ends to take_log_level, which relies on is_log_level to recognise
 * the tag to remove, while last_nonblank_line searches what split_lines returns. The functions
 * that return views copy nothing, so the caller's text must outlive their results. No state is
 * kept between calls.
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
    // Runs even for empty text, so the result holds at least one line; a "\r" at the very end
    // stays, as no "\n" follows it.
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

namespace {

bool is_log_level(std::string_view name) {
    for (std::string_view level : {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug", "trace"})
        if (name == level) return true;
    return false;
}

}  // namespace

// "[x11grab @ 0x55d0c8] [error] Cannot get the image data" comes back as
// "[x11grab @ 0x55d0c8] Cannot get the image data", an error.
std::pair<std::string, bool> take_log_level(std::string_view line) {
    size_t at = 0;
    while (at < line.size() && line[at] == '[') {
        size_t close = line.find(']', at);
        if (close == std::string_view::npos) break;
        std::string_view name = line.substr(at + 1, close - at - 1);
        size_t after = close + 1;
        if (after < line.size() && line[after] == ' ') ++after;
        if (is_log_level(name)) {
            bool error = name == "error" || name == "fatal" || name == "panic";
            return {std::string(line.substr(0, at)) + std::string(line.substr(after)), error};
        }
        // Only a part's name, which holds " @ ", may stand before the level: "[a] [error] b" comes
        // back whole and not as an error.
        if (name.find(" @ ") == std::string_view::npos) break;
        at = after;
    }
    return {std::string(line), false};
}

// FFmpeg heads with its level every line it starts, also after the carriage return
// that ends each progress report.
FfmpegLog read_ffmpeg_log(std::string_view collected) {
    FfmpegLog log;
    size_t start = 0;
    while (true) {
        size_t end = collected.find_first_of("\r\n", start);
        auto [text, error] = take_log_level(collected.substr(start, end == std::string_view::npos ? end : end - start));
        log.text += text;
        // An error whose text is blank is passed over, so that a later one with words can still
        // become first_error.
        if (error && log.first_error.empty() && !trim_unicode_whitespace(text).empty()) log.first_error = text;
        if (end == std::string_view::npos) break;
        log.text += collected[end];
        start = end + 1;
    }
    return log;
}

void write_diagnostic_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::string_view rest = text;
    // One write normally takes the whole line; the loop sends what a partial write left over and
    // gives up on an error other than EINTR.
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        rest.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace vantrel
