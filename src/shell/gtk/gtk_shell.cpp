#include "shell/gtk/gtk_shell.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <asio/post.hpp>
#include <glib-unix.h>
#include <gdk/gdkx.h>

#include "common/utf8.hpp"
#include "shell/gtk/backend.hpp"

namespace vantrel {
namespace {

// Blocking work (uploads, waiting for FFmpeg) shares the pool, so it has more
// threads than cores.
unsigned pool_size() { return std::max(8u, 2 * std::thread::hardware_concurrency()); }

}  // namespace

GtkShell::GtkShell(AppConfig config, AppContext context)
    : config_(std::move(config)),
      context_(std::move(context)),
      main_thread_(std::this_thread::get_id()),
      pool_(std::make_unique<asio::thread_pool>(pool_size())) {
    // Resolved once: after an update has replaced the program file, /proc/self/exe
    // names the old, deleted file, which a restart must not run again.
    std::error_code error;
    program_ = std::filesystem::read_symlink("/proc/self/exe", error);
}

GtkShell::~GtkShell() {
    shut_down();
    // Kept until now: a second signal during the exit handlers is taken, not fatal.
    for (guint source : signal_sources_) g_source_remove(source);
    pool_->join();
}

int GtkShell::run() {
    // A logout, a kill, a terminal's Ctrl+C and a lost session end the program as
    // its Quit does, through the exit handlers, instead of cutting it off.
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        signal_sources_.push_back(g_unix_signal_add(signal, quit_on_signal, this));
    if (config_.setup) {
        if (auto result = config_.setup(*this); !result) {
            std::fprintf(stderr, "[shell] set-up failed: %s\n", result.error().c_str());
            return 101;
        }
    }
    if (!exit_requested_) {
        loop_ = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        loop_ = nullptr;
    }
    shut_down();
    // An exit ends the program at once: a task still running (an upload, say) is
    // not waited for, and must not outlive the windows it may still reach for.
    if (running_tasks_ > 0) {
        std::fflush(nullptr);
        std::_Exit(exit_status_);
    }
    return exit_status_;
}

void GtkShell::shut_down() {
    {
        std::lock_guard lock(fifo_mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    // What was issued before the exit still happens; later work is refused.
    while (true) {
        std::function<void()> work;
        {
            std::lock_guard lock(fifo_mutex_);
            if (fifo_.empty()) break;
            work = std::move(fifo_.front());
            fifo_.pop_front();
        }
        work();
    }
    for (const auto& handler : config_.exit_handlers) handler();
    shortcuts_.reset();
    // The link stays on the clipboard after we are gone.
    if (clipboard_written_) gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (tray_icon_) g_object_unref(tray_icon_);
    tray_icon_ = nullptr;
    if (tray_menu_) gtk_widget_destroy(tray_menu_);
    tray_menu_ = nullptr;
    for (auto& [label, window] : windows_) {
        if (!window->window) continue;
        GtkWidget* widget = window->window;
        g_signal_handlers_disconnect_by_data(widget, window.get());
        window->window = nullptr;
        window->view = nullptr;  // destroyed with its window
        gtk_widget_destroy(widget);
    }
    {
        std::lock_guard lock(labels_mutex_);
        labels_.clear();
    }
}

gboolean GtkShell::quit_on_signal(gpointer self) {
    static_cast<GtkShell*>(self)->exit(0);
    return G_SOURCE_CONTINUE;
}

void GtkShell::window_event(Window& window, WindowEvent& event) {
    for (const auto& handler : config_.window_event_handlers) handler(*this, event);
    if (event.kind == WindowEvent::Kind::Destroyed) {
        window.window = nullptr;
        window.view = nullptr;
        std::lock_guard lock(labels_mutex_);
        labels_.erase(window.label);
    }
}

// --- the main-thread FIFO ---------------------------------------------------

void GtkShell::post(std::function<void()> work) {
    if (on_main_thread()) {
        {
            std::lock_guard lock(fifo_mutex_);
            if (stopped_) return;  // the windows are gone
        }
        drain();
        work();
        return;
    }
    enqueue(std::move(work));
}

bool GtkShell::enqueue(std::function<void()> work) {
    std::lock_guard lock(fifo_mutex_);
    if (stopped_) return false;
    fifo_.push_back(std::move(work));
    if (!drain_scheduled_) {
        drain_scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_cb, this, nullptr);
    }
    return true;
}

gboolean GtkShell::drain_cb(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    {
        std::lock_guard lock(shell->fifo_mutex_);
        shell->drain_scheduled_ = false;
    }
    shell->drain();
    return G_SOURCE_REMOVE;
}

void GtkShell::drain() {
    while (true) {
        std::function<void()> work;
        {
            std::lock_guard lock(fifo_mutex_);
            if (fifo_.empty() || stopped_) return;
            work = std::move(fifo_.front());
            fifo_.pop_front();
        }
        work();
    }
}

Result<void> GtkShell::window_op(std::string_view label, std::function<void(Window&)> op) {
    if (!has_window(label)) return fail("window not found: " + std::string(label));
    post([this, label = std::string(label), op = std::move(op)] {
        auto it = windows_.find(label);
        if (it != windows_.end() && it->second->window) op(*it->second);
    });
    return {};
}

void GtkShell::run_on_main(std::function<void()> work) { post(std::move(work)); }

void GtkShell::spawn(std::function<void()> task) {
    ++running_tasks_;
    asio::post(*pool_, [this, task = std::move(task)] {
        task();
        --running_tasks_;
    });
}

// --- windows ----------------------------------------------------------------

bool GtkShell::has_window(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    return labels_.find(label) != labels_.end();
}

Result<void> GtkShell::show(std::string_view label) {
    return window_op(label, [](Window& w) {
        if (w.page_ready)
            gtk_widget_show(w.window);
        else
            w.show_when_ready = true;
    });
}

Result<void> GtkShell::hide(std::string_view label) {
    return window_op(label, [](Window& w) {
        w.show_when_ready = w.focus_when_ready = false;
        gtk_widget_hide(w.window);
    });
}

void GtkShell::present(Window& w) {
    GdkWindow* gdk_window = gtk_widget_get_window(w.window);
    guint32 time = gdk_window ? gdk_x11_get_server_time(gdk_window) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(w.window), time);
}

Result<void> GtkShell::set_focus(std::string_view label) {
    return window_op(label, [](Window& w) {
        // Presenting would show it.
        if (w.page_ready)
            present(w);
        else
            w.focus_when_ready = true;
    });
}

Result<void> GtkShell::unminimize(std::string_view label) {
    return window_op(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

Result<void> GtkShell::set_position(std::string_view label, PhysicalPosition position) {
    return window_op(label, [position](Window& w) {
        int scale = gtk_widget_get_scale_factor(w.window);
        gtk_window_move(GTK_WINDOW(w.window), position.x / scale, position.y / scale);
    });
}

Result<void> GtkShell::set_size(std::string_view label, PhysicalSize size) {
    return window_op(label, [size](Window& w) {
        int scale = gtk_widget_get_scale_factor(w.window);
        int width = std::max(1, int(size.width) / scale), height = std::max(1, int(size.height) / scale);
        // A window that the user may not resize keeps its default size as fixed size.
        gtk_window_set_default_size(GTK_WINDOW(w.window), width, height);
        gtk_window_resize(GTK_WINDOW(w.window), width, height);
    });
}

Result<void> GtkShell::set_always_on_top(std::string_view label, bool on_top) {
    return window_op(label, [on_top](Window& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top); });
}

Result<void> GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
    return window_op(label, [ignore](Window& w) {
        // An empty input shape lets every pointer event through to what lies below.
        cairo_region_t* empty = ignore ? cairo_region_create() : nullptr;
        gtk_widget_input_shape_combine_region(w.window, empty);
        if (empty) cairo_region_destroy(empty);
        // A window manager puts its windows in frames of its own, and a frame takes
        // the clicks that its window lets through: a window that takes no pointer
        // input stays out of the window manager's hands. That holds from the next map.
        gtk_widget_realize(w.window);
        const bool shown = gtk_widget_get_visible(w.window);
        if (shown) gtk_widget_hide(w.window);
        gdk_window_set_override_redirect(gtk_widget_get_window(w.window), ignore);
        if (shown) gtk_widget_show(w.window);
    });
}

Result<void> GtkShell::wait_for_window_changes() {
    // Behind the changes in the FIFO; the round trip returns once the X server has
    // carried out the requests that GTK sent for them.
    return query<void>([]() -> Result<void> {
        gdk_display_sync(gdk_display_get_default());
        return {};
    });
}

Result<bool> GtkShell::is_visible(std::string_view label) {
    return window_query<bool>(label, [](Window& w) -> Result<bool> { return gtk_widget_get_visible(w.window); });
}

Result<double> GtkShell::scale_factor(std::string_view label) {
    return window_query<double>(label,
                                [](Window& w) -> Result<double> { return gtk_widget_get_scale_factor(w.window); });
}

Result<PhysicalPosition> GtkShell::inner_position(std::string_view label) {
    return window_query<PhysicalPosition>(label, [](Window& w) -> Result<PhysicalPosition> {
        GdkWindow* gdk_window = gtk_widget_get_window(w.window);
        if (!gdk_window) return fail("the window has no native window yet");
        int x = 0, y = 0, scale = gtk_widget_get_scale_factor(w.window);
        gdk_window_get_origin(gdk_window, &x, &y);
        return PhysicalPosition{x * scale, y * scale};
    });
}

Result<PhysicalPosition> GtkShell::outer_position(std::string_view label) {
    return window_query<PhysicalPosition>(label, [](Window& w) -> Result<PhysicalPosition> {
        GdkWindow* gdk_window = gtk_widget_get_window(w.window);
        if (!gdk_window) return fail("the window has no native window yet");
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk_window, &frame);
        int scale = gtk_widget_get_scale_factor(w.window);
        return PhysicalPosition{frame.x * scale, frame.y * scale};
    });
}

