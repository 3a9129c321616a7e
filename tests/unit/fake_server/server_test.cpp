// The fake server driven by real libcurl over 127.0.0.1.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "curl_call.hpp"
#include "fake_server/fake_server.hpp"

namespace vantrel::fake_server {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;  // for byte-exact replies, members in record order

// Gives each test its own running server with one account. get() and upload() send that account's
// key, so tests of a missing or different key call perform() directly.
class FakeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        key = server.add_account("ada@example.org", "secret-1");
    }

    Reply get(const std::string& path, long timeout_ms = 10000) {
        return perform({.url = server.base_url() + path, .api_key = key, .timeout_ms = timeout_ms});
    }

    Reply upload(std::vector<FilePart> parts) {
        return perform({.method = "POST", .url = server.base_url() + "/api/upload", .api_key = key, .parts = std::move(parts)});
    }

    static std::vector<FilePart> recording_parts() {
        // The length is explicit because a plain literal would end at the NUL: 3 + 1 + 5 = 9
        // bytes. It makes the upload prove that binary data survives.
        return {{"mp4", "morva-capture-1.mp4", "video/mp4", std::string("mp4\0bytes", 9)},
                {"gif", "morva-capture-1.gif", "image/gif", "GIF89a..."},
                {"thumb", "poster.jpg", "image/jpeg", "\xff\xd8\xff jpeg"}};
    }

    FakeServer server;
    std::string key;
};

TEST_F(FakeServerTest, AccountsRegisterLogInAndDelete) {
    const std::string base = server.base_url();
    // Sends no key, since registering and logging in are how a client gets one.
    auto post = [&](const std::string& path, json body) {
        return perform({.method = "POST", .url = base + path, .json_body = body.dump()});
    };

    Reply registered = post("/api/register", {{"email", "bo@example.org"}, {"password", "123456"}});
    ASSERT_EQ(registered.status, 200) << registered.body;
    auto auth = json::parse(registered.body);
    // The key is taken from the reply because it cannot be known beforehand. Comparing the dumped
    // text then fixes the member order and shows that nothing else is in the reply.
    EXPECT_EQ(registered.body, ordered({{"api_key", auth["api_key"]}, {"email", "bo@example.org"}}).dump());
    const std::string bo_key = auth["api_key"];

    Reply login = post("/api/login", {{"email", "bo@example.org"}, {"password", "123456"}});
    EXPECT_EQ(login.status, 200);
    // Logging in hands back the key from registration and does not issue a new one.
    EXPECT_EQ(json::parse(login.body)["api_key"], bo_key);

    struct Refusal {
        const char* path;
        json body;
        long status;
        const char* error;
    };
    // The rows rely on the registration above: the first repeats its email and gets 409. The
    // minimum of six is tested from both sides, as "123456" was accepted and "12345" is refused.
    // The last row sends a JSON string, which must be refused like an object without the fields.
    for (const Refusal& r : {
             Refusal{"/api/register", {{"email", "bo@example.org"}, {"password", "123456"}}, 409, "Email already registered"},
             Refusal{"/api/register", {{"email", "cy@example.org"}, {"password", "12345"}}, 400, "Password must be at least 6 characters"},
             Refusal{"/api/register", {{"email", "cy@example.org"}}, 400, "Email and password are required"},
             Refusal{"/api/login", {{"email", "bo@example.org"}, {"password", "wrong!"}}, 401, "Invalid email or password"},
             Refusal{"/api/login", "not an object", 400, "Email and password are required"},
         }) {
        Reply reply = post(r.path, r.body);
        EXPECT_EQ(reply.status, r.status) << r.path << " " << r.body;
        EXPECT_EQ(json::parse(reply.body)["error"], r.error) << r.path << " " << r.body;
    }

    auto delete_account = [&](const std::string& api_key, const std::string& password) {
        return perform({.method = "DELETE", .url = base + "/api/account", .api_key = api_key,
                        .json_body = json({{"password", password}}).dump()});
    };
    // The refused attempts come first, because they must leave the account in place for the
    // deletion that succeeds. A valid key is not enough without the right password.
    EXPECT_EQ(delete_account("vk_nobody", "123456").status, 401);
    EXPECT_EQ(delete_account(bo_key, "wrong!").status, 401);
    Reply deleted = delete_account(bo_key, "123456");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"success":true})");
    // Deletion has to end both ways in: the password no longer logs in, and the key a client may
    // still hold is refused.
    EXPECT_EQ(post("/api/login", {{"email", "bo@example.org"}, {"password", "123456"}}).status, 401);
    EXPECT_EQ(perform({.url = base + "/api/quota", .api_key = bo_key}).status, 401);
}

