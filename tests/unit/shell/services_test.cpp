#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantrel
