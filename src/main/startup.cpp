#include "main/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "capture/recording.hpp"
#include "main/recording.hpp"
#include "settings/settings.hpp"
#include "shell/services.hpp"
#include "shell/updater.hpp"
#include "shell/updater_service.hpp"

namespace vantrel {
namespace {

constexpr size_t kContextStackSize = 8 * 1024 * 1024;
constexpr int kStartupFailed = 101;

struct ContextJob {
    ContextFactory make;
    std::optional<Result<AppContext>> context;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    // Linux allows a thread name 15 characters plus the terminator, and this one has exactly 15; a
    // longer one would be refused.
    pthread_setname_np(pthread_self(), "gen-app-context");
    job->context = job->make();
    return nullptr;
}

}  // namespace

void on_main_window_close(Shell& shell, WindowEvent& event) {
    const bool kept = event.label == "main" || event.label == "overlay" || event.label == "recording" ||
                      event.label == "region-border";
    if (!kept || event.kind != WindowEvent::Kind::CloseRequested) return;
    event.close_prevented = true;
    (void)shell.hide(event.label);
    // Without a tray a hidden main window could never be brought back, nor the
    // program ended: closing it quits, as set-up told the user.
    if (event.label == "main" && !shell.tray_icon_shown().value_or(true)) shell.exit(0);
}

void on_page_lost(Shell& shell, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::PageLost) return;
    // The selection and the mode lived in the page: the capture is given up, as
    // Escape gives it up, and the next shortcut starts a new one.
    if (event.label == "overlay") (void)shell.hide("overlay");
    // The pill asks for its start time as it loads; the border has to be told.
    if (event.label == "region-border") resend_recording_region(shell);
}

int start(AppBuilder builder, SetupHandler setup, CommandHandler dispatch, ContextFactory make_context) {
    builder.service(Service{"global-shortcut", {}})
        .service(Service{"notification", {}})
        .service(Service{"clipboard", {}})
        .service(Service{"dialog", {}})
        .service(opener_service())
        .service(Service{"fs", {}})
        .service(updater_service())
        .service(process_service());
    builder.setup(std::move(setup))
        .invoke_handler(std::move(dispatch))
        .on_window_event(on_main_window_close)
        .on_window_event(on_page_lost)
        .on_exit([] { end_capture_processes(); })
        .on_exit(end_settings_saves)
        .on_exit(updater::remove_unfinished_downloads);

    ContextJob job{std::move(make_context), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStackSize);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
        return kStartupFailed;
    }
    pthread_join(thread, nullptr);
    if (!job.context || !*job.context) {
        std::fprintf(stderr, "[startup] failed to create the generated application context: %s\n",
                     job.context ? job.context->error().c_str() : "no context");
        return kStartupFailed;
    }

    auto app = std::move(builder).build(std::move(**job.context));
    if (!app) {
        std::fprintf(stderr, "[startup] error while building the application: %s\n", app.error().c_str());
        return kStartupFailed;
    }
    return (*app)->run();
}

}  // namespace vantrel