Result<std::vector<Monitor>> GtkShell::available_monitors(std::string_view label) {
    return window_query<std::vector<Monitor>>(label, [](Window& w) -> Result<std::vector<Monitor>> {
        GdkDisplay* display = gtk_widget_get_display(w.window);
        std::vector<Monitor> monitors;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle area;
            gdk_monitor_get_geometry(monitor, &area);
            int scale = gdk_monitor_get_scale_factor(monitor);
            const char* model = gdk_monitor_get_model(monitor);
            monitors.push_back(Monitor{model ? model : "monitor " + std::to_string(i),
                                       {area.x * scale, area.y * scale},
                                       {uint32_t(area.width * scale), uint32_t(area.height * scale)},
                                       double(scale)});
        }
        return monitors;
    });
}

// --- desktop services -------------------------------------------------------

namespace {

// A notification service that is on the bus but does not answer (stopped, hung)
// must not hold back the notifications after it for long.
constexpr int kNotificationWaitMs = 5000;

void call_notifications(GDBusConnection* bus, const char* method, GVariant* arguments, const char* reply_type,
                        GAsyncReadyCallback done, gpointer self) {
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", method, arguments, G_VARIANT_TYPE(reply_type),
                           G_DBUS_CALL_FLAGS_NONE, kNotificationWaitMs, nullptr, done, self);
}

}  // namespace

Result<void> GtkShell::notify(std::string_view title, std::string_view body) {
    // In order with the window and clipboard work issued before them, and with one
    // another: each goes out once the one before it is shown or given up.
    post([this, title = decode_utf8_lossy(title), body = decode_utf8_lossy(body)] {
        notifications_.push_back({title, body});
        if (notifications_.size() == 1) send_notification();
    });
    return {};
}

// The service is asked, without waiting on the main loop, first whether it reads
// markup in bodies, then to show the first notification in line.
void GtkShell::send_notification() {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, bus_found_cb, this);
}

void GtkShell::bus_found_cb(GObject*, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) return static_cast<GtkShell*>(self)->notification_done(error);
    call_notifications(bus, "GetCapabilities", nullptr, "(as)", capabilities_cb, self);
    g_object_unref(bus);
}

void GtkShell::capabilities_cb(GObject* bus, GAsyncResult* result, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (!reply) return shell->notification_done(error);
    const char** capabilities = nullptr;
    g_variant_get(reply, "(^a&s)", &capabilities);
    const bool markup = capabilities && g_strv_contains(capabilities, "body-markup");
    g_free(capabilities);
    g_variant_unref(reply);

    const Notification& notification = shell->notifications_.front();
    // Only a server that reads markup in bodies needs them escaped; the others show
    // the text as it stands, so escaping would put "&amp;" into a link.
    char* body = markup ? g_markup_escape_text(notification.body.c_str(), -1) : g_strdup(notification.body.c_str());
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", shell->context_.product_name.c_str(), 0u, "",
                                        notification.title.c_str(), body, nullptr, nullptr, -1);
    g_free(body);
    call_notifications(G_DBUS_CONNECTION(bus), "Notify", arguments, "(u)", shown_cb, self);
}

