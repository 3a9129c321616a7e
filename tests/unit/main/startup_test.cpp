#include <gtest/gtest.h>
#include <pthread.h>

#include "main/startup.hpp"
#include "shell/fake_shell.hpp"

namespace vantrel {
namespace {

// A backend on FakeShell: records what start-up handed over, runs set-up and
// answers with the status of the shell's exit request.
struct RecordingBackend {
    // Stays empty until the backend is called, which is how a test can tell that no application
    // was built.
    std::optional<AppConfig> config;
    std::optional<AppContext> context;
    bool fail_build = false;
    FakeShell shell;

    // The returned function keeps a pointer to this object, and so does the application it makes;
    // the object has to outlive the call to start.
    Backend backend() {
        return [this](AppConfig c, AppContext ctx) -> Result<std::unique_ptr<Application>> {
            config = c;
            context = std::move(ctx);
            // Fails after recording, so the configuration and context can still be inspected in a
            // failing run.
            if (fail_build) return fail("no display");
            struct App : Application {
                RecordingBackend& owner;
                explicit App(RecordingBackend& o) : owner(o) {}
                int run() override {
                    // Set-up runs here, inside run, and not while the application is built. Its
                    // failure gives 101, and -1 means that set-up succeeded but nobody asked to
                    // exit.
                    if (auto r = owner.config->setup(owner.shell); !r) return 101;
                    return owner.shell.exit_status().value_or(-1);
                }
            };
            return std::unique_ptr<Application>(std::make_unique<App>(*this));
        };
    }
};

// The smallest context the tests need. The product name is there to be recognised once it has
// passed through start.
Result<AppContext> some_context() {
    AppContext context;
    context.product_name = "Vantrel";
    return context;
}

TEST(Startup, RegistersTheServicesInOrderAndHandsOverTheHandlers) {
    RecordingBackend backend;
    bool dispatched = false;
    int status = start(
        AppBuilder(backend.backend()),
        [](Shell& shell) -> Result<void> {
            shell.exit(0);  // as the tray's Quit does
            return {};
        },
        [&](CommandCall&) { return dispatched = true; }, some_context);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(backend.config.has_value());
    std::vector<std::string> names;
    for (const Service& service : backend.config->services) names.push_back(service.name);
    EXPECT_EQ(names, (std::vector<std::string>{"window", "global-shortcut", "notification", "clipboard", "dialog",
                                               "shell", "fs", "updater", "process"}));
    EXPECT_EQ(backend.config->window_event_handlers.size(), 2u);
    CommandCall call{"load_settings", nlohmann::json::object(), "main", [](Result<std::string>) {}};
    EXPECT_TRUE(backend.config->commands(call));
    EXPECT_TRUE(dispatched);
    EXPECT_EQ(backend.context->product_name, "Vantrel");
}

TEST(Startup, ContextIsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
    RecordingBackend backend;
    // These locals are written on the context thread and read after start returns. That works
    // without a lock because start has to wait for the context before it can build the
    // application.
    size_t stack_size = 0;
    char name[32] = "";
    bool on_main_thread = true;
    const pthread_t main_thread = pthread_self();
    start(AppBuilder(backend.backend()), [](Shell&) -> Result<void> { return {}; },
          [](CommandCall&) { return false; },
          [&]() -> Result<AppContext> {
              pthread_attr_t attributes;
              // Reads the attributes of the running thread, a GNU extension. The attribute object
              // it fills has to be destroyed after use.
              pthread_getattr_np(pthread_self(), &attributes);
              pthread_attr_getstacksize(&attributes, &stack_size);
              pthread_attr_destroy(&attributes);
              pthread_getname_np(pthread_self(), name, sizeof name);
              on_main_thread = pthread_equal(pthread_self(), main_thread);
              return some_context();
          });
    // 8 * 1024 * 1024 = 8388608 bytes is a lower bound, as the system may give more than was asked
    // for.
    EXPECT_GE(stack_size, 8u * 1024 * 1024);
    // Linux allows 15 characters and a terminator in a thread name, and this one has exactly 15; a
    // longer name would be refused.
    EXPECT_STREQ(name, "gen-app-context");
    EXPECT_FALSE(on_main_thread);
}

TEST(Startup, EveryStartupFailureEndsWith101AndALine) {
    {
        RecordingBackend backend;
        testing::internal::CaptureStderr();
        int status = start(AppBuilder(backend.backend()), [](Shell&) -> Result<void> { return {}; },
                           [](CommandCall&) { return false; },
                           []() -> Result<AppContext> { return fail("bad version"); });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 101);
        // The context comes first, so its failure must stop start-up before the backend is called.
        EXPECT_FALSE(backend.config.has_value()) << "no application may be built";
        EXPECT_NE(err.find("failed to create the generated application context: bad version\n"), std::string::npos);
    }
    {
        RecordingBackend backend;
        // Here the context succeeds and the backend refuses, which covers the second step on its
        // own.
        backend.fail_build = true;
        testing::internal::CaptureStderr();
        int status = start(AppBuilder(backend.backend()), [](Shell&) -> Result<void> { return {}; },
                           [](CommandCall&) { return false; }, some_context);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 101);
        EXPECT_NE(err.find("building the application: no display\n"), std::string::npos);
    }
}

