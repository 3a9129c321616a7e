#pragma once
// Start-up: assembles the application from the shell's builder and runs it.

#include <functional>

#include "shell/builder.hpp"

namespace vantrel {

using ContextFactory = std::function<Result<AppContext>()>;

// Registers the shell's services, hands the builder the set-up step, the command
// handler and the close handler, builds the application context on a start-up
// thread with an 8 MiB stack, builds the application and runs its event loop.
// Returns the status that the exit request carried, or 101, with a line on
// standard error, when start-up cannot complete.
int start(AppBuilder builder, SetupHandler setup, CommandHandler dispatch, ContextFactory make_context);

// Window-event handler: a close request on "main" hides the window instead, and
// so does one on the frameless capture windows (Alt+F4 while they have the focus),
// which must stay for the next capture. "progress" closes for good. While no tray
// shows the icon, closing "main" ends the program with status 0.
void on_main_window_close(Shell& shell, WindowEvent& event);

// Window-event handler: a page lost with its web process, which the shell loads
// again. The overlay's capture is given up (its mode and selection went with the
// page), and the region border is sent the recording's region again.
void on_page_lost(Shell& shell, WindowEvent& event);

}  // namespace vantrel
