/*
 * Gathers the program's handlers into one configuration, hands it to the backend, and routes the
 * calls that pages post. read_page_call turns a posted message into a name and arguments;
 * handle_call checks admission and passes the call to a service or to the program's command
 * handler.
 */
#include "shell/builder.hpp"

#include <algorithm>

#include "shell/admission.hpp"
#include "shell/services.hpp"

namespace vantrel {

// The window service comes first in the list, and handle_call takes the first service whose name
// matches, so one added later under the same name does not replace it.
AppBuilder::AppBuilder(Backend backend) : backend_(std::move(backend)) {
    config_.services.push_back(window_service());
}

AppBuilder& AppBuilder::service(Service service) {
    config_.services.push_back(std::move(service));
    return *this;
}

// A second call replaces the earlier handler, as in invoke_handler, whereas services, window event
// handlers and exit handlers add up.
AppBuilder& AppBuilder::setup(SetupHandler handler) {
    config_.setup = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    config_.commands = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    config_.window_event_handlers.push_back(std::move(handler));
    return *this;
}

AppBuilder& AppBuilder::on_exit(ExitHandler handler) {
    config_.exit_handlers.push_back(std::move(handler));
    return *this;
}

// Moves the configuration out, so the builder can be used for one build only; callers write
// std::move(builder).build(...).
Result<std::unique_ptr<Application>> AppBuilder::build(AppContext context) && {
    return backend_(std::move(config_), std::move(context));
}

Result<PageCall> read_page_call(std::string_view message) {
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // fails the check below.
    nlohmann::json call = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
    auto cmd = call.is_object() ? call.find("cmd") : call.end();
    if (!call.is_object() || cmd == call.end() || !cmd->is_string())
        return fail("invalid command call: expected {\"cmd\": name, \"args\": object}");
    auto args = call.find("args");
    if (args == call.end() || args->is_null()) return PageCall{cmd->get<std::string>(), nlohmann::json::object()};
    if (!args->is_object()) return fail("invalid command call: the arguments must be an object");
    return PageCall{cmd->get<std::string>(), std::move(*args)};
}

void handle_call(const AppConfig& config, const AppContext& context, Shell& shell, CommandCall call,
                 bool local_page) {
    // Admission comes first because the grants are keyed by the full name, which is cut down
    // below.
    if (!admitted(context.grants, call.name, call.window, local_page)) {
        call.reply(fail("Command " + call.name + " not allowed by ACL"));
        return;
    }
    constexpr std::string_view kPrefix = "plugin:";
    if (call.name.starts_with(kPrefix)) {
        // "plugin:window|hide" gives the service name "window" and the command "hide". `key` is a
        // view into call.name, so the service name is copied out before call.name is overwritten.
        std::string_view key = std::string_view(call.name).substr(kPrefix.size());
        size_t bar = key.find('|');
        std::string service_name(key.substr(0, bar));
        call.name = bar == std::string_view::npos ? std::string() : std::string(key.substr(bar + 1));
        auto service = std::find_if(config.services.begin(), config.services.end(),
                                    [&](const Service& s) { return s.name == service_name; });
        if (service != config.services.end() && service->handler && service->handler(shell, context, call)) return;
    } else if (config.commands && config.commands(call)) {
        return;
    }
    // Reached when no handler took the call. For a service call the name is by now only the
    // command part.
    call.reply(fail("Command " + call.name + " not found"));
}

}  // namespace vantrel
