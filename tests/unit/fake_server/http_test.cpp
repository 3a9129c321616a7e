/*
 * Checks the server's text handling without opening a socket: request heads, header parameters,
 * multipart bodies, response heads, percent escapes and fault specs go in as values, and the
 * results are compared directly. Malformed inputs stand mostly in tables, and each must give a
 * failed result or no value. The tests share no state and need no order.
 */
#include "fake_server/http.hpp"

#include <gtest/gtest.h>

#include "fake_server/fault.hpp"

namespace vantrel::fake_server {
namespace {

TEST(FakeServerHttp, ParsesRequestHead) {
    // The target keeps the query and the path loses it, but %2F stays encoded in the path, so an
    // escaped slash is not mistaken for a separator. Header names match without case, and the
    // value loses its outer spaces only: "  k 1 " becomes "k 1".
    auto request = parse_head("DELETE /base/api/upload/a%2Fb?x=1 HTTP/1.1\r\nHost: h\r\nx-api-key:  k 1 \r\n");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->method, "DELETE");
    EXPECT_EQ(request->target, "/base/api/upload/a%2Fb?x=1");
    EXPECT_EQ(request->path, "/base/api/upload/a%2Fb");
    EXPECT_EQ(request->header("X-API-Key"), "k 1");
    EXPECT_EQ(request->header("Accept"), std::nullopt);

    // In turn: no version, a target without a leading slash, a header line without a colon, and a
    // protocol other than HTTP.
    for (const char* bad : {"GET /x", "GET x HTTP/1.1", "GET /x HTTP/1.1\r\nno colon", "GET /x FTP/1.0"}) {
        EXPECT_FALSE(parse_head(bad)) << bad;
    }
}

TEST(FakeServerHttp, ReadsHeaderParameters) {
    // Inside quotes a semicolon does not end the value and a backslash escapes a quote. A reader
    // that simply split at semicolons would return only the start of this file name.
    const std::string disposition = R"(form-data; name="mp4"; filename="a; \"b\".mp4")";
    EXPECT_EQ(header_parameter(disposition, "name"), "mp4");
    EXPECT_EQ(header_parameter(disposition, "filename"), R"(a; "b".mp4)");
    EXPECT_EQ(header_parameter("multipart/form-data; boundary=xyz ", "boundary"), "xyz");
    EXPECT_EQ(header_parameter("multipart/form-data; charset=utf-8", "boundary"), std::nullopt);
    // A quote that never closes gives no value, not the text read so far.
    EXPECT_EQ(header_parameter(R"(form-data; name="open)", "name"), std::nullopt);
}

TEST(FakeServerHttp, SplitsMultipartBodies) {
    // The boundary itself holds two dashes, so a parser must not take dashes after the first
    // letter for the closing mark.
    const std::string type = R"(multipart/form-data; boundary="b--1")";
    std::string body =
        "preamble\r\n--b--1\r\n"
        "Content-Disposition: form-data; name=\"mp4\"; filename=\"clip.mp4\"\r\n"
        "Content-Type: video/mp4\r\n\r\n"
        "bytes\r\nwith --b--2 inside\r\n"
        "--b--1\r\n"
        "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
        "\r\n--b--1--\r\nepilogue";
    auto parts = parse_multipart(type, body);
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "mp4");
    EXPECT_EQ((*parts)[0].filename, "clip.mp4");
    EXPECT_EQ((*parts)[0].content_type, "video/mp4");
    // The CRLF before a delimiter belongs to the delimiter, while the one inside the data stays.
    // The near match --b--2 is plain data.
    EXPECT_EQ((*parts)[0].data, "bytes\r\nwith --b--2 inside");
    EXPECT_EQ((*parts)[1].name, "note");
    // No filename is distinct from an empty one, which is how a form field differs from a file.
    // The empty data below comes from a delimiter that follows the blank line at once.
    EXPECT_EQ((*parts)[1].filename, std::nullopt);
    EXPECT_EQ((*parts)[1].data, "");

    struct Case {
        const char* what;
        std::string content_type;
        std::string body;
    };
    // Valid up to its missing end. The first two cases close it properly, so only their content
    // type can make them fail. Alone it is the unterminated case.
    const std::string part = "--b--1\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv";
    for (const Case& c : {
             Case{"not multipart", "application/json", part + "\r\n--b--1--"},
             Case{"no boundary", "multipart/form-data", part + "\r\n--b--1--"},
             Case{"boundary absent", type, "nothing here"},
             Case{"unterminated part", type, part},
             Case{"no disposition", type, "--b--1\r\nContent-Type: a/b\r\n\r\nv\r\n--b--1--"},
             Case{"bad delimiter", type, part + "\r\n--b--1xx"},
         }) {
        EXPECT_FALSE(parse_multipart(c.content_type, c.body)) << c.what;
    }
}

