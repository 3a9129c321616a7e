/*
 * Answers the commands that pages send to the window, process and link services, by turning each
 * into a call on Shell. A handler returns false for a command name it does not know, leaving the
 * call unanswered, and true once it has replied, whether with a result or a refusal. The handlers
 * keep no state of their own: what they need comes with the call, the context and the shell.
 */
#include "shell/services.hpp"

#include <regex>

namespace vantrel {
namespace {

void answer(CommandCall& call, const Result<void>& result) {
    if (result) {
        call.reply("null");
    } else {
        call.reply(fail(result.error()));
    }
}

}  // namespace

Service window_service() {
    return {"window", [](Shell& shell, const AppContext&, CommandCall& call) {
                if (call.name != "hide") return false;
                // The label comes from the page; a page may name only its own window.
                auto label = call.args.find("label");
                // A missing label is accepted and means the caller's own window; call.window, not
                // the label, is what gets hidden.
                if (label != call.args.end() && (!label->is_string() || label->get<std::string>() != call.window)) {
                    call.reply(fail("a page may only hide its own window"));
                    return true;
                }
                answer(call, shell.hide(call.window));
                return true;
            }};
}

Service process_service() {
    return {"process", [](Shell& shell, const AppContext&, CommandCall& call) {
                if (call.name == "exit") {
                    auto code = call.args.find("code");
                    int status = code != call.args.end() && code->is_number_integer() ? code->get<int>() : 0;
                    // The reply goes out first, because the exit ends the event loop. A code that
                    // is absent or not an integer, such as "3" in quotes, gives status 0.
                    call.reply("null");
                    shell.exit(status);
                    return true;
                }
                if (call.name == "restart") {
                    call.reply("null");
                    shell.restart();
                    return true;
                }
                return false;
            }};
}

Service opener_service() {
    return {"shell", [](Shell& shell, const AppContext& context, CommandCall& call) {
                if (call.name != "open") return false;
                auto path = call.args.find("path");
                if (path == call.args.end() || !path->is_string()) {
                    call.reply(fail("invalid args `path` for command `open`: expected a string"));
                    return true;
                }
                std::string target = path->get<std::string>();
                auto settings = context.plugin_settings.find("shell");
                bool enabled = settings != context.plugin_settings.end() && settings->second.value("open", false);
                if (!enabled || !opener_allows(target)) {
                    call.reply(fail("Not allowed to open path " + target));
                    return true;
                }
                answer(call, shell.open_url(target));
                return true;
            }};
}

bool opener_allows(std::string_view target) {
    // Compiled once, on first use. The final `.+` needs one more character after the word
    // characters, so "tel:5" is refused and "tel:55" is admitted. Schemes match in lower case
    // only.
    static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(target.begin(), target.end(), pattern);
}

}  // namespace vantrel
