#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "context/app_context.hpp"
#include "shell/builder.hpp"
#include "shell/fake_shell.hpp"
#include "shell/services.hpp"
#include "unit/error_of.hpp"

namespace vantrel {
namespace {

using testing::error_of;

// Labels of the defined windows, used to try a call from each of them. They have to match the
// labels in the context, as the grants go by label.
const char* const kWindows[] = {"main", "overlay", "progress", "recording", "region-border"};

TEST(AppContext, IdentityPackageAndServiceSettings) {
    auto context = app_context(AssetTable());
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->product_name, "Vantrel");
    EXPECT_EQ(context->version, "0.7.1");
    EXPECT_EQ(context->identifier, "com.vantrel.desktop");
    EXPECT_EQ(context->package.version, (SemVer{0, 7, 1}));
    EXPECT_EQ(context->package.package_name, "vantrel");
    const auto& updater = context->plugin_settings.at("updater");
    // Stops here unless there is exactly one endpoint, so that the index below is valid.
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    std::string endpoint = updater.at("endpoints")[0];
    // The host is left open; only the scheme and the end of the path are fixed.
    EXPECT_TRUE(endpoint.starts_with("https://") && endpoint.ends_with("/updates/latest.json")) << endpoint;
    EXPECT_TRUE(updater.at("pubkey").is_string());
    EXPECT_EQ(context->plugin_settings.at("shell").at("open"), true);
    EXPECT_EQ(context->plugin_settings.at("fs").at("requireLiteralLeadingDot"), false);
}

TEST(AppContext, WindowDefinitions) {
    auto context = app_context(AssetTable());
    ASSERT_TRUE(context.has_value());
    const auto& w = context->windows;
    ASSERT_EQ(w.size(), 5u);
    struct Row {
        const char* label;
        const char* url;
        const char* title;
        double width, height;
        bool center, visible, resizable, decorations, transparent, on_top, protect, skip_taskbar, shadow;
    };
    const Row rows[] = {
        {"main", "index.html", "Vantrel", 480, 680, true, true, false, true, false, false, false, false, true},
        {"overlay", "src/overlay.html", "Capture Overlay", 800, 600, false, false, false, false, true, true, false,
         true, false},
        {"progress", "src/progress.html", "Uploading...", 320, 120, true, false, true, true, false, false, false,
         false, true},
        {"recording", "src/recording.html", "Recording", 200, 52, false, false, false, false, true, true, true, true,
         false},
        {"region-border", "src/region-border.html", "Region Border", 800, 600, false, false, false, false, true, true,
         true, true, false},
    };
    for (size_t i = 0; i < 5; ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.label);
        EXPECT_EQ(w[i].label, r.label);
        EXPECT_EQ(w[i].url, r.url);
        EXPECT_EQ(w[i].title, r.title);
        EXPECT_EQ(w[i].width, r.width);
        EXPECT_EQ(w[i].height, r.height);
        EXPECT_EQ(w[i].center, r.center);
        EXPECT_EQ(w[i].visible, r.visible);
        EXPECT_EQ(w[i].resizable, r.resizable);
        EXPECT_EQ(w[i].decorations, r.decorations);
        EXPECT_EQ(w[i].transparent, r.transparent);
        EXPECT_EQ(w[i].always_on_top, r.on_top);
        EXPECT_EQ(w[i].content_protected, r.protect);
        EXPECT_EQ(w[i].skip_taskbar, r.skip_taskbar);
        EXPECT_EQ(w[i].shadow, r.shadow);
        EXPECT_EQ(w[i].grows_with_text, std::string_view(r.label) == "progress");
        EXPECT_TRUE(w[i].create && w[i].closable && w[i].focus && w[i].maximizable && w[i].minimizable);
    }
}

TEST(AppContext, VersionTexts) {
    EXPECT_EQ(parse_semver("10.0.3"), (SemVer{10, 0, 3}));
    // A version has exactly three numbers without leading zeros, so 0.07.1 fails where 10.0.3
    // passes. A lone trailing hyphen is refused as well.
    for (const char* bad : {"", "0.7", "0.7.1.2", "0.07.1", "a.b.c", "0.7.1-", "0..1", "-1.0.0"})
        EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
}

TEST(AppContext, DefaultWindowIconIsARecordButton) {
    RgbaImage icon = default_window_icon();
    ASSERT_EQ(icon.width, 16u);
    ASSERT_EQ(icon.height, 16u);
    ASSERT_EQ(icon.pixels.size(), 1024u);
    // Pixels are stored row by row with four bytes each, red, green, blue and alpha. Pixel (8, 8)
    // starts at (8 * 16 + 8) * 4 = 544 of the 1024 bytes.
    auto pixel = [&](int x, int y) { return std::vector<uint8_t>(&icon.pixels[(y * 16 + x) * 4], &icon.pixels[(y * 16 + x) * 4 + 4]); };
    EXPECT_EQ(pixel(0, 0)[3], 0);                                        // rounded corner
    EXPECT_EQ(pixel(8, 8), (std::vector<uint8_t>{255, 255, 255, 255}));  // white dot
    EXPECT_EQ(pixel(3, 8)[2], 246);                                      // blue ring
    EXPECT_EQ(pixel(1, 8)[3], 255);                                      // dark square
}

