#pragma once
// A page's call of one of the program's own commands, as the shell hands it to
// the command handler once the call has been admitted.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace vantrel {

struct CommandCall {
    std::string name;
    nlohmann::json args;  // the argument object; {} when the page passed none
    std::string window;   // label of the calling window
    // Answers the page once: the answer's JSON text, or the error text. May be
    // called from any thread; the shell completes the page's promise on the main thread.
    std::function<void(Result<std::string>)> reply;
};

// Returns false when the name is not one of the program's commands; the shell
// then answers "Command {name} not found".
using CommandHandler = std::function<bool(CommandCall&)>;

}  // namespace vantrel
