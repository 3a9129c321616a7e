// Signing in as a new user: an e-mail and a password typed into the main window's
// form and "Create Account" pressed; and the newcomer's way in, scripts/try.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_support.hpp"

namespace vantrel::e2e {
namespace {

// The audio devices are listed at start-up, seconds later on a busy machine: held
// here until the test lets the listing go, then waited for, and then the page is
// given time to take its answer.
void let_listing_answer(HeldListing& listing, Program& program) {
    listing.release();
    EXPECT_TRUE(wait_until([&] { return program.ffmpeg_children().empty(); }, 20s)) << "the listing did not end";
    std::this_thread::sleep_for(3s);
}

// The engine hands keys and clicks on to the page each in a queue of its own: on a
// busy machine a click right after typing can reach the page before the last keys
// and submit a password half typed. The password is typed into the focused field
// and waited for until the field shows a dot for each character.
void type_password(const Geometry& main, const std::string& password) {
    type(password);
    auto dots = [&] {
        // The dots sit on the field's middle rows; the caret is a line one pixel wide.
        const int left = main.x + 36, width = 400;
        Image band = grab(left, main.y + 412, width, 3);
        if (band.rgb.empty()) return -1;
        size_t count = 0;
        for (int x = 0, run = 0; x <= width; ++x) {
            bool light = false;
            for (int y = 0; x < width && y < band.height; ++y) light = light || band.at(x, y)[0] > 120;
            if (light) {
                ++run;
            } else {
                if (run >= 3) ++count;
                run = 0;
            }
        }
        return static_cast<int>(count);
    };
    EXPECT_TRUE(wait_until([&] { return dots() == static_cast<int>(password.size()); }, 30s))
        << "the password field shows " << dots() << " characters of " << password.size();
}

bool app_view_shown(const Geometry& main) {
    return near(grab(main.x + 136, main.y + 107, 1, 1).at(0, 0), 0x4f8cff, 40);
}

// Types the address and the password into the sign-in view's fields.
void fill_in(const Geometry& main, const std::string& email, const std::string& password) {
    click_field(main.x + 240, main.y + 346);
    type(email);
    click_field(main.x + 240, main.y + 413);
    type_password(main, password);
}

// The first start of the build for a local server, no settings file yet, against the fake server at
// the address it was built with: the sign-in view, while the audio devices are
// still being listed.
class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.url(), VANTREL_LOCAL_URL) << server.log();
        ASSERT_TRUE(program.wait_ready());
        main = *visible_window("Vantrel");
        ASSERT_TRUE(wait_until([&] { return listing.held(); }, 30s)) << "the audio devices were not listed";
    }
    void fill_in(const std::string& password) const { e2e::fill_in(main, "ada@example.org", password); }

    Sandbox sandbox;
    FakeServer server{sandbox, {"--port", VANTREL_LOCAL_PORT}};
    HeldListing listing{sandbox};
    Program program{sandbox, VANTREL_LOCAL_PROGRAM};
    Geometry main;
};

