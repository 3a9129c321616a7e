/*
 * Checks three small text helpers: the wording of operating system errors, fresh version 4 UUIDs,
 * and the handling of UTF-8. The UTF-8 tests use raw bytes to fix how ill-formed input is replaced
 * and which blanks are trimmed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"

namespace vantrel {
namespace {

TEST(OsErrorText, DescribesTheErrorWithItsNumber) {
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
}

TEST(NewUuidV4, IsAFreshVersionFourUuid) {
    // The third group starts with the version, 4, and the fourth with 8, 9, a or b, since its top
    // two bits are fixed to 10.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // A set drops repeats, so 100 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Utf8, ValidatesAndDecodesLossily) {
    // Some literals are split in two because a hex escape takes in all hex digits that follow:
    // "\xFFb" would be read as one escape.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: two ill-formed bytes
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one maximal subpart
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
    };
    for (const auto& [bytes, decoded] : cases) {
        EXPECT_EQ(decode_utf8_lossy(bytes), decoded) << bytes;
        // Decoding leaves valid text unchanged, so being equal to its decoded form is the same as
        // being valid.
        EXPECT_EQ(is_valid_utf8(bytes), bytes == decoded) << bytes;
    }
}

TEST(Utf8, TrimsUnicodeWhitespace) {
    EXPECT_EQ(trim_unicode_whitespace(" \t\n G \r\v\f"), "G");
    EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE3\x80\x80" "Ctrl\xE2\x80\x83"), "Ctrl");  // NBSP, ideographic, em
    EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is no white space
    // An ill-formed byte is neither trimmed nor replaced; just the blank behind it goes.
    EXPECT_EQ(trim_unicode_whitespace("x\xFF "), "x\xFF");
}

}  // namespace
}  // namespace vantrel
