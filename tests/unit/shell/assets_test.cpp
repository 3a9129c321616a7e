#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace vantrel {
namespace {

std::vector<uint8_t> brotli(const std::string& plain) {
    size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
    std::vector<uint8_t> out(size);
    // `size` is the buffer's capacity on entry and the compressed length on return, which is why
    // the buffer is cut to it afterwards.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const uint8_t*>(plain.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Incompressible and longer than several 4096-byte windows.
std::string large_text() {
    std::string s;
    uint32_t x = 12345;
    for (int i = 0; i < 100000; ++i) {
        // The arithmetic wraps at 32 bits, so each call yields the same text and a test can
        // regenerate the expected body. The top byte is taken because the low bits of such a
        // generator repeat after a short period.
        x = x * 1103515245 + 12345;
        s.push_back(static_cast<char>(x >> 24));
    }
    return s;
}

class AssetsTest : public testing::Test {
protected:
    // Members are initialised in the order they are declared: the compressed bytes first, then the
    // records made from them, then the table. Moving one ahead of what it is built from would read
    // an object that does not exist yet.
    std::vector<uint8_t> index_ = brotli("<main page>");
    std::vector<uint8_t> overlay_ = brotli("<overlay page>");
    std::vector<uint8_t> progress_ = brotli("<progress page>");
    std::vector<uint8_t> script_ = brotli("export {}");
    std::vector<uint8_t> style_ = brotli("body{}");
    std::vector<uint8_t> logo_ = brotli(large_text());
    // Half a stream: the record is found, but its decompression runs out of input before the end
    // of the stream.
    std::vector<uint8_t> truncated_ = [this] {
        auto bytes = brotli(large_text());
        bytes.resize(bytes.size() / 2);
        return bytes;
    }();
    // A complete stream followed by one stray byte, which makes the record as unusable as a
    // truncated one.
    std::vector<uint8_t> trailing_ = [this] {
        auto bytes = brotli("<trailing>");
        bytes.push_back(0);
        return bytes;
    }();
    std::vector<AssetRecord> records_{
        {"/index.html", index_},         {"/src/overlay.html", overlay_}, {"/src/progress.html", progress_},
        {"/assets/event-x.js", script_}, {"/assets/main-x.css", style_},  {"/logo.png", logo_},
        {"/broken.html", truncated_},    {"/trailing.html", trailing_},
    };
    AssetTable table_{records_};
};

TEST_F(AssetsTest, RequestPathsFindTheirRecordOrFallBack) {
    struct Case {
        const char* path;
        const char* body;
        const char* type;
    };
    // The content type follows the record that is served, not the path asked for:
    // "/assets/missing-y.js" falls back to the main page and so is "text/html". "/src/progress"
    // finds its record with ".html" added, with or without a closing slash. "%6F" decodes to "o",
    // and runs of slashes count as one.
    const Case cases[] = {
        {"/src/overlay.html", "<overlay page>", "text/html"},
        {"/", "<main page>", "text/html"},
        {"", "<main page>", "text/html"},
        {"/index.html", "<main page>", "text/html"},
        {"/src/progress", "<progress page>", "text/html"},
        {"/src/progress/", "<progress page>", "text/html"},
        {"/src", "<main page>", "text/html"},
        {"/assets/missing-y.js", "<main page>", "text/html"},
        {"/assets/event-x.js", "export {}", "text/javascript"},
        {"/assets/main-x.css", "body{}", "text/css"},
        {"/src/%6Fverlay.html", "<overlay page>", "text/html"},
        {"//src///overlay.html", "<overlay page>", "text/html"},
        {"/broken.html", "<main page>", "text/html"},
        {"/trailing.html", "<main page>", "text/html"},
    };
    for (const Case& c : cases) {
        AssetResponse response = serve_asset(table_, c.path);
        EXPECT_EQ(response.status, 200) << c.path;
        EXPECT_EQ(text(response.body), c.body) << c.path;
        EXPECT_EQ(response.content_type, c.type) << c.path;
    }
}

TEST_F(AssetsTest, LargeRecordDecompressesWhole) {
    AssetResponse response = serve_asset(table_, "/logo.png");
    EXPECT_EQ(response.content_type, "image/png");
    EXPECT_EQ(text(response.body), large_text());
    // A record that is present but cannot be decompressed looks the same to a caller as one that
    // is absent.
    EXPECT_FALSE(table_.get("/broken.html").has_value());
    EXPECT_FALSE(table_.get("/nothing").has_value());
}

TEST(Assets, WithoutAMainPageTheAnswerIsAnError) {
    auto page = brotli("<page>");
    AssetRecord records[] = {{"/src/page.html", page}};
    AssetTable table(records);

    // With no "/index.html" to fall back on, the answer is status 500, and its body names the path
    // without the leading slash.
    AssetResponse missing = serve_asset(table, "/src/other.html");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(text(missing.body), "asset not found: src/other.html");

    // Bytes that are not UTF-8 become replacement characters, one for each broken sequence.
    EXPECT_EQ(text(serve_asset(table, "/a%FFb%E2%82").body), "asset not found: a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // These three bytes form one complete sequence, so they pass unchanged, while the cut sequence
    // "%E2%82" above gives a single replacement character.
    EXPECT_EQ(text(serve_asset(table, "/%E2%82%AC").body), "asset not found: \xE2\x82\xAC");
    EXPECT_EQ(text(serve_asset(table, "/src/page").body), "<page>");
}

// Pages carry their policy; the files they load need none. The main page alone
// reaches outside its origin, for the uploads' pictures and videos; fonts are the system's.
TEST_F(AssetsTest, PagesCarryTheirContentSecurityPolicy) {
    for (const char* path : {"/", "/index.html", "/no-such-page"})
        EXPECT_EQ(serve_asset(table_, path).content_security_policy, page_policy("/index.html")) << path;
    EXPECT_EQ(serve_asset(table_, "/src/overlay.html").content_security_policy, page_policy("/src/overlay.html"));
    for (const char* path : {"/assets/event-x.js", "/assets/main-x.css", "/logo.png"})
        EXPECT_EQ(serve_asset(table_, path).content_security_policy, "") << path;

    auto directives = [](std::string_view policy) {
        std::map<std::string, std::string> found;
        while (!policy.empty()) {
            std::string_view item = policy.substr(0, policy.find(';'));
            policy.remove_prefix(std::min(policy.size(), item.size() + 1));
            while (item.starts_with(' ')) item.remove_prefix(1);
            size_t blank = item.find(' ');
            found[std::string(item.substr(0, blank))] = blank == std::string_view::npos ? "" : item.substr(blank + 1);
        }
        return found;
    };
    auto main = directives(page_policy("/index.html"));
    auto overlay = directives(page_policy("/src/overlay.html"));
    for (auto* policy : {&main, &overlay}) {
        EXPECT_EQ((*policy)["default-src"], "'none'");
        EXPECT_EQ((*policy)["connect-src"], "'self'");
        EXPECT_EQ((*policy)["script-src"], "'self'");
        EXPECT_EQ((*policy)["base-uri"], "'none'");
        EXPECT_FALSE(policy->contains("font-src"));
    }
    EXPECT_EQ(main["img-src"], "'self' data: http: https:");
    EXPECT_EQ(main["media-src"], "http: https:");
    EXPECT_EQ(main["style-src"], "'self' 'unsafe-inline'");
    EXPECT_EQ(overlay["img-src"], "'self'");
    EXPECT_FALSE(overlay.contains("media-src"));

    // No inline handler in the real main page: the policy would keep it from running.
    std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/web/index.html");
    std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)"))) << html;
}

TEST(Assets, ContentTypesByKind) {
    EXPECT_EQ(content_type_of("/index.html"), "text/html");
    EXPECT_EQ(content_type_of("/assets/main-CfZ_tiUL.js"), "text/javascript");
    EXPECT_EQ(content_type_of("/assets/main-BPSspbhb.css"), "text/css");
    EXPECT_EQ(content_type_of("/logo.png"), "image/png");
    EXPECT_EQ(content_type_of("/data.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace vantrel
