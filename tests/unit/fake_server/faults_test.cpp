// Each scripted fault as a real libcurl client meets it.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "curl_call.hpp"
#include "fake_server/fake_server.hpp"

namespace vantrel::fake_server {
namespace {

using json = nlohmann::json;

// Starts a fresh server with one account for each test, so faults, uploads and recorded requests
// do not carry over. quota() is the cheap read most faults are tried on, and upload() is the call
// that changes stored state.
class FakeServerFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs against a server
        // that did not start.
        ASSERT_TRUE(server.start());
        key = server.add_account("ada@example.org", "secret-1");
    }

    // The time limit is a parameter because a stalled exchange ends only when the client gives up
    // or the server stops.
    Reply quota(long timeout_ms = 10000) {
        return perform({.url = server.base_url() + "/api/quota", .api_key = key, .timeout_ms = timeout_ms});
    }

    Reply upload(bool with_poster) {
        Call call{.method = "POST", .url = server.base_url() + "/api/upload", .api_key = key};
        // Three bytes of data, which is where the 3 in the expected sizes and usage comes from.
        call.parts.push_back({"mp4", "clip.mp4", "video/mp4", "MP4"});
        if (with_poster) call.parts.push_back({"thumb", "poster.jpg", "image/jpeg", "JPG"});
        return perform(call);
    }

    // Waits until the server has read `n` requests; the exchanges themselves may still be open.
    void await_requests(std::size_t n) {
        // Polls for at most 500 x 10 ms, about five seconds. The assertion after it wants exactly
        // n, so extra requests fail as well.
        for (int i = 0; i < 500 && server.requests().size() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(server.requests().size(), n);
    }

    FakeServer server;
    std::string key;
};

TEST_F(FakeServerFaults, ReplyWithAnyStatusAndBodyReplacesTheAnswer) {
    // The byte 0xE9 on its own is not valid UTF-8, so the comparison below also shows that the
    // body is sent as raw bytes.
    server.set_fault(Route::upload, Fault::reply(503, "caf\xe9 closed", "text/plain; charset=iso-8859-1"));
    Reply refused = upload(true);
    EXPECT_EQ(refused.code, CURLE_OK);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "caf\xe9 closed");
    EXPECT_EQ(refused.content_type, "text/plain; charset=iso-8859-1");
    EXPECT_TRUE(server.uploads(key).empty()) << "a scripted reply changes no state";

    // The password is wrong for this account, yet the answer is 204: the scripted reply comes in
    // place of the password check.
    server.set_fault(Route::account, Fault::reply(204, ""));
    Reply no_content = perform({.method = "DELETE", .url = server.base_url() + "/api/account", .api_key = key,
                                .json_body = R"({"password":"x"})"});
    EXPECT_EQ(no_content.code, CURLE_OK);
    EXPECT_EQ(no_content.status, 204);
    EXPECT_EQ(no_content.body, "");

    server.set_fault(Route::quota, Fault::invalid_json());
    Reply broken = quota();
    EXPECT_EQ(broken.status, 200);
    // The third argument turns exceptions off, so text that does not parse gives a discarded value
    // to test for.
    EXPECT_TRUE(json::parse(broken.body, nullptr, false).is_discarded()) << broken.body;
}

TEST_F(FakeServerFaults, CountedFaultsExpireAndClearedOnesStop) {
    // times(2) spends one count on each request it answers: two get 500, and the third reaches the
    // real handler.
    server.set_fault(Route::quota, Fault::reply(500, "once").times(2));
    EXPECT_EQ(quota().status, 500);
    EXPECT_EQ(quota().status, 500);
    EXPECT_EQ(quota().status, 200);

    // Without times() the fault has no count and lasts until it is cleared.
    server.set_fault(Route::quota, Fault::reply(500, "always"));
    EXPECT_EQ(quota().status, 500);
    EXPECT_EQ(quota().status, 500);
    server.clear_fault(Route::quota);
    EXPECT_EQ(quota().status, 200);

    server.set_fault(Route::login, Fault::reply(500, "x"));
    EXPECT_EQ(quota().status, 200) << "a fault belongs to its route only";
}

