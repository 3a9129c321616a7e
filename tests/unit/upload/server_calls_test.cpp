#include "upload/server_calls.hpp"

#include <gtest/gtest.h>

#include "fake_server/tunnel_proxy.hpp"
#include "unit/upload/server_test_support.hpp"

namespace vantrel {
namespace {

using fake_server::Fault;
using fake_server::Route;

// Adds nothing to the shared fixture, which supplies server, base() and key; it exists to name the
// suite. Googletest builds a fresh fixture object for each TEST_F, so a key reassigned in one test
// does not carry over.
class ServerCalls : public testing::ServerTest {};

// Gives success a text of its own, so comparing against an expected error fails readably if the
// call went through.
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string("succeeded") : result.error();
}

TEST_F(ServerCalls, KeyedCallsSendTheKeyVerbatimAndReadTheirRecords) {
    // The two extra slashes must not reach the server: the recorded target below is plain
    // "/api/quota".
    auto quota = server_check_quota(base() + "//", key);
    ASSERT_TRUE(quota) << quota.error();
    EXPECT_EQ(quota->used, 0u);
    EXPECT_EQ(quota->limit, fake_server::default_limit);

    auto list = server_list_uploads(base(), key);
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(list->uploads.empty());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/quota");
    EXPECT_EQ(requests[1].target, "/api/uploads");
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("X-API-Key"), key);
        EXPECT_EQ(request.header("Accept"), "*/*");
        EXPECT_FALSE(request.header("User-Agent"));
        EXPECT_EQ(request.body, "");
    }
}

TEST_F(ServerCalls, RepliesOutsideSuccessAndUnreadableRecords) {
    struct Case {
        Fault fault;
        std::string expected;
    };
    std::string long_body(3000, 'x');
    for (const auto& [fault, expected] : std::initializer_list<Case>{
             {Fault::reply(500, ""), "Server error: "},
             {Fault::reply(404, "Upload not found", "text/plain"), "Server error: Upload not found"},
             {Fault::reply(503, "caf\xE9", "text/plain; charset=iso-8859-1"), "Server error: caf\xC3\xA9"},
             {Fault::reply(500, long_body, "text/plain"), "Server error: " + long_body.substr(0, 1000)},
             {Fault::reply(200, "<html>hi</html>", "text/html"), "Parse error: error decoding response body"},
             {Fault::reply(200, R"({"used":-1,"limit":2})"), "Parse error: error decoding response body"},
             {Fault::reply(200, R"({"used":1.5,"limit":2})"), "Parse error: error decoding response body"},
             {Fault::invalid_json(), "Parse error: error decoding response body"},
             {Fault::cut_body(), "Parse error: request or response body error"},
             {Fault::oversized(), "Parse error: response body too large (over 16 MiB)"},
         }) {
        server.set_fault(Route::quota, fault);
        EXPECT_EQ(error_of(server_check_quota(base(), key)), expected) << fault.body.substr(0, 40);
    }
    server.clear_faults();
    EXPECT_EQ(error_of(server_check_quota(base(), "wrong key")), R"(Server error: {"error":"Invalid API key"})");
}

TEST_F(ServerCalls, ArrayFormsAreRead) {
    server.set_fault(Route::quota, Fault::array_form());
    auto quota = server_check_quota(base(), key);
    ASSERT_TRUE(quota) << quota.error();
    EXPECT_EQ(quota->limit, fake_server::default_limit);
}

