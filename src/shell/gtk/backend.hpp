#pragma once
// The desktop backend: GTK 3, WebKitGTK 4.1 and X11. This header includes none of
// them, so the program's entry point can choose the backend without seeing them.

#include "shell/builder.hpp"

namespace vantrel {

// Builds the application on the desktop named by DISPLAY: opens the display,
// creates the windows of the context with their pages, and runs set-up and the
// event loop in Application::run(). Call it on the main thread.
Backend gtk_backend();

}  // namespace vantrel