TEST_F(FakeServerTest, UploadRecordsTheFormAndServesTheFiles) {
    Reply reply = upload(recording_parts());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string base = server.base_url();
    // Usage counts the mp4 and the gif, 9 + 9 = 18 bytes. The 8 bytes of the poster are left out.
    EXPECT_EQ(reply.body, ordered({{"mp4", base + "/f/00000001.mp4"}, {"gif", base + "/f/00000001.gif"},
                                {"used", 18}, {"limit", default_limit}})
                              .dump());

    auto requests = server.requests();
    // Checked before the downloads below, so the upload is the one request that can be there.
    ASSERT_EQ(requests.size(), 1u);
    const Request& received = requests[0];
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.target, "/api/upload");
    EXPECT_EQ(received.header("x-api-key"), key);
    ASSERT_EQ(received.parts.size(), 3u);
    auto expected = recording_parts();
    // Parts are compared by index, so they must be recorded in the order sent.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(received.parts[i].name, expected[i].name);
        EXPECT_EQ(received.parts[i].filename, expected[i].filename);
        EXPECT_EQ(received.parts[i].content_type, expected[i].type);
        EXPECT_EQ(received.parts[i].data, expected[i].data);
    }

    struct Served {
        std::string path;
        std::string type;
        std::string bytes;
    };
    // The files of one upload share its id and differ in extension. The poster also carries
    // "-thumb", which keeps it apart from the capture files.
    for (const Served& s : {Served{"/f/00000001.mp4", "video/mp4", expected[0].data},
                            Served{"/f/00000001.gif", "image/gif", expected[1].data},
                            Served{"/f/00000001-thumb.jpg", "image/jpeg", expected[2].data}}) {
        Reply file = get(s.path);
        EXPECT_EQ(file.status, 200) << s.path;
        EXPECT_EQ(file.content_type, s.type) << s.path;
        EXPECT_EQ(file.body, s.bytes) << s.path;
    }
    // Sent without a key, so stored files are open to whoever has the address. Offset 4 is just
    // past the NUL and leaves "bytes". Offset 9 equals the size, so the next range has nothing to
    // give and gets 416.
    Reply range = perform({.url = base + "/f/00000001.mp4", .extra_headers = {"Range: bytes=4-"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "bytes");
    EXPECT_EQ(perform({.url = base + "/f/00000001.mp4", .extra_headers = {"Range: bytes=9-"}}).status, 416);
    Reply page = get("/v/00000001");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(base + "/f/00000001.mp4"), std::string::npos);

    auto stored = server.uploads(key);
    ASSERT_EQ(stored.size(), 1u);
    // With both an mp4 and a gif in the form, the upload is listed as mp4.
    EXPECT_EQ(stored[0].file_type, "mp4");
    EXPECT_EQ(stored[0].thumb_url, base + "/f/00000001-thumb.jpg");
}

