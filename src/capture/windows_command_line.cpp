#include "capture/process.hpp"

namespace vantrel {
namespace {

// The C runtime's rules: inside quotes, backslashes are literal except in front of a
// quote, where 2n backslashes give n and 2n+1 give n and a literal quote.
void append_quoted(std::string& line, std::string_view arg) {
    line.push_back('"');
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line.push_back(c);
    }
    // Backslashes before the closing quote must not escape it.
    line.append(backslashes * 2, '\\');
    line.push_back('"');
}

bool needs_quotes(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line;
    // The program name is split by other rules (no escapes), so it is always quoted whole.
    line.push_back('"');
    line.append(program);
    line.push_back('"');
    for (const std::string& arg : args) {
        line.push_back(' ');
        if (needs_quotes(arg)) {
            append_quoted(line, arg);
        } else {
            line.append(arg);
        }
    }
    return line;
}

}  // namespace vantrel