TEST(CloseRequest, HidesTheWindowsThatMustStayAndLetsProgressClose) {
    struct Case {
        const char* label;
        WindowEvent::Kind kind;
        bool kept;
    };
    const Case cases[] = {
        {"main", WindowEvent::Kind::CloseRequested, true},
        {"overlay", WindowEvent::Kind::CloseRequested, true},
        {"recording", WindowEvent::Kind::CloseRequested, true},
        {"region-border", WindowEvent::Kind::CloseRequested, true},
        {"progress", WindowEvent::Kind::CloseRequested, false},
        {"main", WindowEvent::Kind::Destroyed, false},
        {"Main", WindowEvent::Kind::CloseRequested, false},
    };
    for (const Case& c : cases) {
        FakeShell shell;
        WindowEvent event{c.label, c.kind};
        on_main_window_close(shell, event);
        EXPECT_EQ(event.close_prevented, c.kept) << c.label;
        EXPECT_EQ(shell.log_of({"hide"}), c.kept ? std::vector<std::string>{std::string("hide ") + c.label}
                                                 : std::vector<std::string>{})
            << c.label;
        EXPECT_EQ(shell.exit_status(), std::nullopt) << c.label;
    }
    // A failed hide leaves the close cancelled all the same.
    FakeShell shell;
    shell.fail_on("hide main", "gone");
    WindowEvent event{"main", WindowEvent::Kind::CloseRequested};
    on_main_window_close(shell, event);
    EXPECT_TRUE(event.close_prevented);
}

// Hidden with no tray to bring it back from, the window would leave a program that
// can be neither reached nor ended.
TEST(CloseRequest, WithoutATrayClosingTheMainWindowQuits) {
    FakeShell shell;
    shell.set_tray_icon_shown(false);
    WindowEvent capture_window{"overlay", WindowEvent::Kind::CloseRequested};
    on_main_window_close(shell, capture_window);
    EXPECT_EQ(shell.exit_status(), std::nullopt);

    WindowEvent main{"main", WindowEvent::Kind::CloseRequested};
    on_main_window_close(shell, main);
    EXPECT_TRUE(main.close_prevented);
    // Hidden first, so that the window is gone at once while the exit waits for a
    // recording's FFmpeg to finish its file.
    EXPECT_EQ(shell.log_of({"hide", "exit"}), (std::vector<std::string>{"hide overlay", "hide main", "exit 0"}));

    // A tray that came later, or one that cannot be asked about, keeps the program.
    for (bool failing : {false, true}) {
        FakeShell later;
        if (failing)
            later.fail_on("tray_icon_shown", "no answer");
        else
            later.set_tray_icon_shown(true);
        WindowEvent again{"main", WindowEvent::Kind::CloseRequested};
        on_main_window_close(later, again);
        EXPECT_EQ(later.exit_status(), std::nullopt) << failing;
        EXPECT_FALSE(later.visible("main"));
    }
}

}  // namespace
}  // namespace vantrel