// With this fault a success reply drops its member names and keeps the values in order: mp4, gif,
// used and limit become [url, null, 3, limit]. The gif that was not sent still holds its place as
// null, or later positions would shift.
TEST_F(FakeServerFaults, ArrayFormWritesRecordsAsArraysInMemberOrder) {
    server.set_fault(Route::upload, Fault::array_form());
    server.set_fault(Route::uploads, Fault::array_form());
    server.set_fault(Route::quota, Fault::array_form());
    const std::string base = server.base_url();

    Reply uploaded = upload(false);
    ASSERT_EQ(uploaded.status, 200);
    EXPECT_EQ(uploaded.body, json::array({base + "/f/00000001.mp4", nullptr, 3, default_limit}).dump());

    Reply list = perform({.url = base + "/api/uploads", .api_key = key});
    auto entries = json::parse(list.body);
    ASSERT_TRUE(entries.is_array());
    ASSERT_EQ(entries.size(), 3u);
    // The upload list is the first element of the outer array, so this is the first upload in it.
    // Its last value is null because upload(false) sent no poster.
    auto entry = entries[0][0];
    ASSERT_EQ(entry.size(), 7u);
    EXPECT_EQ(entry[0], "00000001");
    EXPECT_EQ(entry[1], base + "/f/00000001.mp4");
    EXPECT_EQ(entry[3], "mp4");
    EXPECT_EQ(entry[4], 3);
    EXPECT_EQ(entry[6], nullptr);
    EXPECT_EQ(quota().body, json::array({3, default_limit}).dump());

    server.set_fault(Route::login, Fault::array_form());
    // An empty object lacks the email and password, which forces a failure reply while the array
    // fault is set.
    Reply refused = perform({.method = "POST", .url = base + "/api/login", .json_body = "{}"});
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(json::parse(refused.body).is_object()) << "failure replies keep their object form";
}

TEST_F(FakeServerFaults, DelayAnswersLate) {
    server.set_fault(Route::quota, Fault::delayed(std::chrono::milliseconds(300)));
    auto started = std::chrono::steady_clock::now();
    Reply late = quota();
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(late.status, 200);
    EXPECT_EQ(late.body, R"({"used":0,"limit":1073741824})");
}

TEST_F(FakeServerFaults, StallsAndCutBodies) {
    server.set_fault(Route::quota, Fault::stall());
    Reply nothing = quota(300);
    EXPECT_EQ(nothing.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(nothing.status, 0) << "no head arrived";

    // Long enough for the head to come on a busy machine; the body never does.
    server.set_fault(Route::quota, Fault::stall_after_head());
    Reply head_only = quota(2000);
    EXPECT_EQ(head_only.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(head_only.status, 200);
    EXPECT_EQ(head_only.body, "");

    // The client is promised the full length and loses the connection halfway, which libcurl
    // reports as a partial file rather than a timeout.
    server.set_fault(Route::quota, Fault::cut_body());
    Reply cut = quota();
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.status, 200);
    const std::string whole = R"({"used":0,"limit":1073741824})";
    // The whole text has 29 characters and 29 / 2 is 14, so what arrives is {"used":0,"lim and no
    // more.
    EXPECT_EQ(cut.body, whole.substr(0, whole.size() / 2));
}

TEST_F(FakeServerFaults, StopEndsAStalledExchange) {
    server.set_fault(Route::quota, Fault::stall());
    // quota() blocks, so it runs on another thread while this one stops the server. The 60-second
    // limit is far longer than the test should take, which keeps the client's timeout out of the
    // result.
    auto pending = std::async(std::launch::async, [this] { return quota(60000); });
    // Stopping before the request was read could end in a connection error instead of the empty
    // reply expected below.
    await_requests(1);
    server.stop();
    Reply ended = pending.get();
    EXPECT_EQ(ended.code, CURLE_GOT_NOTHING) << "closed by the stop, not by the client's time limit";
}

TEST_F(FakeServerFaults, RedirectsWithinAndAcrossOrigins) {
    const std::string base = server.base_url();
    // The target is the faulted route itself, so the single count is what lets the second request
    // through. Both are recorded, hence two requests.
    server.set_fault(Route::quota, Fault::redirect("/api/quota").times(1));
    Reply same = quota();
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.effective_url, base + "/api/quota");
    EXPECT_EQ(server.requests().size(), 2u);

    // A second server listens on its own port, which makes it another origin with its own accounts
    // and its own request record.
    FakeServer other;
    ASSERT_TRUE(other.start());
    server.set_fault(Route::login, Fault::redirect(other.base_url() + "/api/login"));
    Reply crossed = perform({.method = "POST", .url = base + "/api/login",
                             .json_body = R"({"email":"ada@example.org","password":"secret-1"})"});
    EXPECT_EQ(crossed.effective_url, other.base_url() + "/api/login");
    EXPECT_EQ(crossed.status, 401) << "the second origin has no such account";
    auto arrived = other.requests();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].method, "POST") << "307 keeps the method and the body";
    EXPECT_EQ(arrived[0].body, R"({"email":"ada@example.org","password":"secret-1"})");

    server.clear_requests();
    // With no count this redirect points to itself forever. The client makes the first request and
    // follows ten redirects, so the server sees 1 + 10 = 11 before libcurl gives up.
    server.set_fault(Route::quota, Fault::redirect(base + "/api/quota", 302));
    Reply looping = quota();
    EXPECT_EQ(looping.code, CURLE_TOO_MANY_REDIRECTS);
    EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(FakeServerFaults, NoPosterRefusesOnlyFormsWithAPoster) {
    // The fault stays set for both uploads below. Only the form with a thumb part is refused, and
    // the other one is stored as usual.
    server.set_fault(Route::upload, Fault::no_poster());
    Reply refused = upload(true);
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("LIMIT_UNEXPECTED_FILE"), std::string::npos);
    EXPECT_TRUE(server.uploads(key).empty());

    Reply accepted = upload(false);
    EXPECT_EQ(accepted.status, 200);
    auto stored = server.uploads(key);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].thumb_url, std::nullopt);
}

