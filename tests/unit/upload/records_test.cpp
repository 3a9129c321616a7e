/*
 * Feeds JSON texts to the strict record readers and compares either the fields or the exact fault
 * text with its line and column. Records are accepted both as objects, with members in any order,
 * and as arrays, where position decides the field. The writers and the debug form are checked
 * against literal output, so member order and escaping are part of the contract. Login and account
 * replies pass these fault texts on to callers, so a change in wording shows there too.
 */
#include "upload/records.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// Folds a read into one string so that tables can compare it. An input that is wrongly accepted
// then shows up as "accepted" instead of asking a successful result for its error.
template <class R>
std::string fault_of(Result<R> read) {
    return read ? std::string("accepted") : read.error();
}

TEST(AuthResponseRead, FaultsWithTheirPositions) {
    struct Case {
        std::string_view json;
        std::string_view fault;
    };
    for (const auto& [json, fault] : std::initializer_list<Case>{
             {"", "EOF while parsing a value at line 1 column 0"},
             {"<html>", "expected value at line 1 column 1"},
             {R"({"email":"E"})", "missing field `api_key` at line 1 column 13"},
             {R"({"email":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
             {"[]", "invalid length 0, expected struct AuthResponse with 2 elements at line 1 column 2"},
             {"{\"email\":\ntrue}", "invalid type: boolean `true`, expected a string at line 2 column 4"},
             {R"({"api_key":"k","email":null})", "invalid type: null, expected a string at line 1 column 27"},
             {R"({"api_key":"k","api_key":"k","email":"e"})", "duplicate field `api_key` at line 1 column 24"},
             {R"(["k","e","x"])", "trailing characters at line 1 column 10"},
             {R"("text")", "invalid type: string \"text\", expected struct AuthResponse at line 1 column 6"},
         }) {
        EXPECT_EQ(fault_of(read_auth_response(json)), fault) << json;
    }
}

TEST(AuthResponseRead, ObjectInAnyOrderArrayFormAndUnknownMembers) {
    // The unknown member is skipped whole, nested values included, and blanks around the record
    // are allowed. Writing it back gives the fixed order, api_key before email, whatever order was
    // read.
    auto auth = read_auth_response(R"( {"extra":{"deep":[1,{"x":null}]},"email":"E","api_key":"K"} )");
    ASSERT_TRUE(auth) << auth.error();
    EXPECT_EQ(auth->api_key, "K");
    EXPECT_EQ(auth->email, "E");
    EXPECT_EQ(write_auth_response(*auth), R"({"api_key":"K","email":"E"})");

    auto array = read_auth_response(R"(["K2","E2"])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(write_auth_response(*array), R"({"api_key":"K2","email":"E2"})");
}

TEST(U64Members, FullRangeAndEveryOtherNumberRejected) {
    // 18446744073709551615 is 2^64 - 1, the largest value a u64 holds. A reader going through
    // double would round it.
    auto max = read_quota_response(R"({"used":18446744073709551615,"limit":0})");
    ASSERT_TRUE(max) << max.error();
    EXPECT_EQ(max->used, 18446744073709551615ull);

    struct Case {
        std::string_view used;
        std::string_view fault_start;
    };
    // One past the maximum no longer fits an integer and is treated as floating point, as is "-0".
    // Whole values written as 1.0 or 1e3 are refused as well, since the notation decides and not
    // the value.
    for (const auto& [used, fault_start] : std::initializer_list<Case>{
             {"18446744073709551616", "invalid type: floating point `"},
             {"-1", "invalid value: integer `-1`, expected u64"},
             {"-0", "invalid type: floating point `"},
             {"1.0", "invalid type: floating point `1.0`, expected u64"},
             {"1e3", "invalid type: floating point `1000.0`, expected u64"},
             {"\"5\"", "invalid type: string \"5\", expected u64"},
         }) {
        std::string json = R"({"used":)" + std::string(used) + R"(,"limit":2})";
        // Only the start is compared, because the position that follows shifts with the length of
        // each number.
        EXPECT_TRUE(fault_of(read_quota_response(json)).starts_with(fault_start)) << json << " -> "
                                                                                  << fault_of(read_quota_response(json));
    }
    EXPECT_EQ(fault_of(read_quota_response(R"({"used":1,"limit":2}x)")), "trailing characters at line 1 column 21");
}

TEST(UploadResponseRead, GifIsOptionalInTheObjectFormButNeededInTheArrayForm) {
    for (std::string_view json : {R"({"mp4":"m","used":1,"limit":2})", R"({"mp4":"m","gif":null,"used":1,"limit":2})",
                                  R"(["m",null,1,2])"}) {
        auto upload = read_upload_response(json);
        ASSERT_TRUE(upload) << json << ": " << upload.error();
        EXPECT_EQ(upload->mp4, "m");
        EXPECT_FALSE(upload->gif);
    }
    auto with_gif = read_upload_response(R"({"gif":"g","mp4":"m","used":1,"limit":2})");
    ASSERT_TRUE(with_gif);
    EXPECT_EQ(with_gif->gif, "g");
    // With null left out, the 1 lands in the second slot, which belongs to gif, and is refused
    // there as a non-string.
    EXPECT_EQ(fault_of(read_upload_response(R"(["m",1,2])")),
              "invalid type: integer `1`, expected a string at line 1 column 6");
    // A null still counts as having seen the member, so the second gif is a duplicate and does not
    // replace it.
    EXPECT_EQ(fault_of(read_upload_response(R"({"mp4":"m","gif":null,"gif":"g","used":1,"limit":2})")),
              "duplicate field `gif` at line 1 column 27");
}

TEST(ListResponseRead, EntriesInBothFormsAndTheGenericAnswer) {
    // The first entry is an array of six: id, url, page_url, file_type, size, created_at. The
    // seventh slot, thumb_url, may be left off and comes out as null. The second entry is an
    // object with an unknown member "x".
    auto list = read_list_response(
        R"({"uploads":[["a","u","p","mp4",2,1],)"
        R"({"id":"b","url":"u2","page_url":"p2","file_type":"gif","size":3,"created_at":4,"thumb_url":"t","x":1}],)"
        R"("used":5,"limit":100})");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->uploads.size(), 2u);
    // This generic JSON value dumps its members in alphabetical order, unlike the writers that
    // keep a record's own order.
    EXPECT_EQ(upload_entry_json(list->uploads[0]).dump(),
              R"({"created_at":1,"file_type":"mp4","id":"a","page_url":"p","size":2,"thumb_url":null,"url":"u"})");
    EXPECT_EQ(upload_entry_json(list->uploads[1]).dump(),
              R"({"created_at":4,"file_type":"gif","id":"b","page_url":"p2","size":3,"thumb_url":"t","url":"u2"})");

    auto empty = read_list_response("[[],0,100]");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->uploads.empty());
    EXPECT_EQ(empty->limit, 100u);

    EXPECT_EQ(fault_of(read_list_response(R"({"uploads":null,"used":0,"limit":1})")),
              "invalid type: null, expected a sequence at line 1 column 15");
    // Five elements stop short of created_at, which is required, so the entry fails. The message
    // still names the full length of 7.
    EXPECT_EQ(fault_of(read_list_response(R"({"uploads":[["a","u","p","mp4",2]],"used":0,"limit":1})")),
              "invalid length 5, expected struct UploadEntry with 7 elements at line 1 column 33");
    EXPECT_EQ(fault_of(read_list_response(R"({"uploads":[5],"used":0,"limit":1})")),
              "invalid type: integer `5`, expected struct UploadEntry at line 1 column 13");
}

