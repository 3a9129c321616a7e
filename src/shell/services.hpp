#pragma once
// The shell's services that pages reach by command key ("plugin:process|restart").

#include <string_view>

#include "shell/builder.hpp"

namespace vantrel {

// "window": "hide" hides the calling window (granted to the overlay only).
Service window_service();
// "process": "exit" with an optional integer "code", and "restart".
Service process_service();
// "shell": "open" with the target in "path"; opens it with its default
// application when the opener's pattern admits it.
Service opener_service();

// The link opener's built-in pattern: mailto:, tel:, or http(s) addresses that begin
// with a host name.
bool opener_allows(std::string_view target);

}  // namespace vantrel
