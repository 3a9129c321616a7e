/*
 * Parses a version strictly from left to right, each step taking what it has read off the front of
 * `rest`.
 */
#include "shell/context.hpp"

#include <charconv>

namespace vantrel {

Result<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    std::string_view rest = text;
    for (size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (rest.empty() || rest.front() != '.') return fail("invalid version: " + std::string(text));
            rest.remove_prefix(1);
        }
        // A lone "0" is accepted, so "0.1.0" parses while "01.1.0" fails.
        if (rest.empty() || rest.front() < '0' || rest.front() > '9' ||
            (rest.front() == '0' && rest.size() > 1 && rest[1] >= '0' && rest[1] <= '9'))
            return fail("invalid version: " + std::string(text));
        auto [next, error] = std::from_chars(rest.data(), rest.data() + rest.size(), *parts[i]);
        // The first character is known to be a digit, so an error here means that the number does
        // not fit in 64 bits.
        if (error != std::errc()) return fail("invalid version: " + std::string(text));
        rest.remove_prefix(static_cast<size_t>(next - rest.data()));
    }
    // Refuses any suffix, such as the "-beta" in "1.2.3-beta".
    if (!rest.empty()) return fail("invalid version: " + std::string(text));
    return version;
}

}  // namespace vantrel
