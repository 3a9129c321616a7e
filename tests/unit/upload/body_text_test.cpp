/*
 * Pins down the text handling around a server call: joining the base address and path, encoding an
 * id for a path, naming a status, and turning reply bytes into capped UTF-8. The checks are pure
 * input and output with no server. Table cases print their input on a mismatch, so a failing row
 * can be found.
 */
#include "upload/body_text.hpp"

#include <gtest/gtest.h>

#include "upload/http_client.hpp"

namespace vantrel {
namespace {

TEST(RequestAddress, RemovesEveryTrailingSlashAndNothingElse) {
    struct Case {
        std::string_view base;
        std::string_view expected;
    };
    // Slashes alone are cut from the end, so a backslash, space or question mark stays and the
    // path follows it. A base of only slashes shrinks to nothing, leaving "/api/quota" with no
    // host.
    for (const auto& [base, expected] : std::initializer_list<Case>{
             {"http://h", "http://h/api/quota"},
             {"http://h/", "http://h/api/quota"},
             {"http://h//", "http://h/api/quota"},
             {"http://h/base/", "http://h/base/api/quota"},
             {"http://h\\", "http://h\\/api/quota"},
             {"http://h ", "http://h /api/quota"},
             {"http://h?", "http://h?/api/quota"},
             {"///", "/api/quota"},
             {" HTTP://H", " HTTP://H/api/quota"},
         }) {
        EXPECT_EQ(request_address(base, "/api/quota"), expected) << base;
    }
}

TEST(PathSegment, KeepsUnreservedCharactersAndEncodesEveryOtherByte) {
    EXPECT_EQ(encode_path_segment("abc-XYZ_09.~"), "abc-XYZ_09.~");
    // The percent sign is encoded too, so text that already holds "%20" would come out as "%2520".
    EXPECT_EQ(encode_path_segment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
    EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(encode_path_segment(""), "");
}

TEST(StatusReason, StandardPhraseOrUnknown) {
    EXPECT_EQ(status_with_reason(400), "400 Bad Request");
    EXPECT_EQ(status_with_reason(413), "413 Payload Too Large");
    EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
    EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

TEST(BodyText, DecodedByCharsetWithUtf8Fallback) {
    struct Case {
        std::string_view body;
        std::string_view content_type;
        std::string_view expected;
    };
    // A byte order mark outranks the declared charset: FF FE 68 00 labelled windows-1252 still
    // reads as UTF-16LE "h", and the mark is dropped. Bodies holding NUL bytes need the explicit
    // length 4, since a plain literal would end at the first NUL.
    for (const auto& [body, content_type, expected] : std::initializer_list<Case>{
             {"caf\xC3\xA9", "", "caf\xC3\xA9"},
             {"a\xFF" "b", "text/plain", "a\xEF\xBF\xBD" "b"},
             {"\x80 caf\xE9", "text/plain; charset=windows-1252", "\xE2\x82\xAC caf\xC3\xA9"},
             {"caf\xE9", "text/plain;charset=\"ISO-8859-1\"", "caf\xC3\xA9"},
             {"\xB1", "text/plain; charset=iso-8859-2", "\xC4\x85"},
             {"caf\xE9", "text/plain; charset=no-such-charset", "caf\xEF\xBF\xBD"},
             {std::string_view("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
             {std::string_view("\0h\0i", 4), "text/plain; charset=UTF-16BE", "hi"},
             {std::string_view("\xFF\xFEh\0", 4), "text/plain; charset=windows-1252", "h"},
             {std::string_view("\xFE\xFF\0h", 4), "", "h"},
             {"\xEF\xBB\xBFok", "text/plain; charset=windows-1252", "ok"},
             {std::string_view("\x00\xD8h\0", 4), "text/plain; charset=utf-16le", "\xEF\xBF\xBDh"},
         }) {
        EXPECT_EQ(decode_body_text(body, content_type), expected) << content_type;
    }
}

TEST(ServerText, CappedAtAThousandCharactersWithoutSplittingOne) {
    EXPECT_EQ(cap_server_text(std::string(1000, 'x')), std::string(1000, 'x'));
    EXPECT_EQ(cap_server_text(std::string(5000, 'x')), std::string(1000, 'x'));
    std::string accents;
    for (int i = 0; i < 1001; ++i) accents += "\xC3\xA9";
    // The cap counts characters, not bytes: 1001 two-byte letters keep 1000 of them, which is 2000
    // bytes.
    EXPECT_EQ(cap_server_text(accents), accents.substr(0, 2000));
}

}  // namespace
}  // namespace vantrel
