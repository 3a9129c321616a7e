/*
 * Routes a page's command call to the function that does the work and sends back its answer.
 * dispatch_command looks the name up in kCommands and runs the body at once or as a spawned task.
 * A body reads its arguments through CommandArgs, returns the first argument error it meets, and
 * otherwise hands the values on. Its result is JSON text or an error text, which goes to the
 * call's reply.
 */
#include "main/dispatch.hpp"

#include <algorithm>
#include <array>

#include "capture/audio_devices.hpp"
#include "common/json_reader.hpp"
#include "main/hotkey.hpp"
#include "main/recording.hpp"
#include "main/screenshot.hpp"
#include "main/server_commands.hpp"
#include "main/shortcuts.hpp"

namespace vantrel {
namespace {

using Json = nlohmann::json;
using Answer = Result<std::string>;  // the answer's JSON text, or the error text
using Body = Answer (*)(App&, const CommandCall&);

// Page answers are compact JSON; a text that is not valid UTF-8 is written with
// replacement characters rather than failing the answer.
std::string answer_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// An operation without a value still has to answer with JSON, so success becomes the text null.
Answer null_or_error(const Result<void>& outcome) {
    if (!outcome) return fail(outcome.error());
    return "null";
}

Answer run_load_settings(App&, const CommandCall&) { return settings_to_compact_json(load_settings()); }

Answer run_save_settings(App&, const CommandCall& call) {
    auto settings = CommandArgs(call).settings("settings");
    if (!settings) return fail(settings.error());
    return null_or_error(save_settings(std::move(*settings)));
}

Answer run_validate_hotkey(App&, const CommandCall& call) {
    auto hotkey = CommandArgs(call).text("hotkey");
    if (!hotkey) return fail(hotkey.error());
    auto normalised = validate_hotkey(*hotkey);
    if (!normalised) return fail(normalised.error());
    return answer_json(*normalised);
}

Answer run_register_hotkey(App& app, const CommandCall& call) {
    CommandArgs args(call);
    auto hotkey = args.text("hotkey");
    if (!hotkey) return fail(hotkey.error());
    // There are two layers here: the outer result fails on a wrong type, while the inner optional
    // is empty when the key is missing or null. Only the inner one is passed on.
    auto screenshot_hotkey = args.optional_text("screenshotHotkey");
    if (!screenshot_hotkey) return fail(screenshot_hotkey.error());
    return null_or_error(register_hotkey(app, *hotkey, *screenshot_hotkey));
}

Answer run_get_scale_factor(App& app, const CommandCall& call) {
    // A scale of 1.0 is answered when the shell has none for the calling window.
    return answer_json(app.shell.scale_factor(call.window).value_or(1.0));
}

Answer run_recording_started_at(App& app, const CommandCall&) {
    const std::optional<uint64_t> started_at = app.state.started_at();
    // Plain digits are already valid JSON, so the number needs no serialiser. The state is read
    // once into a local copy, so the test and the printed value cannot disagree.
    return started_at ? std::to_string(*started_at) : "null";
}

Answer run_get_app_version(App&, const CommandCall&) { return answer_json(VANTREL_VERSION); }

Answer run_list_audio_devices(App& app, const CommandCall&) {
    auto devices = list_audio_devices(app.shell);
    if (!devices) return fail(devices.error());
    return answer_json(*devices);
}

// The text goes out as the answer unchanged, without answer_json; serialising it again would wrap
// it in quotes as a JSON string.
Answer run_check_quota(App&, const CommandCall&) { return check_quota(); }

Answer run_list_uploads(App&, const CommandCall&) { return list_uploads(); }

Answer run_delete_upload(App&, const CommandCall& call) {
    auto file_id = CommandArgs(call).text("fileId");
    if (!file_id) return fail(file_id.error());
    return delete_upload(*file_id);
}

// login_account and register_account take the same three texts.
template <Result<std::string> (*account_call)(std::string_view, std::string_view, std::string_view)>
Answer run_account(App&, const CommandCall& call) {
    // Arguments are read in a fixed order and the first bad one ends the call, so a call lacking
    // both email and password reports email. Having the account function as a template parameter
    // lets each instance fit the plain Body pointer.
    CommandArgs args(call);
    auto server_url = args.text("serverUrl");
    if (!server_url) return fail(server_url.error());
    auto email = args.text("email");
    if (!email) return fail(email.error());
    auto password = args.text("password");
    if (!password) return fail(password.error());
    return account_call(*server_url, *email, *password);
}

Answer run_delete_account(App&, const CommandCall& call) {
    auto password = CommandArgs(call).text("password");
    if (!password) return fail(password.error());
    return delete_account(*password);
}

// take_screenshot and start_capture take the selection in page pixels and the
// page's device pixel ratio.
template <Result<void> (*capture)(App&, double, double, double, double, std::optional<double>, const Pause&)>
Answer run_selection(App& app, const CommandCall& call) {
    CommandArgs args(call);
    double rect[4];
    // The order of the keys is the order of the capture function's four numbers, so the two must
    // change together.
    const char* const keys[] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
        auto value = args.number(keys[i]);
        if (!value) return fail(value.error());
        rect[i] = *value;
    }
    // A missing or null ratio is passed on as an empty optional rather than replaced here.
    auto dpr = args.optional_number("dpr");
    if (!dpr) return fail(dpr.error());
    return null_or_error(capture(app, rect[0], rect[1], rect[2], rect[3], *dpr, sleep_pause));
}

Answer run_stop_capture(App& app, const CommandCall&) { return null_or_error(stop_capture(app)); }

struct Command {
    std::string_view name;
    bool runs_inline;  // on the calling (main) thread; otherwise as a task on the pool
    Body body;
};

// Inline bodies hold up the calling thread until they return, so work that may wait belongs on the
// pool. Names must be unique, because the lookup stops at the first match.
constexpr std::array kCommands{
    Command{"load_settings", true, run_load_settings},
    Command{"save_settings", true, run_save_settings},
    Command{"validate_hotkey", true, run_validate_hotkey},
    Command{"register_hotkey", true, run_register_hotkey},
    Command{"get_scale_factor", true, run_get_scale_factor},
    Command{"recording_started_at", true, run_recording_started_at},
    Command{"get_app_version", true, run_get_app_version},
    // FFmpeg's listing waits on the sound server, which may not answer.
    Command{"list_audio_devices", false, run_list_audio_devices},
    Command{"check_quota", false, run_check_quota},
    Command{"list_uploads", false, run_list_uploads},
    Command{"delete_upload", false, run_delete_upload},
    Command{"login_account", false, run_account<login_account>},
    Command{"register_account", false, run_account<register_account>},
    Command{"delete_account", false, run_delete_account},
    Command{"take_screenshot", false, run_selection<take_screenshot>},
    Command{"start_capture", false, run_selection<start_capture>},
    Command{"stop_capture", false, run_stop_capture},
};

}  // namespace

// Returns false for an unknown name, leaving the call untouched and unanswered for the caller to
// deal with. True means only that the command was found; a pooled one may still be running.
bool dispatch_command(App& app, CommandCall& call) {
    auto command = std::ranges::find(kCommands, std::string_view(call.name), &Command::name);
    if (command == kCommands.end()) return false;
    if (command->runs_inline) {
        call.reply(command->body(app, call));
    } else {
        // The task takes over the call, so the caller must not use it afterwards. The app is
        // captured by reference and has to outlive the task.
        app.shell.spawn([&app, body = command->body, call = std::move(call)] { call.reply(body(app, call)); });
    }
    return true;
}

// The pointer leads into the stored arguments and is good only as long as they are. A key holding
// null counts as found, so the typed readers report it as a wrong type and not as missing.
Result<const Json*> CommandArgs::value(std::string_view key) const {
    if (args_.is_binary())
        return invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload");
    if (args_.is_object()) {
        auto it = args_.find(key);
        if (it != args_.end()) return &*it;
    }
    return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

// A missing x for take_screenshot reads: invalid args `x` for command `take_screenshot`: command
// take_screenshot missing required key x.
std::unexpected<std::string> CommandArgs::invalid(std::string_view key, const std::string& detail) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + detail);
}

std::unexpected<std::string> CommandArgs::mismatch(std::string_view key, const Json& found,
                                                   std::string_view expected) const {
    return invalid(key, "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
    auto found = value(key);
    if (!found) return fail(found.error());
    if (!(*found)->is_string()) return mismatch(key, **found, "a string");
    return (*found)->get<std::string>();
}

bool CommandArgs::absent(std::string_view key) const {
    // A bytes payload is not treated as absent, so the optional readers go on to value and return
    // its error instead of quietly using no value.
    if (args_.is_binary()) return false;
    if (!args_.is_object()) return true;
    auto it = args_.find(key);
    return it == args_.end() || it->is_null();
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
    if (absent(key)) return std::nullopt;
    return text(key);
}

Result<double> CommandArgs::number(std::string_view key) const {
    auto found = value(key);
    if (!found) return fail(found.error());
    // Integers pass as well, so 3 is read as 3.0, but a number inside a string is refused.
    if (!(*found)->is_number()) return mismatch(key, **found, "f64");
    return (*found)->get<double>();
}

Result<std::optional<double>> CommandArgs::optional_number(std::string_view key) const {
    if (absent(key)) return std::nullopt;
    return number(key);
}

Result<Settings> CommandArgs::settings(std::string_view key) const {
    auto found = value(key);
    if (!found) return fail(found.error());
    auto settings = settings_from_json(**found);
    // The reader's own message becomes the detail, so the page also learns which key and command
    // it belongs to.
    if (!settings) return invalid(key, settings.error());
    return settings;
}

}  // namespace vantrel
