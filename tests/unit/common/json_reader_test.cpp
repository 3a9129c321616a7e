/*
 * Checks the JSON reader at two levels: read_json turns text into a value, and read_json_record
 * fills a struct from text by way of a JsonRecord table of member pointers. The record tables come
 * first and are shared by the later tests, while fault_of reduces a read to one string that a
 * table row can compare. Fault texts are compared whole, so both the wording and the line and
 * column where the reader notices a fault are fixed here. The last test applies such a table to an
 * already parsed value, where faults have no position.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vantrel {
namespace {

// Records shaped like the server's replies, to exercise every member kind.
struct AuthResponse {
    std::string api_key;
    std::string email;
};
// Table order is also the element order of the array form, so ["k","e"] fills api_key and then
// email. The name appears in fault texts as "struct AuthResponse", and the number of entries as
// "with 2 elements".
const JsonRecord<AuthResponse> kAuthResponse{"AuthResponse",
                                             {json_text("api_key", &AuthResponse::api_key),
                                              json_text("email", &AuthResponse::email)}};

struct UploadResponse {
    std::string mp4;
    std::optional<std::string> gif;
    uint64_t used = 0;
    uint64_t limit = 0;
};
// gif may be null or left out of an object, but in the array form its place must be filled:
// ["m",1,2] takes 1 for gif and fails with "expected a string". Reordering the entries would
// change what an array means.
const JsonRecord<UploadResponse> kUploadResponse{
    "UploadResponse",
    {json_text("mp4", &UploadResponse::mp4), json_optional_text("gif", &UploadResponse::gif),
     json_u64("used", &UploadResponse::used), json_u64("limit", &UploadResponse::limit)}};

struct UploadEntry {
    std::string id, url, page_url, file_type;
    uint64_t size = 0;
    uint64_t created_at = 0;
    std::optional<std::string> thumb_url;
};
// thumb_url comes last and is Defaulted, so an array may stop after created_at. Six elements are
// enough, while five give "invalid length 5" because created_at is required; the message still
// names the full 7 elements.
const JsonRecord<UploadEntry> kUploadEntry{
    "UploadEntry",
    {json_text("id", &UploadEntry::id), json_text("url", &UploadEntry::url),
     json_text("page_url", &UploadEntry::page_url), json_text("file_type", &UploadEntry::file_type),
     json_u64("size", &UploadEntry::size), json_u64("created_at", &UploadEntry::created_at),
     json_optional_text("thumb_url", &UploadEntry::thumb_url, JsonPresence::Defaulted)}};

struct ListResponse {
    std::vector<UploadEntry> uploads;
    uint64_t used = 0;
    uint64_t limit = 0;
};
// json_list reads the elements of uploads by kUploadEntry, so that table has to be defined
// earlier; objects at namespace scope in one file are constructed in the order of their
// definitions.
const JsonRecord<ListResponse> kListResponse{
    "ListResponse",
    {json_list("uploads", &ListResponse::uploads, kUploadEntry), json_u64("used", &ListResponse::used),
     json_u64("limit", &ListResponse::limit)}};

struct DeleteResponse {
    bool success = false;
    uint64_t used = 0;
    uint64_t limit = 0;
};
const JsonRecord<DeleteResponse> kDeleteResponse{
    "DeleteResponse",
    {json_bool("success", &DeleteResponse::success), json_u64("used", &DeleteResponse::used),
     json_u64("limit", &DeleteResponse::limit)}};

// A record with defaulted members, like the settings.
struct Prefs {
    std::string name;
    uint32_t fps = 0;
    // Stays at 50 when the text gives no quality: the table entry marks the member as Defaulted
    // but holds no value of its own.
    uint32_t quality = 50;
    bool cursor = true;
};
// The Defaulted members follow the required ones, so ["n",0] is a complete array: it sets name and
// fps and leaves the other two at their initializers.
const JsonRecord<Prefs> kPrefs{"Prefs",
                               {json_text("name", &Prefs::name), json_u32("fps", &Prefs::fps),
                                json_u32("quality", &Prefs::quality, JsonPresence::Defaulted),
                                json_bool("cursor", &Prefs::cursor, JsonPresence::Defaulted)}};

// Gives the fault text, or "ok" when the read succeeds, so that one table can hold both outcomes.
// The value that was read is dropped.
template <class R>
std::string fault_of(std::string_view text, const JsonRecord<R>& record) {
    const auto read = read_json_record(text, record);
    return read ? "ok" : read.fault().to_string();
}

// A view made from a plain literal ends at the first NUL byte, so a case with a NUL in its text
// would need an explicit length.
struct FaultCase {
    std::string_view text;
    std::string_view expected;
};

TEST(ReadJson, SyntaxFaultsCarryMessageAndPosition) {
    const FaultCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"<html>", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"[nul]", "expected ident at line 1 column 5"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"01", "invalid number at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-2e308", "number out of range at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1,\n  ]", "trailing comma at line 2 column 3"},
        {"1 x", "trailing characters at line 1 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[\n1,\r\n?]", "expected value at line 3 column 1"},
        {"// note\n{}", "expected value at line 1 column 1"},
        {"{'a':1}", "key must be a string at line 1 column 2"},
        {"NaN", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const auto read = read_json(c.text);
        // Ends the test if the text was read after all, since the next line needs a fault to
        // compare.
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.fault().to_string(), c.expected) << c.text;
    }
}

// The reader accepts 127 open brackets and refuses the 128th as soon as it meets it, hence column
// 128. The closing brackets are not reached.
TEST(ReadJson, RefusesNestingBeyondTheLimit) {
    const auto at_limit = read_json(std::string(127, '[') + std::string(127, ']'));
    EXPECT_TRUE(at_limit);
    const auto beyond = read_json(std::string(128, '[') + std::string(128, ']'));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.fault().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(ReadJson, NumbersKeepTheirKind) {
    using T = nlohmann::json::value_t;
    struct NumberCase {
        std::string_view text;
        T type;
        std::string_view dumped;
    };
    const NumberCase cases[] = {
        {"0", T::number_unsigned, "0"},
        {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
        {"-1", T::number_integer, "-1"},
        {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
        {"-9223372036854775809", T::number_float, "-9.223372036854776e+18"},
        {"18446744073709551616", T::number_float, "1.8446744073709552e+19"},
        {"-0", T::number_float, "-0.0"},
        {"1.5", T::number_float, "1.5"},
        {"1E3", T::number_float, "1000.0"},
        {"2.5e-3", T::number_float, "0.0025"},
        {"1e-400", T::number_float, "0.0"},
        {"123456789012345678901234567890", T::number_float, "1.2345678901234568e+29"},
    };
    for (const auto& c : cases) {
        const auto read = read_json(c.text);
        // The text after << is evaluated only when the assertion fails, so fault() is not called
        // on a successful read.
        ASSERT_TRUE(read) << c.text << ": " << read.fault().to_string();
        // The dump alone can't tell a signed from an unsigned number, as both print the same
        // digits.
        EXPECT_EQ(read.value().type(), c.type) << c.text;
        EXPECT_EQ(read.value().dump(), c.dumped) << c.text;
    }
}

// A repeated key is no fault for read_json: the later "a" replaces the earlier one. Blanks before
// and after the value are accepted, and so is an empty key.
TEST(ReadJson, ReadsStructuresStringsAndEscapes) {
    const auto read = read_json(
        " {\"b\": [true, false, null, {}], \"a\": \"x\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\xC3\xA9\", "
        "\"a\": \"last\", \"\": []}\r\n");
    ASSERT_TRUE(read) << read.fault().to_string();
    // The default nlohmann object keeps its keys sorted, so the dump starts with "" and a although
    // the text began with b.
    EXPECT_EQ(read.value().dump(), R"({"":[],"a":"last","b":[true,false,null,{}]})");
    // The escapes are read again in a string of their own, because the value that held them above
    // was replaced by "last".
    const auto escapes = read_json("\"x\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\\u0000\"");
    ASSERT_TRUE(escapes);
    EXPECT_EQ(escapes.value().get<std::string>(),
              std::string("x\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80", 15) + std::string(1, '\0'));
}

TEST(DescribeJsonValue, NamesValuesAsTheFaultsDo) {
    // The typed initializers choose the number kind stored in the JSON value. The string with the
    // NUL is given its length, 8 bytes, as it would otherwise end at that NUL.
    const std::pair<nlohmann::json, std::string_view> cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {false, "boolean `false`"},
        {uint64_t{5}, "integer `5`"},
        {int64_t{-5}, "integer `-5`"},
        {1.5, "floating point `1.5`"},
        {5.0, "floating point `5.0`"},
        {-0.0, "floating point `-0.0`"},
        {1e21, "floating point `1000000000000000000000.0`"},
        {1e-7, "floating point `0.0000001`"},
        {"x\"\\\t\n\r", "string \"x\\\"\\\\\\t\\n\\r\""},
        {std::string("\x01\x7f\0 \xC2\x85\xC3\xA9", 8), "string \"\\u{1}\\u{7f}\\0 \\u{85}\xC3\xA9\""},
        {nlohmann::json::array(), "sequence"},
        {nlohmann::json::object(), "map"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(describe_json_value(value), expected) << value.dump();
}

TEST(ReadJsonRecord, ReadsObjectAndArrayForms) {
    // Members are matched by key, so their order is free, and the unknown "extra" is passed over
    // with everything nested in it.
    const auto auth = read_json_record(R"({"email":"e@x","extra":{"deep":[1,{"x":null}]},"api_key":"k"})",
                                       kAuthResponse);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth.value().api_key, "k");
    EXPECT_EQ(auth.value().email, "e@x");
    EXPECT_TRUE(read_json_record(R"(["k","e"])", kAuthResponse));

    // The entries mix the forms in one list: an array that stops before thumb_url, an object with
    // it, and an array with an explicit null. The first and the last must both leave thumb_url
    // empty.
    const auto list = read_json_record(
        R"({"uploads":[["a","u","p","mp4",2,1],{"id":"b","url":"u","page_url":"p","file_type":"gif","size":3,)"
        R"("created_at":4,"thumb_url":"t"},["c","u","p","mp4",5,6,null]],"used":18446744073709551615,"limit":100})",
        kListResponse);
    ASSERT_TRUE(list) << list.fault().to_string();
    ASSERT_EQ(list.value().uploads.size(), 3u);
    EXPECT_EQ(list.value().uploads[0].id, "a");
    EXPECT_EQ(list.value().uploads[0].created_at, 1u);
    EXPECT_FALSE(list.value().uploads[0].thumb_url);
    EXPECT_EQ(list.value().uploads[1].thumb_url, "t");
    EXPECT_FALSE(list.value().uploads[2].thumb_url);
    // The largest u64 has to arrive exactly; on a detour through double it would be rounded to
    // 2^64.
    EXPECT_EQ(list.value().used, UINT64_MAX);
    EXPECT_TRUE(read_json_record("[[],0,100]", kListResponse));

    const auto deleted = read_json_record("[false,3,100]", kDeleteResponse);
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(deleted.value().success);

    // An optional text is empty after null, and the read further down shows that the key may also
    // be missing.
    const auto upload = read_json_record(R"({"mp4":"m","gif":null,"used":1,"limit":2})", kUploadResponse);
    ASSERT_TRUE(upload);
    EXPECT_FALSE(upload.value().gif);
    EXPECT_TRUE(read_json_record(R"({"mp4":"m","used":1,"limit":2})", kUploadResponse));

    const auto prefs = read_json_record(R"(["n",0])", kPrefs);
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs.value().quality, 50u);
    EXPECT_TRUE(prefs.value().cursor);
}

// A missing field or a short array is known only at the closing bracket, and its position is
// reported: {"email":"E"} fails at column 13. A wrong scalar is reported at its last byte, but a
// wrong sequence before its bracket is consumed, so {"email":[1]} gives column 9, the colon. A
// duplicate key is reported after any blanks behind it and before its colon.
TEST(ReadJsonRecord, FaultsCarryMessageAndPosition) {
    // "Invalid type" and "invalid value" differ by number kind: 18446744073709551616 has already
    // become a double and has the wrong type for u64, while -1 is an integer with a value that
    // does not fit. 4294967296 for a u32 is likewise a wrong value. The second column is a
    // std::string because fault_of returns a temporary, which a view would outlive.
    const std::tuple<std::string_view, std::string, std::string_view> cases[] = {
        {"", fault_of("", kAuthResponse), "EOF while parsing a value at line 1 column 0"},
        {"<", fault_of("<", kAuthResponse), "expected value at line 1 column 1"},
        {"missing", fault_of(R"({"email":"E"})", kAuthResponse), "missing field `api_key` at line 1 column 13"},
        {"integer", fault_of(R"({"email":5})", kAuthResponse),
         "invalid type: integer `5`, expected a string at line 1 column 10"},
        {"empty array", fault_of("[]", kAuthResponse),
         "invalid length 0, expected struct AuthResponse with 2 elements at line 1 column 2"},
        {"line feed", fault_of("{\"email\":\ntrue}", kAuthResponse),
         "invalid type: boolean `true`, expected a string at line 2 column 4"},
        {"null text", fault_of(R"({"api_key":"k","email":null})", kAuthResponse),
         "invalid type: null, expected a string at line 1 column 27"},
        {"sequence", fault_of(R"({"email":[1]})", kAuthResponse),
         "invalid type: sequence, expected a string at line 1 column 9"},
        {"not a record", fault_of("\"x\"", kAuthResponse),
         "invalid type: string \"x\", expected struct AuthResponse at line 1 column 3"},
        {"number record", fault_of("5", kAuthResponse),
         "invalid type: integer `5`, expected struct AuthResponse at line 1 column 1"},
        {"duplicate", fault_of(R"({"api_key":"a","api_key" :"b"})", kAuthResponse),
         "duplicate field `api_key` at line 1 column 25"},
        {"duplicate optional", fault_of(R"({"gif":null,"gif":"x"})", kUploadResponse),
         "duplicate field `gif` at line 1 column 17"},
        {"extra element", fault_of(R"(["k","e","x"])", kAuthResponse), "trailing characters at line 1 column 10"},
        {"trailing comma", fault_of(R"(["k","e",])", kAuthResponse), "trailing comma at line 1 column 10"},
        {"text after", fault_of(R"({"used":1,"limit":2}x)", kAuthResponse),
         "missing field `api_key` at line 1 column 20"},
        {"gif element needed", fault_of(R"(["m",1,2])", kUploadResponse),
         "invalid type: integer `1`, expected a string at line 1 column 6"},
        {"short upload", fault_of(R"(["m",null,1])", kUploadResponse),
         "invalid length 3, expected struct UploadResponse with 4 elements at line 1 column 12"},
        {"u64 max+1", fault_of(R"(["m",null,18446744073709551616,2])", kUploadResponse),
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 30"},
        {"u64 negative", fault_of(R"(["m",null,-1,2])", kUploadResponse),
         "invalid value: integer `-1`, expected u64 at line 1 column 12"},
        {"u64 minus zero", fault_of(R"(["m",null,-0,2])", kUploadResponse),
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 12"},
        {"u64 fraction", fault_of(R"(["m",null,1.0,2])", kUploadResponse),
         "invalid type: floating point `1.0`, expected u64 at line 1 column 13"},
        {"u64 exponent", fault_of(R"(["m",null,1e3,2])", kUploadResponse),
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 13"},
        {"u64 string", fault_of(R"(["m",null,"1",2])", kUploadResponse),
         "invalid type: string \"1\", expected u64 at line 1 column 13"},
        {"boolean", fault_of(R"({"success":"true","used":1,"limit":2})", kDeleteResponse),
         "invalid type: string \"true\", expected a boolean at line 1 column 17"},
        {"uploads null", fault_of(R"({"uploads":null,"used":1,"limit":2})", kListResponse),
         "invalid type: null, expected a sequence at line 1 column 15"},
        {"bad entry", fault_of(R"([[["a","u","p","mp4",2]],0,1])", kListResponse),
         "invalid length 5, expected struct UploadEntry with 7 elements at line 1 column 23"},
        {"entry not a record", fault_of(R"([[7],0,1])", kListResponse),
         "invalid type: integer `7`, expected struct UploadEntry at line 1 column 3"},
        {"u32 too large", fault_of(R"(["n",4294967296])", kPrefs),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {"u32 max", fault_of(R"(["n",4294967295])", kPrefs), "ok"},
        {"short prefs", fault_of(R"(["n"])", kPrefs),
         "invalid length 1, expected struct Prefs with 4 elements at line 1 column 5"},
        {"unknown bad value", fault_of(R"({"x":[1,,2],"name":"n","fps":1})", kPrefs),
         "expected value at line 1 column 9"},
    };
    for (const auto& [name, actual, expected] : cases) EXPECT_EQ(actual, expected) << name;
}

// With both members present the record itself is complete, so the reader gets as far as the x in
// column 21. In the table above the same text lacks api_key, and that fault comes first, at column
// 20.
TEST(ReadJsonRecord, TrailingTextAfterARecordIsRefused) {
    struct Quota {
        uint64_t used = 0;
        uint64_t limit = 0;
    };
    const JsonRecord<Quota> quota{"QuotaResponse", {json_u64("used", &Quota::used), json_u64("limit", &Quota::limit)}};
    EXPECT_EQ(fault_of(R"({"used":1,"limit":2}x)", quota), "trailing characters at line 1 column 21");
    // Blanks and line breaks after the record are no trailing text.
    EXPECT_EQ(fault_of("{\"used\":1,\"limit\":2}\n\n \t\r\n", quota), "ok");
}

// The limit of 127 levels in read_json does not hold for values that are skipped. Going one call
// deeper per bracket could exhaust the stack here. The number 1e999 is also passed over, so a
// skipped number is checked for its form but not for its range.
TEST(ReadJsonRecord, SkipsUnknownValuesNestedToAnyDepth) {
    const std::string deep = std::string(100000, '[') + "1e999" + std::string(100000, ']');
    const auto read = read_json_record(R"({"x":)" + deep + R"(,"api_key":"k","email":"e"})", kAuthResponse);
    ASSERT_TRUE(read) << read.fault().to_string();
    EXPECT_EQ(read.value().api_key, "k");
}

// Without text there is no position: the message ends after its wording and the line is 0. Surplus
// array elements are counted here, giving "invalid length 6", where the text reader stops at the
// first one with "trailing characters". A fraction such as 29.97 is refused for a u32 and not cut
// to 29.
TEST(ReadJsonRecord, ReadsParsedValuesWithoutPositions) {
    EXPECT_TRUE(read_json_record_from_value(nlohmann::json::parse(R"({"name":"n","fps":30,"other":[1]})"), kPrefs));
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"name":"n"})", "missing field `fps`"},
        {R"({"name":"n","fps":"30"})", "invalid type: string \"30\", expected u32"},
        {R"({"name":"n","fps":29.97})", "invalid type: floating point `29.97`, expected u32"},
        {R"({"name":"n","fps":-1})", "invalid value: integer `-1`, expected u32"},
        {R"(["n",1,2,true,5,6])", "invalid length 6, expected fewer elements in array"},
        {R"(["n"])", "invalid length 1, expected struct Prefs with 4 elements"},
        {R"(7)", "invalid type: integer `7`, expected struct Prefs"},
    };
    for (const auto& [text, expected] : cases) {
        // The texts have to be well-formed JSON, as nlohmann's parse throws on a syntax error
        // before the record is looked at.
        const auto read = read_json_record_from_value(nlohmann::json::parse(text), kPrefs);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.fault().to_string(), expected) << text;
        EXPECT_EQ(read.fault().line, 0u);
    }
}

}  // namespace
}  // namespace vantrel