TEST_F(SignIn, CreateAccountOpensTheAppViewAndStoresTheServerAndAProtectedKey) {
    // Too short a password is refused first, and the refusal stays when the audio
    // devices have been listed.
    fill_in("12345");
    click(main.x + 345, main.y + 466);
    const std::string refusal = "Password must be at least 6 characters";
    EXPECT_TRUE(wait_until([&] { return text_at(main.x + 240, main.y + 285) == refusal; }, 30s));
    ASSERT_FALSE(program.ffmpeg_children().empty()) << "the listing answered before the refusal showed";
    let_listing_answer(listing, program);
    EXPECT_EQ(text_at(main.x + 240, main.y + 285), refusal);
    click_field(main.x + 240, main.y + 413);
    key("ctrl+a");
    type_password(main, "secret-1");
    click(main.x + 345, main.y + 466);

    // The application view, with the Settings tab marked in the accent colour.
    ASSERT_TRUE(wait_until([&] { return app_view_shown(main); }, 20s)) << "the app view did not open";

    // The server has the account; the settings file has its address and the key, sealed.
    auto login = http("POST", server.url() + "/api/login", R"({"email":"ada@example.org","password":"secret-1"})",
                      {"Content-Type: application/json"});
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string api_key = json::parse(login.body)["api_key"];
    auto settings = json::parse(read_file(sandbox.settings_file()), nullptr, false);
    ASSERT_TRUE(settings.is_object()) << read_file(sandbox.settings_file());
    EXPECT_EQ(settings["server_url"], VANTREL_LOCAL_URL);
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

TEST_F(SignIn, ASignInBeforeTheAudioDevicesAreListedStays) {
    ASSERT_FALSE(server.add_account("ada@example.org", "secret-1").empty());
    fill_in("secret-1");
    click(main.x + 135, main.y + 466);  // "Sign In"
    ASSERT_TRUE(wait_until([&] { return app_view_shown(main); }, 30s)) << "the app view did not open";
    ASSERT_FALSE(program.ffmpeg_children().empty()) << "the listing answered before the sign-in";
    let_listing_answer(listing, program);
    EXPECT_TRUE(app_view_shown(main)) << "the sign-in was undone";
}

// A key that no later call could send in its header is refused at the sign-in, and
// nothing of it is saved.
TEST_F(SignIn, AKeyHoldingAControlCharacterIsRefusedAndNotSaved) {
    auto fault = http("POST", server.url() + "/_control/fault",
                      R"(login=status:200:{"api_key":"key\u0000rest","email":"ada@example.org"})");
    ASSERT_EQ(fault.status, 200) << fault.body;
    fill_in("secret-1");
    click(main.x + 135, main.y + 466);  // "Sign In"
    const std::string refusal = "Login failed: the server's API key holds a control character";
    std::string shown;
    EXPECT_TRUE(wait_until([&] { return (shown = text_at(main.x + 240, main.y + 285)) == refusal; }, 30s))
        << "the page shows: " << shown;
    EXPECT_FALSE(app_view_shown(main));
    let_listing_answer(listing, program);
    // The file, where the page saved one for another reason, holds no key.
    if (std::filesystem::exists(sandbox.settings_file())) {
        auto settings = json::parse(read_file(sandbox.settings_file()), nullptr, false);
        EXPECT_EQ(settings.value("api_key", "?"), "") << read_file(sandbox.settings_file());
    }
    EXPECT_FALSE(app_view_shown(main));
}

// scripts/try as the README gives it, in a terminal whose Ctrl+C reaches its whole
// process group: the account it prints signs in through the form, a screenshot's
// link is the PNG on the fake server, and Ctrl+C ends the program and the server and
// takes the settings folder away.
TEST(TryIt, ThePrintedAccountSignsInAScreenshotsLinkIsItsFileAndCtrlCEndsEverything) {
    Sandbox sandbox;
    const auto out = sandbox.root() / "try.out", err = sandbox.root() / "try.err";
    // A process group of its own, as a terminal's shell gives each command.
    Child script({"/usr/bin/setsid", VANTREL_SOURCE_DIR "/scripts/try", VANTREL_BINARY_DIR}, sandbox.environment(),
                 out, err);
    struct EndGroup {
        pid_t group;
        ~EndGroup() { ::kill(-group, SIGKILL); }
    } end_group{script.pid()};
    // The build is already made: only the check that it is up to date runs.
    ASSERT_TRUE(wait_until([&] { return read_file(out).find("ends both") != std::string::npos; }, 120s))
        << read_file(out) << read_file(err);
    const std::string said = read_file(out);
    EXPECT_NE(said.find("[try] fake upload server: " VANTREL_LOCAL_URL " "), std::string::npos) << said;
    EXPECT_NE(said.find("[try] sign in as me@example.org with the password secret1"), std::string::npos) << said;

    ASSERT_TRUE(wait_until(main_window_drawn, 60s)) << read_file(err);
    ASSERT_TRUE(wait_until([] { return tray_icon().has_value(); }, 60s)) << "no tray icon";
    const Geometry main = *visible_window("Vantrel");
    fill_in(main, "me@example.org", "secret1");
    click(main.x + 135, main.y + 466);  // "Sign In"
    ASSERT_TRUE(wait_until([&] { return app_view_shown(main); }, 30s)) << "the app view did not open";

    key("ctrl+shift+s");
    ASSERT_TRUE(wait_until(overlay_shown)) << "the overlay did not come up\n" << read_file(err);
    drag(100, 150, 400, 350);
    sh("xdotool mousemove 1000 900");
    ASSERT_TRUE(wait_until([] { return clipboard().starts_with(VANTREL_LOCAL_URL "/f/"); }, 60s))
        << "clipboard: " << clipboard();
    const std::string link = clipboard();
    EXPECT_TRUE(link.ends_with(".png")) << link;
    const Response file = http("GET", link);
    ASSERT_EQ(file.status, 200) << link;
    const auto stored = sandbox.root() / "stored.png";
    std::ofstream(stored, std::ios::binary) << file.body;
    const Image image = decode(stored);
    EXPECT_EQ(image.width, 300);
    EXPECT_EQ(image.height, 200);

    ::kill(-script.pid(), SIGINT);
    EXPECT_EQ(script.stop(SIGINT, 30s), 0) << read_file(out) << read_file(err);
    // The web engine's helper processes go a moment after the program.
    EXPECT_TRUE(wait_until([&] { return ::kill(-end_group.group, 0) == -1 && errno == ESRCH; }, 10s))
        << "a process of the try outlived it: " << sh("ps -o pid=,comm= -g " + std::to_string(end_group.group));
    EXPECT_EQ(http("GET", VANTREL_LOCAL_URL "/api/quota").status, 0) << "the fake server still answers";
    EXPECT_NE(read_file(out).find("[try] the fake server has stopped"), std::string::npos) << read_file(out);
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.temp_dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("vantrel-try.")) << entry.path();
}

}  // namespace
}  // namespace vantrel::e2e
