/*
 * Sends commands through dispatch_command and checks the answers, which are JSON text or an error
 * message. A Call carries the name, arguments and reply callback, and records what comes back.
 * Inline commands have answered by the time the dispatch returns, so run() can hand their answer
 * straight to the test. Task commands answer from the shell's pool, so a test must call
 * wait_for_tasks() before it looks at their results.
 */
#include "main/dispatch.hpp"

#include <gmock/gmock.h>

#include <future>

#include "appshell_fixture.hpp"

namespace vantrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A call whose answers are collected; the future completes with the first one.
struct Call {
    // The parameter hides the member of the same name, so it is copied into the call first and
    // moved into this->name last. The reply captures this, so a Call must stay at its address
    // until its command has answered.
    explicit Call(std::string name, nlohmann::json args = nlohmann::json::object(), std::string window = "main") {
        call.name = name;
        this->name = std::move(name);
        call.args = std::move(args);
        call.window = std::move(window);
        call.reply = [this](Result<std::string> answer) {
            std::lock_guard lock(mutex);
            // A second set_value on the same promise would throw. Later answers are therefore only
            // counted, which lets a test assert that there was exactly one.
            if (answers++ == 0) promise.set_value(std::move(answer));
        };
    }

    // A wait of zero seconds polls the future without blocking, so a command that never answers
    // fails a check instead of hanging the test.
    bool answered() const { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    std::string name;
    CommandCall call;
    std::mutex mutex;
    int answers = 0;
    std::promise<Result<std::string>> promise;
    // Must stay below promise: members are initialised in order of declaration, and this one takes
    // its future from it. Being shared, it can be read more than once.
    std::shared_future<Result<std::string>> answer = promise.get_future().share();
};

class DispatchTest : public AppShellTest {
protected:
    // Dispatches an inline command and returns its answer, given before the dispatch returns.
    Result<std::string> run(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        // This Call dies when run() returns, so run() suits inline commands only. A task that
        // replied later would write into a destroyed object.
        Call c(name, std::move(args));
        EXPECT_TRUE(dispatch_command(app, c.call));
        EXPECT_TRUE(c.answered()) << name;
        return c.answered() ? c.answer.get() : fail("no answer");
    }
};

TEST_F(DispatchTest, InlineCommandsAnswerOnTheCallingThreadAndTasksRunOnThePool) {
    const std::vector<std::string> inline_names = {"load_settings",   "save_settings",        "validate_hotkey",
                                                   "register_hotkey", "get_scale_factor",     "recording_started_at",
                                                   "get_app_version"};
    const std::vector<std::string> task_names = {"list_audio_devices", "check_quota",     "list_uploads",
                                                 "delete_upload",      "login_account",   "register_account",
                                                 "delete_account",     "take_screenshot", "start_capture",
                                                 "stop_capture"};
    for (const auto& name : inline_names) {
        // No arguments are given, so commands that require some, such as validate_hotkey, answer
        // with an error. That counts too, as only the presence of an answer matters here.
        Call c(name);
        ASSERT_TRUE(dispatch_command(app, c.call)) << name;
        EXPECT_TRUE(c.answered()) << name;
    }
    EXPECT_THAT(shell.log_of({"spawn"}), IsEmpty());

    // Held by pointer because a growing vector would otherwise have to move its elements, and the
    // callbacks hold their addresses.
    std::vector<std::unique_ptr<Call>> tasks;
    for (const auto& name : task_names) {
        tasks.push_back(std::make_unique<Call>(name));
        ASSERT_TRUE(dispatch_command(app, tasks.back()->call)) << name;
    }
    // One spawn for each name shows that none of these commands was handled inline.
    EXPECT_EQ(shell.log_of({"spawn"}).size(), task_names.size());
    // The answer counts below are read without the mutex, so the tasks must have finished first.
    shell.wait_for_tasks();
    for (const auto& task : tasks) {
        EXPECT_TRUE(task->answered()) << task->name;
        EXPECT_EQ(task->answers, 1) << task->name;
    }
}

// Case, surrounding spaces and hyphens all make a name unknown. The dispatch then returns false
// and leaves the reply uncalled, so the caller still has to answer.
TEST_F(DispatchTest, NamesMatchExactly) {
    for (const char* name : {"Load_settings", "load_settings ", " get_app_version", "", "get-app-version",
                             "plugin:window|hide"}) {
        Call c(name);
        EXPECT_FALSE(dispatch_command(app, c.call)) << name;
        EXPECT_FALSE(c.answered()) << name;
    }
    EXPECT_THAT(shell.log(), IsEmpty());
}

TEST_F(DispatchTest, ArgumentErrorsNameTheKeyAndTheCommand) {
    const std::string outer = "invalid args `hotkey` for command `validate_hotkey`: ";
    EXPECT_EQ(run("validate_hotkey"), fail(outer + "command validate_hotkey missing required key hotkey"));
    EXPECT_EQ(run("validate_hotkey", {{"hotkey", 5}}), fail(outer + "invalid type: integer `5`, expected a string"));
    // A null is reported as a wrong type, while an absent key is reported as missing.
    EXPECT_EQ(run("validate_hotkey", {{"hotkey", nullptr}}), fail(outer + "invalid type: null, expected a string"));
    // A bytes payload has no keys to look up, so it gets a message of its own.
    EXPECT_EQ(run("validate_hotkey", nlohmann::json::binary({1, 2, 3})),
              fail(outer + "command validate_hotkey expected a value for key hotkey but the IPC call used a "
                           "bytes payload"));
    // The first key that fails wins, read left to right.
    EXPECT_EQ(run("register_hotkey", {{"screenshotHotkey", 1}}),
              fail("invalid args `hotkey` for command `register_hotkey`: command register_hotkey missing required "
                   "key hotkey"));
    // The first key is valid here, yet the empty log below shows that no shortcut was registered
    // before the second key was read.
    EXPECT_EQ(run("register_hotkey", {{"hotkey", "Alt+K"}, {"screenshotHotkey", true}}),
              fail("invalid args `screenshotHotkey` for command `register_hotkey`: invalid type: boolean `true`, "
                   "expected a string"));
    EXPECT_THAT(shell.log(), IsEmpty());
}

// A bad argument doesn't make the dispatch fail: it returns true for each case, and the error
// arrives through the reply. In the first case x is the integer 0 and passes as f64, y is the
// string "0" and is refused, and the absent keys after it are not reported.
TEST_F(DispatchTest, TaskCommandsReadTheirArgumentsInTheTask) {
    struct Case {
        std::unique_ptr<Call> call;
        std::string error;
    };
    Case cases[] = {
        {std::make_unique<Call>("take_screenshot", nlohmann::json{{"x", 0}, {"y", "0"}}),
         "invalid args `y` for command `take_screenshot`: invalid type: string \"0\", expected f64"},
        {std::make_unique<Call>("start_capture", nlohmann::json{{"x", 0}, {"y", 0}, {"w", 100}, {"h", 100}, {"dpr", "2"}}),
         "invalid args `dpr` for command `start_capture`: invalid type: string \"2\", expected f64"},
        {std::make_unique<Call>("delete_upload", nlohmann::json{{"fileid", "a"}}),
         "invalid args `fileId` for command `delete_upload`: command delete_upload missing required key fileId"},
        {std::make_unique<Call>("login_account", nlohmann::json{{"serverUrl", "http://127.0.0.1:1"}, {"email", 5}, {"password", nullptr}}),
         "invalid args `email` for command `login_account`: invalid type: integer `5`, expected a string"},
        {std::make_unique<Call>("register_account", nlohmann::json{{"serverUrl", "http://127.0.0.1:1"}, {"email", "a@b.c"}}),
         "invalid args `password` for command `register_account`: command register_account missing required key "
         "password"},
        {std::make_unique<Call>("delete_account"),
         "invalid args `password` for command `delete_account`: command delete_account missing required key "
         "password"},
        // Integers are numbers; the body runs and refuses the tiny selection.
        {std::make_unique<Call>("take_screenshot", nlohmann::json{{"x", 10}, {"y", 10}, {"w", 0}, {"h", 50}, {"dpr", nullptr}}),
         "Selection too small"},
        {std::make_unique<Call>("stop_capture"), "No active capture"},
        {std::make_unique<Call>("check_quota"), "Server URL and API key must be configured"},
    };
    // The commands are all started before the wait, so none of them may depend on another one
    // having finished.
    for (auto& c : cases) ASSERT_TRUE(dispatch_command(app, c.call->call));
    shell.wait_for_tasks();
    for (auto& c : cases) EXPECT_EQ(c.call->answer.get(), fail(c.error)) << c.call->name;
}

TEST_F(DispatchTest, ValidateHotkeyAnswersTheNormalisedTextOrTheMessage) {
    // The answer is a JSON string, hence the inner quotes. Spaces around the parts go, meta
    // becomes Super, and the unrelated key is ignored.
    EXPECT_EQ(run("validate_hotkey", {{"hotkey", " Ctrl + meta + G "}, {"unrelated", 1}}), "\"Ctrl+Super+G\"");
    EXPECT_EQ(run("validate_hotkey", {{"hotkey", ""}}), fail("Shortcut is empty"));
}

// With no settings file the saved screenshot shortcut is the default Ctrl+Shift+S, which therefore
// shows up beside Alt+K. The second call differs from the first shortcut only in case and is still
// refused as a duplicate.
TEST_F(DispatchTest, RegisterHotkeyWithANullScreenshotShortcutKeepsTheSavedOne) {
    EXPECT_EQ(run("register_hotkey", {{"hotkey", "Alt+K"}, {"screenshotHotkey", nullptr}}), "null");
    EXPECT_THAT(shell.shortcuts(), ElementsAre("Alt+K", "Ctrl+Shift+S"));
    EXPECT_EQ(run("register_hotkey", {{"hotkey", "Alt+K"}, {"screenshotHotkey", "alt+k"}}),
              fail("The recording and screenshot shortcuts must be different"));
}

TEST_F(DispatchTest, SettingsRoundTripThroughTheCommands) {
    auto loaded = run("load_settings", {{"unrelated", "x"}});
    ASSERT_TRUE(loaded.has_value());
    // Checked on the raw text because nlohmann::json sorts its keys when it parses, which would
    // hide the order in which the command wrote them.
    EXPECT_THAT(*loaded, StartsWith("{\"server_url\":"));
    auto record = nlohmann::json::parse(*loaded);
    record["fps"] = 15;
    // A record without hotkey can still be saved, and the reload fills in the default. A record
    // without api_key is refused, as the next test shows.
    record.erase("hotkey");
    EXPECT_EQ(run("save_settings", {{"settings", record}}), "null");
    auto reloaded = nlohmann::json::parse(run("load_settings").value());
    EXPECT_EQ(reloaded["fps"], 15);
    EXPECT_EQ(reloaded["hotkey"], "Ctrl+Shift+G");
}

TEST_F(DispatchTest, ASettingsArgumentThatDoesNotReadWritesNothing) {
    auto record = nlohmann::json::parse(run("load_settings").value());
    record.erase("api_key");
    EXPECT_EQ(run("save_settings", {{"settings", record}}),
              fail("invalid args `settings` for command `save_settings`: missing field `api_key`"));
    // Putting api_key back, even empty, lets the reading get as far as fps, so the second error is
    // about the null.
    record["api_key"] = "";
    record["fps"] = nullptr;
    EXPECT_EQ(run("save_settings", {{"settings", record}}),
              fail("invalid args `settings` for command `save_settings`: invalid type: null, expected u32"));
    // The file is absent after a load and two refused saves, so loading doesn't create it either.
    EXPECT_FALSE(read_settings().has_value());
}

TEST_F(DispatchTest, VersionScaleFactorAndStartTime) {
    EXPECT_EQ(run("get_app_version"), "\"0.7.1\"");

    shell.set_scale_factor("main", 1.5);
    EXPECT_EQ(run("get_scale_factor"), "1.5");
    // A failed query isn't passed on as an error: the command answers 1.0, written with its
    // decimal point.
    shell.fail_on("scale_factor main", "no display");
    EXPECT_EQ(run("get_scale_factor"), "1.0");

    // An unset start time is the JSON null, and a set one is a bare number without quotes.
    EXPECT_EQ(run("recording_started_at"), "null");
    app.state.set_started_at(1765000000123u);
    EXPECT_EQ(run("recording_started_at"), "1765000000123");
}

}  // namespace
}  // namespace vantrel
