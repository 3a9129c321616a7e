#pragma once
// The application builder: start-up registers the shell's services and hands over
// the program's handlers, then builds the application from the context and runs it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/command.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace vantrel {

// Runs once on the main thread when every window exists, before the event loop
// handles anything else. An error ends the program with status 101.
using SetupHandler = std::function<Result<void>(Shell&)>;

struct WindowEvent {
    // PageLost: the window's page ended with its web process. The shell loads it
    // again; until it is ready, the window stays off the screen (a window shown then
    // is shown once it is) and the events sent to it wait. A handler may send again
    // what the page had been told, or hide the window when its page's state cannot
    // be given back.
    enum class Kind { CloseRequested, Destroyed, PageLost };
    std::string label;
    Kind kind = Kind::CloseRequested;
    // Set by a handler of a close request to keep the window.
    bool close_prevented = false;
};
// Called on the main thread for every event of every window.
using WindowEventHandler = std::function<void(Shell&, WindowEvent&)>;

// A service of the shell, reached by pages as "plugin:<name>|<command>". The
// handler gets the call with `name` set to the command part and returns false,
// leaving the reply alone, for a command it does not have.
using ServiceHandler = std::function<bool(Shell&, const AppContext&, CommandCall&)>;
struct Service {
    std::string name;
    ServiceHandler handler;  // empty: the service offers the pages no commands
};

// Called on the main thread as the program ends or restarts, once the work queued
// before has run.
using ExitHandler = std::function<void()>;

struct AppConfig {
    std::vector<Service> services;
    SetupHandler setup;
    CommandHandler commands;
    std::vector<WindowEventHandler> window_event_handlers;
    std::vector<ExitHandler> exit_handlers;
};

class Application {
public:
    virtual ~Application() = default;
    // Runs the event loop until an exit request; returns the exit status.
    virtual int run() = 0;
};

// Builds the application on a desktop: creates the windows from the context, runs
// set-up and hands calls and window events to the handlers of the configuration.
using Backend = std::function<Result<std::unique_ptr<Application>>(AppConfig, AppContext)>;

class AppBuilder {
public:
    // The shell's own window service is always there.
    explicit AppBuilder(Backend backend);

    AppBuilder& service(Service service);
    AppBuilder& setup(SetupHandler handler);
    AppBuilder& invoke_handler(CommandHandler handler);
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& on_exit(ExitHandler handler);
    const AppConfig& config() const { return config_; }

    Result<std::unique_ptr<Application>> build(AppContext context) &&;

private:
    Backend backend_;
    AppConfig config_;
};

// A call as a page posts it: the JSON text {"cmd": name, "args": object}; missing
// or null arguments are an empty object.
struct PageCall {
    std::string name;
    nlohmann::json args;
};
Result<PageCall> read_page_call(std::string_view message);

// Answers one page call: admission by the context's grants, then the named
// service or the program's command handler; refusals and unknown names are
// answered here. `local_page` says whether the calling page is our own.
void handle_call(const AppConfig& config, const AppContext& context, Shell& shell, CommandCall call,
                 bool local_page);

}  // namespace vantrel