void GtkShell::shown_cb(GObject* bus, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) g_variant_unref(reply);
    static_cast<GtkShell*>(self)->notification_done(error);
}

void GtkShell::notification_done(GError* error) {
    if (error) {
        std::fprintf(stderr, "[shell] notification not shown: %s\n", error->message);
        g_error_free(error);
    }
    notifications_.pop_front();
    if (!notifications_.empty()) send_notification();
}

Result<void> GtkShell::write_clipboard(std::string_view text) {
    post([this, text = std::string(text)] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.c_str(), int(text.size()));
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        clipboard_written_ = true;
    });
    return {};
}

Result<void> GtkShell::open_url(std::string_view url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) return {};
    std::string message = error ? error->message : "the link could not be opened";
    if (error) g_error_free(error);
    return fail(message);
}

void GtkShell::unregister_all_shortcuts() {
    (void)query<void>([this]() -> Result<void> {
        if (shortcuts_) shortcuts_->remove_all();
        return {};
    });
}

Result<void> GtkShell::register_shortcut(std::string_view text, ShortcutHandler handler) {
    return query<void>([this, text = std::string(text), handler = std::move(handler)]() -> Result<void> {
        if (!shortcuts_) shortcuts_ = std::make_unique<GlobalShortcuts>();
        return shortcuts_->add(text, handler);
    });
}

Result<void> GtkShell::unregister_shortcut(std::string_view text) {
    return query<void>([this, text = std::string(text)]() -> Result<void> {
        if (!shortcuts_) return fail("the shortcut \"" + text + "\" is not registered");
        return shortcuts_->remove(text);
    });
}

void GtkShell::exit(int status) {
    post([this, status] {
        exit_status_ = status;
        exit_requested_ = true;
        if (loop_) g_main_loop_quit(loop_);
    });
}

void GtkShell::restart() {
    post([this] {
        shut_down();
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<char*> argv;
        for (size_t at = 0; at < cmdline.size(); at += std::strlen(&cmdline[at]) + 1) argv.push_back(&cmdline[at]);
        argv.push_back(nullptr);
        execv(program_.c_str(), argv.data());
        std::fprintf(stderr, "[shell] restart failed: %s\n", g_strerror(errno));
        exit_status_ = 1;
        exit_requested_ = true;
        if (loop_) g_main_loop_quit(loop_);
    });
}

Result<std::filesystem::path> GtkShell::resource_dir() {
    if (program_.empty()) return fail("cannot find the program's folder");
    return program_.parent_path();
}

Backend gtk_backend() {
    return [](AppConfig config, AppContext context) -> Result<std::unique_ptr<Application>> {
        // The hotkeys, focus and window flags speak X11: under a Wayland session the
        // program runs through XWayland rather than on a display it cannot drive.
        gdk_set_allowed_backends("x11");
        if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
        auto shell = std::make_unique<GtkShell>(std::move(config), std::move(context));
        if (auto created = shell->create_windows(); !created) return fail(created.error());
        return std::unique_ptr<Application>(std::move(shell));
    };
}

}  // namespace vantrel