TEST_F(FakeServerTest, StoredFilesAnswerByteRangesAsAServerDoes) {
    // Each digit equals its own offset, so an expected body can be read straight off its range.
    // The empty gif is there for the zero-length cases.
    ASSERT_EQ(upload({{"mp4", "clip.mp4", "video/mp4", "0123456789"}, {"gif", "clip.gif", "image/gif", ""}}).status,
              200);
    struct Case {
        const char* path;
        const char* range;  // nullptr: no Range header
        long status;
        const char* body;
        const char* content_range;  // nullptr: none
    };
    // An end past the file is cut to the last byte, so 7-100 gives 7-9. A suffix counts from the
    // end: -3 starts at 10 - 3 = 7, and -30 is longer than the file and gives all of it. A start
    // at or past the size, or a suffix of 0, gets 416 with the size alone, as do both ranges on
    // the empty file.
    for (const Case& c : {
             Case{"/f/00000001.mp4", nullptr, 200, "0123456789", nullptr},
             Case{"/f/00000001.mp4", "bytes=0-3", 206, "0123", "bytes 0-3/10"},
             Case{"/f/00000001.mp4", "bytes=4-", 206, "456789", "bytes 4-9/10"},
             Case{"/f/00000001.mp4", "bytes=9-9", 206, "9", "bytes 9-9/10"},
             Case{"/f/00000001.mp4", "bytes=7-100", 206, "789", "bytes 7-9/10"},
             Case{"/f/00000001.mp4", "bytes=-3", 206, "789", "bytes 7-9/10"},
             Case{"/f/00000001.mp4", "bytes=-30", 206, "0123456789", "bytes 0-9/10"},
             Case{"/f/00000001.mp4", "bytes=10-", 416, "", "bytes */10"},
             Case{"/f/00000001.mp4", "bytes=-0", 416, "", "bytes */10"},
             // Not one well-formed byte range: ignored, the whole file.
             Case{"/f/00000001.mp4", "bytes=5-3", 200, "0123456789", nullptr},
             Case{"/f/00000001.mp4", "bytes=0-1,4-5", 200, "0123456789", nullptr},
             Case{"/f/00000001.mp4", "bytes=x-3", 200, "0123456789", nullptr},
             Case{"/f/00000001.mp4", "items=0-3", 200, "0123456789", nullptr},
             Case{"/f/00000001.gif", nullptr, 200, "", nullptr},
             Case{"/f/00000001.gif", "bytes=0-", 416, "", "bytes */0"},
             Case{"/f/00000001.gif", "bytes=-5", 416, "", "bytes */0"},
         }) {
        const std::string what = std::string(c.path) + " " + (c.range ? c.range : "(no range)");
        std::vector<std::string> headers;
        // Without a range no header is sent at all, which is a different request from one with an
        // empty value.
        if (c.range) headers.push_back(std::string("Range: ") + c.range);
        Reply reply = perform({.url = server.base_url() + c.path, .extra_headers = headers});
        EXPECT_EQ(reply.status, c.status) << what;
        EXPECT_EQ(reply.body, c.body) << what;
        // header() returns an optional, so this also catches a Content-Range that should not be
        // there.
        EXPECT_EQ(reply.header("Content-Range"), c.content_range ? std::optional<std::string>(c.content_range)
                                                                  : std::nullopt)
            << what;
        if (c.status != 416) {
            EXPECT_EQ(reply.header("Accept-Ranges"), "bytes") << what;
        }
        // The rows that expect 206 all ask for the mp4, so one fixed type is enough.
        if (c.status == 206) {
            EXPECT_EQ(reply.content_type, "video/mp4") << what;
        }
    }
}