TEST(FakeServerHttp, FormatsHeads) {
    Response created{201, "text/plain", "abc", {{"Location", "/x"}}};
    // Extra headers go between Content-Length and Connection. A 204 below gets neither a type nor
    // a length.
    EXPECT_EQ(format_head(created, 3),
              "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nLocation: /x\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(format_head({204, "", "", {}}, 0), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(percent_decode("a%2Fb%20c"), "a/b c");
    // A cut or non-hexadecimal escape fails the whole text instead of passing through as it
    // stands.
    EXPECT_EQ(percent_decode("a%2"), std::nullopt);
    EXPECT_EQ(percent_decode("a%zz"), std::nullopt);
}

TEST(FakeServerFaultSpec, ParsesEveryKind) {
    auto spec = [](std::string_view text) {
        auto parsed = parse_fault_spec(text);
        EXPECT_TRUE(parsed) << text << ": " << parsed.error();
        return parsed.value_or(FaultSpec{Route::quota, std::nullopt});
    };
    // Only the colon after the number separates: everything behind it is the body, with its own
    // colons kept. No *n means no count.
    auto status = spec("upload=status:400:{\"a\":\"b:c\"}");
    EXPECT_EQ(status.route, Route::upload);
    EXPECT_EQ(status.fault->kind, Fault::Kind::reply);
    EXPECT_EQ(status.fault->status, 400);
    EXPECT_EQ(status.fault->body, R"({"a":"b:c"})");
    EXPECT_EQ(status.fault->count, std::nullopt);

    // The status is optional and defaults to 307. The colons of the URL do not confuse this,
    // because "http" is not a number, while "301" in the next spec is.
    auto redirect = spec("quota*2=redirect:http://127.0.0.1:9/api/quota");
    EXPECT_EQ(redirect.fault->kind, Fault::Kind::redirect);
    EXPECT_EQ(redirect.fault->status, 307);
    EXPECT_EQ(redirect.fault->location, "http://127.0.0.1:9/api/quota");
    EXPECT_EQ(redirect.fault->count, 2u);
    auto moved = spec("login=redirect:301:/api/login");
    EXPECT_EQ(moved.fault->status, 301);
    EXPECT_EQ(moved.fault->location, "/api/login");

    EXPECT_EQ(spec("uploads=delay:250").fault->delay, std::chrono::milliseconds(250));
    EXPECT_EQ(spec("register=stall").fault->kind, Fault::Kind::stall);
    EXPECT_EQ(spec("account=stall-head").fault->kind, Fault::Kind::stall_after_head);
    EXPECT_EQ(spec("delete_upload=cut").fault->kind, Fault::Kind::cut_body);
    EXPECT_EQ(spec("upload=no-poster").fault->kind, Fault::Kind::no_poster);
    EXPECT_EQ(spec("quota=oversized").fault->kind, Fault::Kind::oversized);
    EXPECT_EQ(spec("quota=array").fault->kind, Fault::Kind::array_form);
    EXPECT_EQ(spec("quota=invalid-json").fault->status, 200);
    // A valid spec that holds no fault, unlike a bad one, which is an error.
    EXPECT_EQ(spec("quota=none").fault, std::nullopt);
    auto drip = spec("upload=drip:64:10");
    EXPECT_EQ(drip.fault->kind, Fault::Kind::drip);
    EXPECT_EQ(drip.fault->bytes, 64u);
    EXPECT_EQ(drip.fault->delay, std::chrono::milliseconds(10));

    // Besides unknown names, these cover values out of range (status 42, a count of 0, 0 drip
    // bytes, 200 as a redirect), missing arguments, and an argument for a kind that takes none.
    for (const char* bad : {"quota", "nowhere=stall", "quota=explode", "quota=status:42", "quota=status:x",
                            "quota=delay:", "quota=stall:5", "quota*0=stall", "quota=redirect:", "quota=redirect:200:/x",
                            "quota=drip", "quota=drip:0:10", "quota=drip:5", "quota=drip:5:x"}) {
        EXPECT_FALSE(parse_fault_spec(bad)) << bad;
    }
}

}  // namespace
}  // namespace vantrel::fake_server