TEST_F(ServerCalls, RequestsThatCannotBeBuiltSendNothing) {
    // A base of "///" loses all its slashes and leaves "/api/quota", an address with no host.
    EXPECT_EQ(error_of(server_check_quota("///", key)), "Failed to check quota: builder error");
    EXPECT_EQ(error_of(server_check_quota(" ", key)), "Failed to check quota: builder error");
    EXPECT_EQ(error_of(server_check_quota("ftp://127.0.0.1", key)), "Failed to check quota: builder error");
    EXPECT_EQ(error_of(server_list_uploads(base(), "line\nbreak")), "Failed to fetch uploads: builder error");
    // The explicit length 4 keeps the NUL in the key. Like a line break, it cannot stand in a
    // header value, so the call ends before anything is sent.
    EXPECT_EQ(error_of(server_delete_upload(base(), std::string("nul\0", 4), "a")), "Failed to delete: builder error");
    // Encoding does not change dots, and URL handling resolves "." and ".." as path steps, so
    // these ids would address something other than one upload. An empty id would leave no segment
    // at all.
    for (std::string_view id : {"", ".", ".."}) {
        EXPECT_EQ(error_of(server_delete_upload(base(), key, id)), "Failed to delete: builder error") << id;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ServerCalls, UnreachableServerIsASendFailureWithTheAddress) {
    std::string address = testing::closed_address();
    EXPECT_EQ(error_of(server_list_uploads(address + "/", key)),
              "Failed to fetch uploads: error sending request for url (" + address + "/api/uploads)");
}

TEST_F(ServerCalls, RedirectsStayWithinTheOrigin) {
    // The fault is used up by the first request, so the second reaches the normal quota answer.
    // Both carry the key because the origin stays the same.
    server.set_fault(Route::quota, Fault::redirect(base() + "/api/quota", 302).times(1));
    auto followed = server_check_quota(base(), key);
    ASSERT_TRUE(followed) << followed.error();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("X-API-Key"), key);

    fake_server::FakeServer other;
    ASSERT_TRUE(other.start());
    // The redirect is refused before any contact, whatever its status, which keeps the key and the
    // login body from reaching another origin. The empty request log of the second server, checked
    // below, proves it.
    for (int status : {301, 307, 308}) {
        server.set_fault(Route::quota, Fault::redirect(other.base_url() + "/api/quota", status));
        EXPECT_EQ(error_of(server_check_quota(base(), key)),
                  "Failed to check quota: error following redirect for url (" + base() + "/api/quota)");
    }
    server.set_fault(Route::login, Fault::redirect(other.base_url() + "/api/login"));
    EXPECT_EQ(error_of(server_login(base(), "user@example.com", "secret1")),
              "Login failed: error following redirect for url (" + base() + "/api/login)");
    EXPECT_TRUE(other.requests().empty());

    // Starts the count afresh for the loop below, since the earlier calls in this test were
    // recorded as well.
    server.clear_requests();
    server.set_fault(Route::quota, Fault::redirect("/api/quota"));
    EXPECT_EQ(error_of(server_check_quota(base(), key)),
              "Failed to check quota: error following redirect for url (" + base() + "/api/quota)");
    // The route keeps redirecting to itself, so the calls end at the redirect limit: one original
    // request plus ten followed makes 11. The relative location is resolved against the current
    // address.
    EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(ServerCalls, DeleteUploadEncodesTheIdAsOneSegment) {
    // Neither id exists, so both replies are the same and the recorded targets are the real
    // evidence. A raw slash, question mark or hash would have split the id into further path,
    // query or fragment.
    EXPECT_EQ(error_of(server_delete_upload(base(), key, "a/b?c#d e")), R"(Server error: {"error":"Upload not found"})");
    EXPECT_EQ(error_of(server_delete_upload(base(), key, "ab-12")), R"(Server error: {"error":"Upload not found"})");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].target, "/api/upload/a%2Fb%3Fc%23d%20e");
    EXPECT_EQ(requests[1].target, "/api/upload/ab-12");
}

TEST_F(ServerCalls, DeleteUploadReportsTheServersRefusal) {
    // A 200 is not enough for a deletion: the body's success member must also be true. Otherwise
    // the call fails with a text of its own, and the record's numbers are not returned.
    server.set_fault(Route::delete_upload, Fault::reply(200, R"({"success":false,"used":5,"limit":10})"));
    EXPECT_EQ(error_of(server_delete_upload(base(), key, "a")), "Failed to delete: server reported failure");
    server.set_fault(Route::delete_upload, Fault::reply(200, R"({"success":true,"used":5,"limit":10})"));
    auto deleted = server_delete_upload(base(), key, "a");
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(deleted->used, 5u);
    // A deletion has to return the new usage, so an empty 204 is a parse error here, unlike in
    // account deletion, where the body is not read.
    server.set_fault(Route::delete_upload, Fault::reply(204, ""));
    EXPECT_EQ(error_of(server_delete_upload(base(), key, "a")), "Parse error: error decoding response body");
    server.set_fault(Route::delete_upload, Fault::reply(200, R"({"used":5,"limit":10})"));
    EXPECT_EQ(error_of(server_delete_upload(base(), key, "a")), "Parse error: error decoding response body");
}