TEST_F(FakeServerTest, ListDeleteAndQuotaFollowTheStoredUploads) {
    // The part is named mp4 and typed video/mp4, but its file name ends in .png. The listing, the
    // address and the served type below must all say png.
    ASSERT_EQ(upload({{"mp4", "vantrel-shot-1.png", "video/mp4", "PNGDATA"}}).status, 200);
    ASSERT_EQ(upload({{"gif", "morva-capture-2.gif", "image/gif", "GIF"}}).status, 200);
    const std::string base = server.base_url();

    Reply list = get("/api/uploads");
    ASSERT_EQ(list.status, 200);
    auto answer = json::parse(list.body);
    ASSERT_EQ(answer["uploads"].size(), 2u);
    // The list is newest first, while ids count up from 00000001.
    auto newest = answer["uploads"][0];
    auto oldest = answer["uploads"][1];
    EXPECT_EQ(newest["id"], "00000002");
    EXPECT_EQ(newest["file_type"], "gif");
    EXPECT_EQ(newest["url"], base + "/f/00000002.gif");
    EXPECT_EQ(newest["thumb_url"], nullptr);
    EXPECT_EQ(oldest["file_type"], "png");
    EXPECT_EQ(oldest["size"], 7);
    EXPECT_EQ(oldest["page_url"], base + "/v/00000001");
    // The bound holds only for milliseconds: the same time in seconds would be a thousand times
    // smaller and fail.
    EXPECT_GT(oldest["created_at"].get<std::uint64_t>(), 1'700'000'000'000u);
    // Order is checked on the raw text, because nlohmann::json sorts the members of an object when
    // it parses.
    EXPECT_LT(list.body.find("\"id\""), list.body.find("\"thumb_url\""));
    EXPECT_EQ(get("/f/00000001.png").content_type, "image/png");
    // 7 bytes of PNGDATA and 3 of GIF make 10. Deleting the first upload below leaves 3.
    EXPECT_EQ(get("/api/quota").body, ordered({{"used", 10}, {"limit", default_limit}}).dump());

    // The id decodes to "nope/..", which must be looked up as one unknown id and not walked as a
    // path.
    Reply missing = perform({.method = "DELETE", .url = base + "/api/upload/nope%2F..", .api_key = key});
    EXPECT_EQ(missing.status, 404);
    Reply deleted = perform({.method = "DELETE", .url = base + "/api/upload/00000001", .api_key = key});
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, ordered({{"success", true}, {"used", 3}, {"limit", default_limit}}).dump());
    EXPECT_EQ(server.requests().back().path, "/api/upload/00000001");
    // Deleting an upload also takes its file away, not just its entry in the list.
    EXPECT_EQ(get("/f/00000001.png").status, 404);

    EXPECT_EQ(perform({.url = base + "/api/uploads"}).status, 401) << "no key";
    EXPECT_EQ(perform({.url = base + "/api/quota", .api_key = key + "x"}).status, 401);
    // A known route with the wrong method gets 405, while the unknown route on the next line gets
    // 404.
    EXPECT_EQ(perform({.method = "POST", .url = base + "/api/quota", .api_key = key}).status, 405);
    EXPECT_EQ(get("/api/nothing").status, 404);
    EXPECT_EQ(get("/mounted/below/api/quota").status, 200) << "a base address with a path";
}

TEST_F(FakeServerTest, CopiesOfAnUploadAreListedFirstWithFilesOfTheirOwn) {
    ASSERT_EQ(upload(recording_parts()).status, 200);
    const std::string base = server.base_url();
    auto copies = [&](const json& body) {
        return perform({.method = "POST", .url = base + "/_control/copies", .json_body = body.dump()}).status;
    };
    ASSERT_EQ(copies({{"api_key", key}, {"id", "00000001"}, {"count", 2}}), 200);
    EXPECT_EQ(copies({{"api_key", key}, {"id", "00000009"}, {"count", 1}}), 404);
    EXPECT_EQ(copies({{"api_key", key + "x"}, {"id", "00000001"}, {"count", 1}}), 404);
    EXPECT_EQ(copies({{"api_key", key}, {"id", "00000001"}}), 400);

    auto uploads = json::parse(get("/api/uploads").body)["uploads"];
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0]["id"], "00000003");
    EXPECT_EQ(uploads[1]["id"], "00000002");
    EXPECT_EQ(uploads[2]["id"], "00000001");
    EXPECT_EQ(uploads[0]["page_url"], base + "/v/00000003");
    EXPECT_EQ(uploads[0]["url"], base + "/f/00000003.mp4");
    EXPECT_EQ(uploads[0]["thumb_url"], base + "/f/00000003-thumb.jpg");
    EXPECT_EQ(uploads[0]["size"], uploads[2]["size"]);
    EXPECT_EQ(server.uploads(key)[1].gif_url, base + "/f/00000002.gif");
    EXPECT_EQ(get("/api/quota").body, ordered({{"used", 3 * (9 + 9)}, {"limit", default_limit}}).dump());

    // Deleting the original leaves the copies' files.
    ASSERT_EQ(perform({.method = "DELETE", .url = base + "/api/upload/00000001", .api_key = key}).status, 200);
    EXPECT_EQ(get("/f/00000003.mp4").body, std::string("mp4\0bytes", 9));
    EXPECT_EQ(get("/f/00000002-thumb.jpg").body, "\xff\xd8\xff jpeg");
    EXPECT_EQ(get("/f/00000002.gif").body, "GIF89a...");
    EXPECT_EQ(get("/f/00000001.mp4").status, 404);
}

