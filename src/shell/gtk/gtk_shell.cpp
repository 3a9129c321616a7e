#include "shell/gtk/gtk_shell.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <asio/post.hpp>
#include <gdk/gdkx.h>
#include <libnotify/notify.h>

#include "shell/gtk/backend.hpp"

namespace vantrel {
namespace {

constexpr const char* kOrigin = "vantrel://localhost/";

// Blocking work (uploads, waiting for FFmpeg) shares the pool, so it has more
// threads than cores.
unsigned pool_size() { return std::max(8u, 2 * std::thread::hardware_concurrency()); }

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                  int(image.height), int(image.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

void scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    AssetResponse answer = static_cast<GtkShell*>(data)->serve(webkit_uri_scheme_request_get_path(request));
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, guint(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Pages stay on our own origin and open no windows.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && std::string_view(uri).starts_with(kOrigin)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean page_call_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    window->shell->page_call(*window, message, reply);
    return TRUE;
}

void drag_cb(WebKitUserContentManager*, JSCValue*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    if (!window->window) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window->window));
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window->window), 1, x, y, GDK_CURRENT_TIME);
}

gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    WindowEvent event{window->label, WindowEvent::Kind::CloseRequested};
    window->shell->window_event(*window, event);
    return event.close_prevented;
}

void destroy_cb(GtkWidget*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    WindowEvent event{window->label, WindowEvent::Kind::Destroyed};
    window->shell->window_event(*window, event);
}

std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }

}  // namespace

GtkShell::GtkShell(AppConfig config, AppContext context)
    : config_(std::move(config)),
      context_(std::move(context)),
      main_thread_(std::this_thread::get_id()),
      pool_(std::make_unique<asio::thread_pool>(pool_size())) {}

GtkShell::~GtkShell() {
    shut_down();
    pool_->join();
}

AssetResponse GtkShell::serve(std::string_view path) const { return serve_asset(context_.assets, path); }

Result<void> GtkShell::create_windows() {
    WebKitWebContext* web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, "vantrel", scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "vantrel");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vantrel");

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    Result<void> result;
    for (const WindowConfig& config : context_.windows) {
        if (!config.create) continue;
        result = create_window(config, web_context, settings);
        if (!result) break;
    }
    g_object_unref(settings);
    g_object_unref(web_context);  // each web view holds its own reference
    return result;
}

Result<void> GtkShell::create_window(const WindowConfig& config, WebKitWebContext* web_context,
                                     WebKitSettings* settings) {
    if (windows_.contains(config.label)) return fail("a window labelled " + config.label + " already exists");
    auto window = std::make_unique<Window>();
    window->shell = this;
    window->label = config.label;

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(widget);
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, int(config.width), int(config.height));
    gtk_window_set_resizable(gtk_window, config.resizable);
    gtk_window_set_decorated(gtk_window, config.decorations);
    gtk_window_set_deletable(gtk_window, config.closable);
    gtk_window_set_keep_above(gtk_window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(gtk_window, config.skip_taskbar);
    gtk_window_set_accept_focus(gtk_window, TRUE);
    gtk_window_set_focus_on_map(gtk_window, config.focus);
    if (config.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = pixbuf_of(context_.default_window_icon)) {
        gtk_window_set_icon(gtk_window, icon);
        g_object_unref(icon);
    }
    if (config.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
            gtk_widget_set_visual(widget, visual);
        gtk_widget_set_app_paintable(widget, TRUE);
    }

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "vantrel", nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, "vantrel_drag");
    g_signal_connect(manager, "script-message-with-reply-received::vantrel", G_CALLBACK(page_call_cb), window.get());
    g_signal_connect(manager, "script-message-received::vantrel_drag", G_CALLBACK(drag_cb), window.get());

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", manager, "settings", settings, nullptr));
    g_object_unref(manager);
    if (config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    // The web view would ask for 200 x 200 at least; the definition's size rules.
    gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(widget, "delete-event", G_CALLBACK(delete_cb), window.get());
    g_signal_connect(widget, "destroy", G_CALLBACK(destroy_cb), window.get());
    gtk_widget_realize(widget);

    window->window = widget;
    window->view = view;
    webkit_web_view_load_uri(view, (kOrigin + config.url).c_str());
    if (config.visible) gtk_widget_show(widget);
    {
        std::lock_guard lock(labels_mutex_);
        labels_.insert(config.label);
    }
    windows_.emplace(config.label, std::move(window));
    return {};
}

int GtkShell::run() {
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
        gtk_widget_destroy(widget);
    }
    {
        std::lock_guard lock(labels_mutex_);
        labels_.clear();
    }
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
        drain();
        work();
        return;
    }
    std::lock_guard lock(fifo_mutex_);
    if (stopped_) return;
    fifo_.push_back(std::move(work));
    if (!drain_scheduled_) {
        drain_scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_cb, this, nullptr);
    }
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

template <class T>
Result<T> GtkShell::query(std::function<Result<T>()> work) {
    if (on_main_thread()) {
        drain();
        return work();
    }
    auto answer = std::make_shared<std::promise<Result<T>>>();
    auto future = answer->get_future();
    {
        std::lock_guard lock(fifo_mutex_);
        if (stopped_) return fail("the event loop has ended");
        fifo_.push_back([answer, work = std::move(work)] { answer->set_value(work()); });
        if (!drain_scheduled_) {
            drain_scheduled_ = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, drain_cb, this, nullptr);
        }
    }
    return future.get();
}