TEST_F(ServerCalls, LoginAndRegistration) {
    auto login = server_login(base() + "/", "user@example.com", "secret1");
    ASSERT_TRUE(login) << login.error();
    EXPECT_EQ(login->api_key, key);
    EXPECT_EQ(login->email, "user@example.com");

    auto registered = server_register(base(), "new@example.com", "secret2");
    ASSERT_TRUE(registered) << registered.error();
    // Logging in with the new account must return the key that registration handed out.
    EXPECT_EQ(server_login(base(), "new@example.com", "secret2")->api_key, registered->api_key);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/login");
    EXPECT_EQ(requests[0].body, R"({"email":"user@example.com","password":"secret1"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // No key exists before login, so the header must be absent and not merely empty.
    EXPECT_FALSE(requests[0].header("X-API-Key"));
    EXPECT_EQ(requests[1].target, "/api/register");

    EXPECT_EQ(error_of(server_login(base(), "user@example.com", "wrong")), "Invalid email or password");
    EXPECT_EQ(error_of(server_register(base(), "new@example.com", "secret2")), "Email already registered");
    EXPECT_EQ(error_of(server_login("/", "a", "b")), "Login failed: builder error");
    // A rfind from position 0 is a prefix test. The address is created inside the call, so the
    // rest of the message is not compared.
    EXPECT_EQ(error_of(server_register(testing::closed_address(), "a", "b")).rfind("Registration failed: error sending request for url (", 0), 0u);
}

TEST_F(ServerCalls, AccountRefusalsAndUnreadableReplies) {
    struct Case {
        Fault fault;
        std::string login;
        std::string registration;
    };
    for (const auto& [fault, login, registration] : std::initializer_list<Case>{
             {Fault::reply(401, R"({"error":"Nope"})"), "Nope", "Nope"},
             {Fault::reply(400, R"({"error":""})"), "", ""},
             {Fault::reply(500, R"({"error":5})"), "Login failed", "Registration failed"},
             {Fault::reply(500, "<html></html>", "text/html"), "Login failed", "Registration failed"},
             {Fault::reply(500, ""), "Login failed", "Registration failed"},
             {Fault::reply(200, ""), "Parse error: EOF while parsing a value at line 1 column 0",
              "Parse error: EOF while parsing a value at line 1 column 0"},
             {Fault::reply(204, ""), "Parse error: EOF while parsing a value at line 1 column 0",
              "Parse error: EOF while parsing a value at line 1 column 0"},
             {Fault::reply(200, R"({"email":"E"})"), "Parse error: missing field `api_key` at line 1 column 13",
              "Parse error: missing field `api_key` at line 1 column 13"},
             {Fault::oversized(), "Parse error: response body too large (over 16 MiB)",
              "Parse error: response body too large (over 16 MiB)"},
             // Keys that no later call could send in its header.
             {Fault::reply(200, R"({"api_key":"a\u0000b","email":"E"})"),
              "Login failed: the server's API key holds a control character",
              "Registration failed: the server's API key holds a control character"},
             {Fault::reply(200, R"({"api_key":"a\r\nX-Other: 1","email":"E"})"),
              "Login failed: the server's API key holds a control character",
              "Registration failed: the server's API key holds a control character"},
             {Fault::reply(200, R"({"api_key":"\u007f","email":"E"})"),
              "Login failed: the server's API key holds a control character",
              "Registration failed: the server's API key holds a control character"},
         }) {
        server.set_fault(Route::login, fault);
        server.set_fault(Route::register_account, fault);
        EXPECT_EQ(error_of(server_login(base(), " ", "p")), login) << fault.body;
        EXPECT_EQ(error_of(server_register(base(), " ", "p")), registration) << fault.body;
    }
    EXPECT_EQ(server.requests().front().body, R"({"email":" ","password":"p"})");
}

TEST_F(ServerCalls, AccountDeletion) {
    EXPECT_EQ(error_of(server_delete_account(base(), key, "wrong")), "Invalid password");
    // Limited to one use, so that the later deletion with the right password reaches the normal
    // route.
    server.set_fault(Route::account, Fault::reply(500, "<html>", "text/html").times(1));
    EXPECT_EQ(error_of(server_delete_account(base(), key, "secret1")), "Account deletion failed");
    EXPECT_EQ(error_of(server_delete_account(base() + "/", "line\rbreak", "secret1")),
              "Failed to delete account: builder error");

    auto deleted = server_delete_account(base(), key, "secret1");
    ASSERT_TRUE(deleted) << deleted.error();
    auto requests = server.requests();
    // Four deletions were tried, but the one with a carriage return in its key failed while being
    // built and never arrived.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_EQ(requests.back().target, "/api/account");
    EXPECT_EQ(requests.back().header("X-API-Key"), key);
    EXPECT_EQ(requests.back().header("Content-Type"), "application/json");
    EXPECT_EQ(requests.back().body, R"({"password":"secret1"})");
    // The account is really gone: credentials that worked before are now refused.
    EXPECT_EQ(error_of(server_login(base(), "user@example.com", "secret1")), "Invalid email or password");

    // A success reply's body is not read, so an empty 204 or a cut body is fine.
    for (Fault fault : {Fault::reply(204, ""), Fault::cut_body()}) {
        // The deletion above removed the account, so it is added again and the returned key takes
        // the place of the old one.
        key = server.add_account("user@example.com", "secret1");
        server.set_fault(Route::account, fault);
        EXPECT_TRUE(server_delete_account(base(), key, "secret1"));
    }
}

// A server that takes the request and then sends nothing is given up on once
// the stall limit has passed without a byte, instead of holding the call.
TEST_F(ServerCalls, StalledServerEndsTheCall) {
    server.set_fault(Route::quota, Fault::stall());
    // Only the stall limit is lowered, to 300 ms. Finishing well before a minute therefore shows
    // that this limit ended the call and not one of the others.
    HttpLimits limits = testing::minute_limits;
    limits.stall = std::chrono::milliseconds(300);
    auto [quota, took] = testing::timed([&] { return server_check_quota(base(), key, limits); });
    EXPECT_EQ(error_of(quota), "Failed to check quota: error sending request for url (" + base() + "/api/quota)");
    EXPECT_LT(took, testing::well_before_a_minute);
}

// A server that keeps sending a byte now and then never stalls; the call's
// overall limit ends it all the same.
TEST_F(ServerCalls, DrippingServerEndsAtTheOverallLimit) {
    server.set_fault(Route::quota, Fault::drip(1, std::chrono::milliseconds(50)));
    HttpLimits limits = testing::minute_limits;
    // The bytes come 50 ms apart, so the stall limit keeps being renewed and the one-second total
    // is what ends the call. It is reported as a send failure, not as the body error a cut reply
    // gives.
    limits.total = std::chrono::seconds(1);
    EXPECT_EQ(error_of(server_check_quota(base(), key, limits)),
              "Failed to check quota: error sending request for url (" + base() + "/api/quota)");

    // The same drip within the limit is read whole.
    server.set_fault(Route::quota, Fault::drip(16, std::chrono::milliseconds(5)));
    auto quota = server_check_quota(base(), key, limits);
    EXPECT_TRUE(quota) << quota.error();
}

// Refusal bodies are read by the strict reader, whose nesting limit makes a
// hostile body cheap to turn down.
TEST_F(ServerCalls, RefusalsNestedBeyondTheReadersLimitGiveTheFixedText) {
    // This body is balanced JSON, and its error member comes before the 200 nested arrays. The
    // login still does not show "Nope", because a body that fails to read as a whole yields
    // nothing. The second body is 16 MiB of opening brackets that are never closed.
    const std::string deep = R"({"error":"Nope","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    for (const std::string& body : {deep, std::string(16 * 1024 * 1024, '[')}) {
        server.set_fault(Route::login, Fault::reply(400, body));
        server.set_fault(Route::account, Fault::reply(400, body));
        EXPECT_EQ(error_of(server_login(base(), "user@example.com", "secret1")), "Login failed");
        EXPECT_EQ(error_of(server_delete_account(base(), key, "secret1")), "Account deletion failed");
    }
}

// Behind a proxy, an https request goes through a CONNECT tunnel. The proxy's
// answer to CONNECT is not the server's: a tunnel that fails is a send failure.
TEST_F(ServerCalls, AFailedProxyTunnelIsASendFailure) {
    // Nothing listens on this port, so a call that bypassed the proxy would fail with the same
    // text. Only the CONNECT lines recorded by the proxy show that the tunnel was tried.
    const std::string target = "127.0.0.1:" + std::to_string(fake_server::unused_port());
    const std::string address = "https://" + target;
    for (auto mode : {fake_server::TunnelProxy::Mode::close_after_connect, fake_server::TunnelProxy::Mode::refuse}) {
        fake_server::TunnelProxy proxy(mode);
        ASSERT_TRUE(proxy.start());
        // The other proxy variables are cleared so that settings on the machine running the test
        // cannot choose another proxy or exempt 127.0.0.1.
        testing::ScopedEnvironment environment({{"https_proxy", proxy.url()},
                                                {"HTTPS_PROXY", std::nullopt},
                                                {"all_proxy", std::nullopt},
                                                {"ALL_PROXY", std::nullopt},
                                                {"no_proxy", std::nullopt},
                                                {"NO_PROXY", std::nullopt}});
        EXPECT_EQ(error_of(server_check_quota(address, key)),
                  "Failed to check quota: error sending request for url (" + address + "/api/quota)");
        EXPECT_EQ(error_of(server_login(address, "user@example.com", "secret1")),
                  "Login failed: error sending request for url (" + address + "/api/login)");
        // Two lines for two calls: a failed tunnel is not tried again, and the request itself,
        // with its key or password, is not sent to the proxy.
        EXPECT_EQ(proxy.requests(), (std::vector<std::string>{"CONNECT " + target + " HTTP/1.1",
                                                              "CONNECT " + target + " HTTP/1.1"}));
    }
}

}  // namespace
}  // namespace vantrel
