#pragma once
// The application handle: what every command, handler and task of the program
// reaches the desktop and the shared state through.

#include "main/app_state.hpp"
#include "shell/shell.hpp"

namespace vantrel {

struct App {
    Shell& shell;
    AppState state;
};

}  // namespace vantrel