TEST_F(FakeServerFaults, OversizedBodyIsWholeJsonJustOverTheLimit) {
    server.set_fault(Route::uploads, Fault::oversized());
    Reply big = perform({.url = server.base_url() + "/api/uploads", .api_key = key});
    EXPECT_EQ(big.code, CURLE_OK);
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.body.size(), oversized_body_size);
    // Pins the constant itself: 16 MiB plus one byte is 16777217. The checks after it show that
    // the padding sits inside a closed JSON object, so size is the only thing wrong with the
    // reply.
    EXPECT_EQ(big.body.size(), 16u * 1024 * 1024 + 1);
    EXPECT_TRUE(big.body.starts_with(R"({"used":0,"limit":0,"padding":"xxx)"));
    EXPECT_TRUE(big.body.ends_with(R"(xxx"})"));
}

TEST_F(FakeServerFaults, ControlEndpointScriptsTheRunningServer) {
    const std::string base = server.base_url();
    // The body is a fault spec in the text form that parse_fault_spec reads, here a 418 with the
    // body "tea" for one request.
    Reply set = perform({.method = "POST", .url = base + "/_control/fault", .json_body = "quota*1=status:418:tea"});
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(quota().status, 418);
    EXPECT_EQ(quota().status, 200);
    EXPECT_EQ(perform({.method = "POST", .url = base + "/_control/fault", .json_body = "quota=boom"}).status, 400);

    Reply account = perform({.method = "POST", .url = base + "/_control/account",
                             .json_body = R"({"email":"cy@example.org","password":"pw"})"});
    ASSERT_EQ(account.status, 200);
    std::string cy_key = json::parse(account.body)["api_key"];
    EXPECT_EQ(perform({.url = base + "/api/quota", .api_key = cy_key}).status, 200);

    upload(true);
    auto recorded = json::parse(perform({.url = base + "/_control/requests"}).body);
    // The four are the two quota calls with the first key, the quota call with the new key, and
    // the upload.
    ASSERT_EQ(recorded.size(), 4u) << "control requests are not recorded";
    auto last = recorded.back();
    EXPECT_EQ(last["target"], "/api/upload");
    ASSERT_EQ(last["parts"].size(), 2u);
    // The whole object is compared, so a recorded part gives the size of its data (3 for "JPG")
    // and not the data.
    EXPECT_EQ(last["parts"][1], json({{"name", "thumb"}, {"filename", "poster.jpg"}, {"content_type", "image/jpeg"}, {"size", 3}}));
    EXPECT_EQ(perform({.method = "DELETE", .url = base + "/_control/requests"}).status, 200);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vantrel::fake_server