TEST_F(FakeServerTest, UploadRefusals) {
    // A second server with room for 10 bytes makes the limit easy to reach. Port 0 has the system
    // pick a free port, so it can run beside the fixture's server.
    FakeServer small({.port = 0, .limit = 10});
    ASSERT_TRUE(small.start());
    std::string small_key = small.add_account("a@b.c", "secret");
    auto small_upload = [&](std::string bytes) {
        return perform({.method = "POST", .url = small.base_url() + "/api/upload", .api_key = small_key,
                        .parts = {{"mp4", "a.mp4", "video/mp4", std::move(bytes)}}});
    };
    EXPECT_EQ(small_upload("123456").status, 200);
    // 6 bytes are stored already and 6 + 5 = 11 is over 10. The 5 bytes alone would fit, so the
    // check must count what is stored.
    Reply over = small_upload("12345");
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(json::parse(over.body)["error"], "Storage limit exceeded");

    // One part with an unknown name refuses the whole form. The valid mp4 beside it must not be
    // stored either, which the last check of this test confirms.
    Reply unexpected = upload({{"mp4", "a.mp4", "video/mp4", "x"}, {"extra", "e.bin", "a/b", "y"}});
    EXPECT_EQ(unexpected.status, 400);
    EXPECT_NE(unexpected.body.find("LIMIT_UNEXPECTED_FILE"), std::string::npos);
    EXPECT_EQ(upload({{"thumb", "poster.jpg", "image/jpeg", "x"}}).status, 400) << "no capture file";
    EXPECT_EQ(perform({.method = "POST", .url = server.base_url() + "/api/upload", .api_key = key,
                       .json_body = "{}"})
                  .status,
              400);
    EXPECT_TRUE(server.uploads(key).empty());
}

TEST_F(FakeServerTest, ReadsChunkedAndExpectContinueBodies) {
    // 3 MiB is large enough for libcurl to ask with Expect: 100-continue before it sends a body of
    // known size.
    std::string big(3 * 1024 * 1024, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so a byte
    // lost or doubled at a chunk border breaks the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // The last value sets unknown_size, so this body goes out in chunks. The second upload sends
    // the same bytes with a known length.
    Reply chunked = upload({{"mp4", "a.mp4", "video/mp4", big, true}});
    ASSERT_EQ(chunked.status, 200) << chunked.body;
    Reply expecting = upload({{"mp4", "b.mp4", "video/mp4", big}});
    ASSERT_EQ(expecting.status, 200) << expecting.body;

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // These two checks prove that each path was really taken. Without them the test would still
    // pass if libcurl sent both bodies the plain way.
    EXPECT_EQ(requests[0].header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(requests[1].header("Expect"), "100-continue");
    for (const auto& request : requests) {
        ASSERT_EQ(request.parts.size(), 1u);
        // The chunk sizes and line ends must be gone from the recorded data, so both requests hold
        // the same bytes.
        EXPECT_EQ(request.parts[0].data, big);
    }
}

}  // namespace
}  // namespace vantrel::fake_server
