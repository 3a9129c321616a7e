// The program's entry point: start-up on the desktop backend.

#include "context/app_context.hpp"
#include "main/startup.hpp"
#include "shell/gtk/backend.hpp"

int main() {
    using namespace vantrel;
    // Until the program's set-up and command dispatch are wired in, set-up does
    // nothing and every own command answers "Command {name} not found".
    SetupHandler setup = [](Shell&) -> Result<void> { return {}; };
    CommandHandler dispatch = [](CommandCall&) { return false; };
    return start(AppBuilder(gtk_backend()), std::move(setup), std::move(dispatch),
                 [] { return app_context(embedded_assets()); });
}
