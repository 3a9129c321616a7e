/*
 * Checks what the shell accepts from a page: which addresses the opener lets through, and how a
 * posted JSON text is read into a command name and its arguments. Both are tested as plain
 * functions, with no window or shell running.
 */
#include <gtest/gtest.h>

#include "shell/builder.hpp"
#include "shell/services.hpp"

namespace vantrel {
namespace {

TEST(Opener, AdmitsOnlyMailTelAndWebAddressesWithAHost) {
    EXPECT_TRUE(opener_allows("https://example.com/x"));
    EXPECT_TRUE(opener_allows("http://localhost:8080"));
    EXPECT_TRUE(opener_allows("mailto:someone@example.com"));
    EXPECT_TRUE(opener_allows("tel:0123456"));
    EXPECT_FALSE(opener_allows("file:///etc/passwd"));
    EXPECT_FALSE(opener_allows("ftp://example.com/file"));
    EXPECT_FALSE(opener_allows("https:///no-host"));
    EXPECT_FALSE(opener_allows("https://a"));  // a host character but nothing after it
    EXPECT_FALSE(opener_allows(" https://example.com"));
    EXPECT_FALSE(opener_allows("/usr/bin/xterm"));
}

TEST(PageCalls, ReadAsPostedOrRefused) {
    auto full = read_page_call(R"({"cmd":"take_screenshot","args":{"x":1,"dpr":1.5}})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->name, "take_screenshot");
    EXPECT_EQ(full->args, nlohmann::json::parse(R"({"x":1,"dpr":1.5})"));
    // Absent and null arguments both read as an empty object, so the code behind a command gets an
    // object in either case.
    for (const char* bare : {R"({"cmd":"load_settings"})", R"({"cmd":"load_settings","args":null})"}) {
        auto call = read_page_call(bare);
        ASSERT_TRUE(call.has_value()) << bare;
        EXPECT_EQ(call->args, nlohmann::json::object()) << bare;
    }
    // Arguments of another kind, such as a list or a text, are refused and not replaced by an
    // empty object.
    for (const char* bad : {"", "not json", "[]", R"({"args":{}})", R"({"cmd":7})", R"({"cmd":"x","args":[1]})",
                            R"({"cmd":"x","args":"y"})"}) {
        auto call = read_page_call(bad);
        ASSERT_FALSE(call.has_value()) << bad;
        EXPECT_TRUE(call.error().starts_with("invalid command call: ")) << call.error();
    }
}

}  // namespace
}  // namespace vantrel
