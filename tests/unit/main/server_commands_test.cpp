/*
 * Runs the account and upload commands against a fake HTTP server and compares their answers as
 * text. A test first writes a settings file through sign_in, then calls a command, which takes its
 * server and key from that file; login_account and register_account get the server as an argument
 * instead. Faults set on a route replace the server's usual answer, and its request log shows what
 * was sent. The settings folder comes from an environment variable shared by the whole process, so
 * SetUp points it at a fresh folder and TearDown puts the old value back.
 */
#include "main/server_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <iterator>

#include "settings/settings.hpp"
#include "unit/upload/server_test_support.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using fake_server::Fault;
using fake_server::Route;

// Commands run against the fake server with the settings in a folder of their own.
class ServerCommands : public testing::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vantrel-commands-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        const char* saved = std::getenv("VANTREL_SETTINGS_DIR");
        // Copied into a string before setenv runs, because changing the variable can invalidate
        // the pointer that getenv returned.
        saved_dir = saved ? std::optional<std::string>(saved) : std::nullopt;
        setenv("VANTREL_SETTINGS_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        if (saved_dir) {
            setenv("VANTREL_SETTINGS_DIR", saved_dir->c_str(), 1);
        } else {
            unsetenv("VANTREL_SETTINGS_DIR");
        }
        std::error_code ignored;
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        fs::remove_all(dir, ignored);
    }

    // Signs in by writing the settings file alone; no request is made, so the key need not be one
    // the server knows. The fps of 24 is a marker that AccountDeletion looks for after the key is
    // cleared.
    void sign_in(std::string server_url, std::string api_key) {
        Settings settings;
        settings.server_url = std::move(server_url);
        settings.api_key = std::move(api_key);
        settings.fps = 24;
        ASSERT_TRUE(save_settings(settings));
    }

    // The raw bytes of the file, for exact comparison. A missing file reads as an empty string.
    std::string settings_file() const {
        std::ifstream in(dir / "settings.json", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir;
    std::optional<std::string> saved_dir;
};

// Folds success and failure into one string, so that a single comparison checks both which of the
// two it was and its text.
std::string outcome(const Result<std::string>& result) { return result ? *result : "error: " + result.error(); }

TEST_F(ServerCommands, KeyedCommandsNeedAServerAndAKey) {
    const std::string refused = "error: Server URL and API key must be configured";
    EXPECT_EQ(outcome(list_uploads()), refused);  // the default settings have no key
    sign_in("", key);
    EXPECT_EQ(outcome(check_quota()), refused);
    EXPECT_EQ(outcome(delete_upload("a")), refused);
    EXPECT_EQ(outcome(delete_account("secret1")), "error: Not signed in");
    sign_in(base(), "");
    EXPECT_EQ(outcome(list_uploads()), refused);
    // With neither key nor password the answer is about the key, so the sign-in check has to come
    // before the password check.
    EXPECT_EQ(outcome(delete_account("")), "error: Not signed in");
    // All the refusals so far were decided locally, without a request.
    EXPECT_TRUE(server.requests().empty());

    // A single space is not empty, so it passes the configuration check and fails later, when the
    // request is built from it.
    sign_in(" ", key);
    EXPECT_EQ(outcome(check_quota()), "error: Failed to check quota: builder error");
}

TEST_F(ServerCommands, QuotaListAndDeletionAnswers) {
    // The trailing slash checks that a server address saved with one still leads to the right
    // routes.
    sign_in(base() + "/", key);
    EXPECT_EQ(outcome(check_quota()), R"({"used":0,"limit":1073741824})");
    EXPECT_EQ(outcome(list_uploads()), R"({"limit":1073741824,"uploads":[],"used":0})");

    // Unknown fields are dropped and a missing thumb_url becomes null. The second upload is an
    // array, read by position as id, url, page_url, file_type, size, created_at, thumb_url, so "b"
    // ends up as the id and "u2" as the url.
    server.set_fault(Route::uploads,
                     Fault::reply(200, R"({"extra":1,"used":2,"limit":100,"uploads":[)"
                                       R"({"url":"u","id":"a","page_url":"p","file_type":"mp4","size":2,"created_at":1,"more":true},)"
                                       R"(["b","u2","p2","gif",3,4,"t"]]})"));
    EXPECT_EQ(outcome(list_uploads()),
              R"({"limit":100,"uploads":[)"
              R"({"created_at":1,"file_type":"mp4","id":"a","page_url":"p","size":2,"thumb_url":null,"url":"u"},)"
              R"({"created_at":4,"file_type":"gif","id":"b","page_url":"p2","size":3,"thumb_url":"t","url":"u2"}],"used":2})");

    server.set_fault(Route::quota, Fault::reply(200, R"({"limit":10,"used":5,"other":"x"})"));
    EXPECT_EQ(outcome(check_quota()), R"({"used":5,"limit":10})");
    // A negative count must be refused as unreadable, not wrapped round to a huge unsigned number.
    server.set_fault(Route::quota, Fault::reply(200, R"({"used":-5,"limit":10})"));
    EXPECT_EQ(outcome(check_quota()), "error: Parse error: error decoding response body");

    // The body of an error answer is passed on as it came, even when it is JSON.
    EXPECT_EQ(outcome(delete_upload("no such id")), R"(error: Server error: {"error":"Upload not found"})");
    server.set_fault(Route::delete_upload, Fault::reply(200, R"({"success":true,"used":5,"limit":10})"));
    EXPECT_EQ(outcome(delete_upload("x/y")), R"({"used":5,"limit":10})");
    // The slash inside the id is escaped, so the id stays one path segment and cannot select
    // another route.
    EXPECT_EQ(server.requests().back().target, "/api/upload/x%2Fy");
    server.set_fault(Route::delete_upload, Fault::reply(404, "gone", "text/plain"));
    EXPECT_EQ(outcome(delete_upload("x")), "error: Server error: gone");
}

TEST_F(ServerCommands, SignInAndRegistrationChecks) {
    struct Case {
        std::string server_url, email, password;
        std::string login, registration;
    };
    const std::string key_answer = R"({"api_key":")" + key + R"(","email":"user@example.com"})";
    // Each row gives one input to both commands. Five characters are too short to register, while
    // login has no length message and answers as for a wrong password. In the last row the account
    // exists already, so login succeeds and registration is refused.
    for (const auto& [server_url, email, password, login, registration] : std::vector<Case>{
             {"", "user@example.com", "secret1", "error: All fields are required", "error: All fields are required"},
             {base(), "", "secret1", "error: All fields are required", "error: All fields are required"},
             {base(), "user@example.com", "", "error: All fields are required", "error: All fields are required"},
             {base(), "user@example.com", "12345", "error: Invalid email or password",
              "error: Password must be at least 6 characters"},
             {"/", "user@example.com", "secret1", "error: Login failed: builder error",
              "error: Registration failed: builder error"},
             {base() + "/", "user@example.com", "secret1", key_answer, "error: Email already registered"},
         }) {
        EXPECT_EQ(outcome(login_account(server_url, email, password)), login) << password;
        EXPECT_EQ(outcome(register_account(server_url, email, password)), registration) << password;
    }

    // Six bytes pass, whether six ASCII characters or three of two bytes each.
    for (std::string_view password : {"123456", "\xC3\xA9\xC3\xA9\xC3\xA9"}) {
        // Both passwords are six bytes long, so the size alone would give the same address twice
        // and the second registration would be refused. Adding the password keeps the addresses
        // apart.
        std::string email = "new" + std::to_string(password.size()) + std::string(password) + "@example.com";
        auto registered = register_account(base(), email, password);
        ASSERT_TRUE(registered) << registered.error();
        EXPECT_EQ(outcome(login_account(base(), email, password)), *registered);
    }
    // Signing in or registering never touches the settings.
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

TEST_F(ServerCommands, AccountDeletion) {
    sign_in(base(), key);
    const std::string before = settings_file();
    EXPECT_EQ(outcome(delete_account("")), "error: Password is required");
    EXPECT_EQ(outcome(delete_account("wrong")), "error: Invalid password");
    // The fault is used up by one request, so the later deletion with the same password reaches
    // the normal route. With no body to quote, the command falls back to a general message.
    server.set_fault(Route::account, Fault::reply(500, "", "text/plain").times(1));
    EXPECT_EQ(outcome(delete_account("secret1")), "error: Account deletion failed");
    // None of the three failures may change a byte of the file; the key has to survive until the
    // server confirms the deletion.
    EXPECT_EQ(settings_file(), before);

    EXPECT_EQ(outcome(delete_account("secret1")), "null");
    Settings after = load_settings();
    EXPECT_EQ(after.api_key, "");
    EXPECT_EQ(after.server_url, base());
    // Only the key is cleared; the server address and the other settings stay.
    EXPECT_EQ(after.fps, 24u);
    EXPECT_EQ(outcome(login_account(base(), "user@example.com", "secret1")), "error: Invalid email or password");

    sign_in(base(), "any key");
    // An answer without a body counts as success too.
    server.set_fault(Route::account, Fault::reply(204, ""));
    EXPECT_EQ(outcome(delete_account("x")), "null");
    EXPECT_EQ(load_settings().api_key, "");
}

TEST_F(ServerCommands, AccountDeletionKeepsAKeySavedWhileItWasUnderWay) {
    sign_in(base(), key);
    // Two seconds hold the deletion open long enough for the second sign-in below to be saved
    // before it ends.
    server.set_fault(Route::account, Fault::delayed(std::chrono::milliseconds(2000)));
    std::future<Result<std::string>> deleting = std::async(std::launch::async, [] { return delete_account("secret1"); });
    // The deletion is at the server: a sign-in to another account saves its key meanwhile.
    for (int i = 0; i < 1000 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop gives up after about ten seconds, so this tells a request that arrived from a wait
    // that ran out.
    ASSERT_FALSE(server.requests().empty());
    sign_in(base(), "the next account's key");
    EXPECT_EQ(outcome(deleting.get()), "null");
    // The deletion may clear the key it was started with, but not a different one found in the
    // file when it finishes.
    EXPECT_EQ(load_settings().api_key, "the next account's key");
}

}  // namespace
}  // namespace vantrel
