// Signing in as a new user: an e-mail and a password typed into the main window's
// form and "Create Account" pressed.

#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

TEST(SignIn, CreateAccountOpensTheAppViewAndStoresTheServerAndAProtectedKey) {
    Sandbox sandbox;
    FakeServer server(sandbox, {"--port", VANTREL_SIGNIN_PORT});
    ASSERT_EQ(server.url(), VANTREL_SIGNIN_URL) << server.log();
    Program program(sandbox, VANTREL_SIGNIN_PROGRAM);
    ASSERT_TRUE(program.wait_ready());
    const Geometry main = *visible_window("Vantrel");

    // No settings file yet: the sign-in view. Too short a password is refused first.
    click_field(main.x + 240, main.y + 346);
    type("ada@example.org");
    click_field(main.x + 240, main.y + 413);
    type("12345");
    click(main.x + 345, main.y + 466);
    EXPECT_TRUE(wait_until([&] { return text_at(main.x + 240, main.y + 285) == "Password must be at least 6 characters"; },
                           10s));
    click_field(main.x + 240, main.y + 413);
    key("ctrl+a");
    type("secret-1");
    click(main.x + 345, main.y + 466);

    // The application view, with the Settings tab marked in the accent colour.
    ASSERT_TRUE(wait_until([&] { return near(grab(main.x + 136, main.y + 107, 1, 1).at(0, 0), 0x4f8cff, 40); }, 20s))
        << "the app view did not open";

    // The server has the account; the settings file has its address and the key, sealed.
    auto login = http("POST", server.url() + "/api/login", R"({"email":"ada@example.org","password":"secret-1"})",
                      {"Content-Type: application/json"});
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string api_key = json::parse(login.body)["api_key"];
    auto settings = json::parse(read_file(sandbox.settings_file()), nullptr, false);
    ASSERT_TRUE(settings.is_object()) << read_file(sandbox.settings_file());
    EXPECT_EQ(settings["server_url"], VANTREL_SIGNIN_URL);
    const std::string stored = settings["api_key"];
    EXPECT_FALSE(stored.empty());
    EXPECT_NE(stored, api_key);
    EXPECT_EQ(read_file(sandbox.settings_file()).find(api_key), std::string::npos) << "the key is in the file in clear";

    // The program uses the real key: the quota that the page asks for right after.
    ASSERT_TRUE(wait_until([&] {
        for (auto& r : server.requests())
            if (r["target"] == "/api/quota")
                for (auto& h : r["headers"])
                    if (h[0] == "X-API-Key" && h[1] == api_key) return true;
        return false;
    })) << server.requests().dump(1);
}

}  // namespace
}  // namespace vantrel::e2e
