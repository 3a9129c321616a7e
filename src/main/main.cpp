// The program's entry point: start-up on the desktop backend.

#include <memory>

#include "common/allocator.hpp"
#include "context/app_context.hpp"
#include "main/dispatch.hpp"
#include "main/session.hpp"
#include "main/setup.hpp"
#include "main/startup.hpp"
#include "shell/gtk/backend.hpp"

namespace vantrel {
// icons/128x128.png, embedded by the build.
std::vector<uint8_t> tray_icon_png();
}  // namespace vantrel

int main() {
    using namespace vantrel;
    return_large_blocks_to_system();
    // Set-up makes the application handle on the shell it is given; it lives until
    // the program ends, and no command is handled before set-up.
    std::unique_ptr<App> app;
    SetupHandler set_up = [&app](Shell& shell) {
        app.reset(new App{shell, {}});
        app->on_wayland = wayland_session();
        return setup(*app, tray_icon_png());
    };
    CommandHandler dispatch = [&app](CommandCall& call) { return app && dispatch_command(*app, call); };
    return start(AppBuilder(gtk_backend()), std::move(set_up), std::move(dispatch),
                 [] { return app_context(embedded_assets()); });
}