// Reads the web folder from the source tree, fills in the server URL as the build does, and
// compares the result byte by byte with the embedded copy. A file added to the folder but not to
// the embedded table fails at its key.
TEST(EmbeddedAssets, EveryFileOfTheWebFolderServedWithTheBuildSettingsFilledIn) {
    namespace fs = std::filesystem;
    AssetTable table = embedded_assets();
    const fs::path web = fs::path(VANTREL_SOURCE_DIR) / "web";
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(web)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // Keys are paths relative to the web folder with forward slashes and a leading one, for
        // example "/src/overlay.html".
        std::string key = "/" + entry.path().lexically_relative(web).generic_string();
        // Binary mode keeps line endings as they are, which the byte comparison needs.
        std::ifstream in(entry.path(), std::ios::binary);
        std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Searches from the start after each replacement until none is left, which requires that
        // the URL does not contain the placeholder itself.
        for (size_t at; (at = plain.find("@VANTREL_DEFAULT_SERVER_URL@")) != std::string::npos;)
            plain.replace(at, std::string_view("@VANTREL_DEFAULT_SERVER_URL@").size(), VANTREL_DEFAULT_SERVER_URL);
        auto got = table.get(key);
        ASSERT_TRUE(got.has_value()) << key;
        EXPECT_EQ(std::string(got->begin(), got->end()), plain) << key;
    }
    // Each file was found above, so equal counts mean that the table holds nothing beyond the
    // folder.
    EXPECT_EQ(table.records().size(), files);
    // An empty folder would pass the loop without a single comparison.
    EXPECT_GT(files, 0u);
}

// Sorts the commands by the set of windows that may call them. The three groups must add up to the
// whole table, 108 + 17 + 1 = 126, and a command with another set of windows is reported by name.
// A new grant therefore needs a new count here.
TEST(Grants, ResolvedTableShape) {
    GrantTable grants = grant_table();
    EXPECT_EQ(grants.size(), 126u);
    size_t every = 0, interactive = 0, overlay_only = 0;
    for (const auto& [key, list] : grants) {
        // A command may have several grants, so its windows are the union over its list.
        std::set<std::string> windows;
        for (const Grant& g : list) windows.insert(g.windows.begin(), g.windows.end());
        if (windows.size() == 5) {
            ++every;
            EXPECT_EQ(list.size(), 2u) << key;
        } else if (windows == std::set<std::string>{"main", "overlay"}) {
            ++interactive;
        } else if (windows == std::set<std::string>{"overlay"}) {
            ++overlay_only;
            EXPECT_EQ(key, "plugin:window|hide");
        } else {
            ADD_FAILURE() << key;
        }
    }
    EXPECT_EQ(every, 108u);
    EXPECT_EQ(interactive, 17u);
    EXPECT_EQ(overlay_only, 1u);
}

// A page call through the shell's admission and routing, answered synchronously.
class CallTest : public ::testing::Test {
protected:
    // The updater service is registered without commands, which lets a test tell an admitted call
    // that finds no command from a refused one.
    CallTest() {
        config_.services = {window_service(), process_service(), opener_service(), Service{"updater", {}}};
        // Returning false means the name is unknown here, and the caller then gets "not found".
        // Known commands are noted before the reply, so handled_ shows which calls got through and
        // from which window.
        config_.commands = [this](CommandCall& call) {
            if (call.name != "take_screenshot" && call.name != "stop_capture") return false;
            handled_.push_back(call.name + " from " + call.window);
            call.reply("null");
            return true;
        };
    }

    // Sends one call and returns its answer. The default for args is a JSON null, which is turned
    // into an empty object before it is passed on. Passing false for local plays a page that is
    // not the application's own.
    Result<std::string> call(const std::string& name, const std::string& window, nlohmann::json args = {},
                             bool local = true) {
        // The reply callback writes to this local by reference, so the answer has to arrive before
        // the function returns.
        std::optional<Result<std::string>> answer;
        handle_call(config_, *context_, shell_,
                    CommandCall{name, args.is_null() ? nlohmann::json::object() : args, window,
                                [&](Result<std::string> r) { answer = std::move(r); }},
                    local);
        // An ASSERT would not compile here, because it returns without a value; a missing answer
        // is turned into a failure below instead.
        EXPECT_TRUE(answer.has_value()) << name << " was not answered";
        return answer.value_or(fail("no answer"));
    }

    FakeShell shell_;
    // Built anew for each test, as the framework creates a fresh fixture every time. handle_call
    // gets the content without a further check.
    Result<AppContext> context_ = app_context(AssetTable());
    AppConfig config_;
    std::vector<std::string> handled_;
};