Result<void> GtkShell::window_op(std::string_view label, std::function<void(Window&)> op) {
    if (!has_window(label)) return fail("window not found: " + std::string(label));
    post([this, label = std::string(label), op = std::move(op)] {
        auto it = windows_.find(label);
        if (it != windows_.end() && it->second->window) op(*it->second);
    });
    return {};
}

template <class T>
Result<T> GtkShell::window_query(std::string_view label, std::function<Result<T>(Window&)> work) {
    return query<T>([this, label = std::string(label), work = std::move(work)]() -> Result<T> {
        auto it = windows_.find(label);
        if (it == windows_.end() || !it->second->window) return fail("window not found: " + label);
        return work(*it->second);
    });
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
    return window_op(label, [](Window& w) { gtk_widget_show(w.window); });
}

Result<void> GtkShell::hide(std::string_view label) {
    return window_op(label, [](Window& w) { gtk_widget_hide(w.window); });
}

Result<void> GtkShell::set_focus(std::string_view label) {
    return window_op(label, [](Window& w) {
        GdkWindow* gdk_window = gtk_widget_get_window(w.window);
        guint32 time = gdk_window ? gdk_x11_get_server_time(gdk_window) : GDK_CURRENT_TIME;
        gtk_window_present_with_time(GTK_WINDOW(w.window), time);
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

// --- pages ------------------------------------------------------------------

void GtkShell::page_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    // The reply may come from any thread; it is completed here, on the main thread.
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* js;
        std::atomic<bool> answered = false;
    };
    auto pending = std::make_shared<Pending>(webkit_script_message_reply_ref(reply),
                                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
    auto answer = [this, pending](Result<std::string> result) {
        if (pending->answered.exchange(true)) return;
        post([pending, result = std::move(result)] {
            if (result) {
                JSCValue* value = jsc_value_new_string(pending->js, result->c_str());
                webkit_script_message_reply_return_value(pending->reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(pending->reply, result.error().c_str());
            }
            webkit_script_message_reply_unref(pending->reply);
            g_object_unref(pending->js);
        });
    };

    char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    nlohmann::json call = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
    g_free(text);
    auto cmd = call.is_object() ? call.find("cmd") : call.end();
    if (!call.is_object() || cmd == call.end() || !cmd->is_string()) {
        answer(fail("invalid command call: expected {\"cmd\": name, \"args\": object}"));
        return;
    }
    nlohmann::json args = call.value("args", nlohmann::json::object());
    if (args.is_null()) args = nlohmann::json::object();
    if (!args.is_object()) {
        answer(fail("invalid command call: the arguments must be an object"));
        return;
    }
    const char* uri = webkit_web_view_get_uri(window.view);
    bool local = uri && std::string_view(uri).starts_with(kOrigin);
    handle_call(config_, context_, *this, CommandCall{cmd->get<std::string>(), std::move(args), window.label, answer},
                local);
}

Result<void> GtkShell::emit(std::string_view event, std::string_view payload_json) {
    if (!nlohmann::json::accept(payload_json)) return fail("the event payload is not JSON");
    std::string script = "window.__vantrel__&&window.__vantrel__.event(" + json_string(event) + "," +
                         std::string(payload_json) + ")";
    post([this, script = std::move(script)] {
        for (auto& [label, window] : windows_)
            if (window->view)
                webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr);
    });
    return {};
}

Result<void> GtkShell::send_channel(std::string_view window, uint64_t channel, std::string_view message_json) {
    if (!nlohmann::json::accept(message_json)) return fail("the channel message is not JSON");
    std::string script = "window.__vantrel__&&window.__vantrel__.channel(" + std::to_string(channel) + "," +
                         std::string(message_json) + ")";
    return window_op(window, [script = std::move(script)](Window& w) {
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

// --- desktop services -------------------------------------------------------

Result<void> GtkShell::notify(std::string_view title, std::string_view body) {
    // Notification servers may read markup in the body.
    char* escaped = g_markup_escape_text(std::string(body).c_str(), -1);
    NotifyNotification* notification = notify_notification_new(std::string(title).c_str(), escaped, nullptr);
    g_free(escaped);
    GError* error = nullptr;
    bool shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (shown) return {};
    std::string message = error ? error->message : "the notification could not be shown";
    if (error) g_error_free(error);
    return fail(message);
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
        execv("/proc/self/exe", argv.data());
        std::fprintf(stderr, "[shell] restart failed: %s\n", g_strerror(errno));
        exit_status_ = 1;
        exit_requested_ = true;
        if (loop_) g_main_loop_quit(loop_);
    });
}

Result<std::filesystem::path> GtkShell::resource_dir() {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail("cannot find the program's folder: " + error.message());
    return exe.parent_path();
}

Backend gtk_backend() {
    return [](AppConfig config, AppContext context) -> Result<std::unique_ptr<Application>> {
        if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
        if (!notify_is_initted()) notify_init(context.product_name.c_str());
        auto shell = std::make_unique<GtkShell>(std::move(config), std::move(context));
        if (auto created = shell->create_windows(); !created) return fail(created.error());
        return std::unique_ptr<Application>(std::move(shell));
    };
}

}  // namespace vantrel