TEST(DeleteResponseRead, SuccessMustBeABoolean) {
    auto deleted = read_delete_response("[true,3,100]");
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(deleted->used, 3u);
    // A false success is a valid record at this level; treating it as a failure is left to
    // server_delete_upload.
    auto refused = read_delete_response(R"({"success":false,"used":5,"limit":10})");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success);
    EXPECT_EQ(fault_of(read_delete_response(R"({"success":"true","used":5,"limit":10})")),
              "invalid type: string \"true\", expected a boolean at line 1 column 17");
    EXPECT_EQ(fault_of(read_delete_response(R"({"used":5,"limit":10})")),
              "missing field `success` at line 1 column 21");
}

TEST(Answers, CompactJsonWithEscapes) {
    EXPECT_EQ(write_quota(5, 10), R"({"used":5,"limit":10})");
    EXPECT_EQ(write_auth_response({"k\"\\\x01\t", "\xC3\xA9"}), "{\"api_key\":\"k\\\"\\\\\\u0001\\t\",\"email\":\"\xC3\xA9\"}");
}

TEST(UploadUrlsDebugForm, QuotedTextsAndOptionalGif) {
    EXPECT_EQ(debug_form({"A", "B", 7, 9}), R"(UploadUrls { mp4_url: "A", gif_url: Some("B"), used: 7, limit: 9 })");
    EXPECT_EQ(debug_form({"a\"b\n", std::nullopt, 0, 1}),
              R"(UploadUrls { mp4_url: "a\"b\n", gif_url: None, used: 0, limit: 1 })");
}

}  // namespace
}  // namespace vantrel