// Admission comes before routing: the clipboard has no service in this setup, yet the answer is
// the ACL text and not "not found". A window label without grants, such as "intruder", is refused
// in the same way.
TEST_F(CallTest, RefusedServiceCommandsAnswerTheAclText) {
    for (const char* window : kWindows) {
        SCOPED_TRACE(window);
        EXPECT_EQ(call("plugin:window|close", window), Result<std::string>(fail("Command plugin:window|close not allowed by ACL")));
        EXPECT_EQ(error_of(call("plugin:window|set_size", window)),
                  "Command plugin:window|set_size not allowed by ACL");
        EXPECT_EQ(error_of(call("plugin:clipboard|write_text", window)),
                  "Command plugin:clipboard|write_text not allowed by ACL");
    }
    for (const char* window : {"progress", "recording", "region-border"}) {
        EXPECT_EQ(error_of(call("plugin:updater|check", window)), "Command plugin:updater|check not allowed by ACL");
        EXPECT_EQ(error_of(call("plugin:process|exit", window)), "Command plugin:process|exit not allowed by ACL");
    }
    for (const char* window : {"main", "progress", "recording", "region-border"})
        EXPECT_EQ(error_of(call("plugin:window|hide", window)), "Command plugin:window|hide not allowed by ACL");
    EXPECT_EQ(error_of(call("plugin:window|inner_size", "intruder")),
              "Command plugin:window|inner_size not allowed by ACL");
    // Nothing was done for any refused call.
    EXPECT_TRUE(shell_.log().empty());
    // main starts out visible, so the refused hide call from it must have had no effect.
    EXPECT_TRUE(shell_.visible("main"));
}

TEST_F(CallTest, AdmittedServiceCommandsReachTheirService) {
    EXPECT_EQ(call("plugin:window|hide", "overlay", {{"label", "overlay"}}), Result<std::string>("null"));
    // Without a label the calling window is meant, so this hides the overlay just like the call
    // before.
    EXPECT_EQ(call("plugin:window|hide", "overlay"), Result<std::string>("null"));
    EXPECT_EQ(shell_.log(), (std::vector<std::string>{"hide overlay", "hide overlay"}));
    // The label is page data: the overlay cannot hide another window with it.
    EXPECT_FALSE(call("plugin:window|hide", "overlay", {{"label", "main"}}).has_value());
    EXPECT_TRUE(shell_.visible("main"));

    // Admitted for every window, but no service command of that name here.
    for (const char* window : kWindows) {
        // This text names the command without its plugin prefix, which shows that the call passed
        // the grants and failed only at its service.
        EXPECT_EQ(error_of(call("plugin:window|inner_size", window)), "Command inner_size not found");
        EXPECT_EQ(error_of(call("plugin:event|listen", window)), "Command listen not found");
    }
    for (const char* window : {"main", "overlay"})
        EXPECT_EQ(error_of(call("plugin:updater|check", window)), "Command check not found");

    EXPECT_EQ(call("plugin:shell|open", "main", {{"path", "https://example.com/u/1"}}), Result<std::string>("null"));
    // Opening is granted, but the opener itself refuses a file path, so the answer is its own
    // text.
    EXPECT_EQ(error_of(call("plugin:shell|open", "main", {{"path", "file:///etc/passwd"}})),
              "Not allowed to open path file:///etc/passwd");
    EXPECT_EQ(call("plugin:process|restart", "main"), Result<std::string>("null"));
    EXPECT_EQ(call("plugin:process|exit", "overlay", {{"code", 3}}), Result<std::string>("null"));
    // Only the accepted URL is logged; the refused file path left no entry.
    EXPECT_EQ(shell_.log_of({"open_url", "restart", "exit"}),
              (std::vector<std::string>{"open_url https://example.com/u/1", "restart", "exit 3"}));
}

// Own commands need no grant for a window, but the page must be local. For a page that is not,
// even plugin:window|inner_size is refused, although main holds a grant for it.
TEST_F(CallTest, OwnCommandsPassFromOwnPagesOfEveryWindow) {
    EXPECT_EQ(call("stop_capture", "recording"), Result<std::string>("null"));
    EXPECT_EQ(call("take_screenshot", "main"), Result<std::string>("null"));
    EXPECT_EQ(error_of(call("no_such_command", "progress")), "Command no_such_command not found");
    EXPECT_EQ(error_of(call("take_screenshot", "overlay", {}, /*local=*/false)),
              "Command take_screenshot not allowed by ACL");
    EXPECT_EQ(error_of(call("plugin:window|inner_size", "main", {}, /*local=*/false)),
              "Command plugin:window|inner_size not allowed by ACL");
    // Neither the unknown command nor the call from the foreign page appears in the list.
    EXPECT_EQ(handled_, (std::vector<std::string>{"stop_capture from recording", "take_screenshot from main"}));
}

}  // namespace
}  // namespace vantrel
