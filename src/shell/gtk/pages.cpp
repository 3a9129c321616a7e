// Creating the windows with their web views, and the page side of the bridge:
// the private scheme, navigation policy, page calls, events and channels.

#include "shell/gtk/gtk_shell.hpp"

#include <cmath>
#include <cstdio>

namespace vantrel {
namespace {

// Expects tightly packed RGBA rows: a 32 x 32 image needs exactly 4096 bytes, with 128 per row.
// Empty or mismatched images give null. g_bytes_new copies the pixels, so the image need not
// outlive the pixbuf, whose reference goes to the caller.
GdkPixbuf* pixbuf_of(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                  int(image.height), int(image.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// Answers a request for the private scheme from the shell's assets. The body is copied into GBytes
// because WebKit may read the stream after this function has returned and the local answer is
// gone.
void scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    AssetResponse answer = static_cast<GtkShell*>(data)->serve(webkit_uri_scheme_request_get_path(request));
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, guint(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    // Header setting is skipped when the asset brings no policy, so such a response carries no
    // Content-Security-Policy header.
    if (!answer.content_security_policy.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only our own references; the request keeps what it still needs to deliver the
    // body.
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
    // FALSE leaves the decision to WebKit's default, here for response decisions and below for
    // navigations within our origin.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The origin ends in a slash, so a longer host name that merely begins with the same letters
    // does not pass. A missing URI is refused as well.
    if (uri && std::string_view(uri).starts_with(kPageOrigin)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Returning TRUE tells WebKit that the reply will be given, possibly later; page_call takes its
// own reference to it for that reason.
gboolean page_call_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    window->shell->page_call(*window, message, reply);
    return TRUE;
}

gboolean script_dialog_cb(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    return window->shell->script_dialog(*window, dialog);
}

// The page's message is only a trigger, so the pointer position is read from the default seat in
// root coordinates. The drag is started as if by button 1, the primary one.
void drag_cb(WebKitUserContentManager*, JSCValue*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    if (!window->window) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window->window));
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window->window), 1, x, y, GDK_CURRENT_TIME);
}

// The event is passed by reference so that its receiver can set close_prevented. TRUE then stops
// GTK from destroying the window; FALSE lets the default handler do it.
gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    WindowEvent event{window->label, WindowEvent::Kind::CloseRequested};
    window->shell->window_event(*window, event);
    return event.close_prevented;
}

// A new document is not ready for events until its page says so.
void load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Scripts issued from now on wait for the new document. Scripts already waiting are kept and
    // go to whichever page reports ready next.
    if (event == WEBKIT_LOAD_STARTED) static_cast<GtkShell::Window*>(data)->page_ready = false;
}

void page_ready_cb(WebKitUserContentManager*, JSCValue*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    window->shell->page_ready(*window);
}

void web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    window->shell->page_lost(*window, reason);
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed or was killed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "was terminated";
    }
    return "ended";
}

// A web process that ends this often is not brought back again: the pages would
// only keep dying, and the user is told instead.
constexpr size_t kMaxPageLosses = 3;
constexpr std::chrono::minutes kPageLossWindow{2};

void destroy_cb(GtkWidget*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    WindowEvent event{window->label, WindowEvent::Kind::Destroyed};
    window->shell->window_event(*window, event);
}

// The caller owns the returned settings. Opaque and transparent pages differ in the acceleration
// policy given here, so they need separate objects.
WebKitSettings* page_settings(WebKitHardwareAccelerationPolicy policy) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, policy);
    return settings;
}

// Looks the feature up by its identifier at run time. If the installed WebKit has no feature of
// that name, nothing matches and the settings stay as they were.
void set_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (identifier == webkit_feature_get_identifier(feature))
            webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
    webkit_feature_list_unref(features);
}

// Gives a quoted and escaped literal that can be pasted into a script: a quote or backslash in the
// text cannot end the string early.
std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }

// WebKit zooms every page by the screen's font resolution over 96 dpi (Xft.dpi,
// GDK_DPI_SCALE), while devicePixelRatio stays the window's scale.
double text_scale(GtkWidget* widget) {
    const double dpi = gdk_screen_get_resolution(gtk_widget_get_screen(widget));
    return dpi > 0 ? dpi / 96.0 : 1.0;
}

// The see-through windows lie over the desktop and measure it in page pixels times
// devicePixelRatio, so their pages are kept at zoom 1 by undoing the text scale.
void keep_screen_pixels(WebKitWebView* view) { webkit_web_view_set_zoom_level(view, 1 / text_scale(GTK_WIDGET(view))); }

void resolution_changed_cb(GdkScreen*, GParamSpec*, gpointer view) { keep_screen_pixels(WEBKIT_WEB_VIEW(view)); }

// A window sized by the text scale, as its page is zoomed by it, so that the page has
// the room it has at 96 dpi.
struct TextSizedWindow {
    GtkWindow* window;
    double width, height;  // at 96 dpi
};

void size_by_text_scale(const TextSizedWindow& sized) {
    const double scale = text_scale(GTK_WIDGET(sized.window));
    const int width = int(std::lround(sized.width * scale)), height = int(std::lround(sized.height * scale));
    gtk_window_set_default_size(sized.window, width, height);
    gtk_window_resize(sized.window, width, height);
}

// Sizes the window by the text scale now and whenever the resolution changes, for
// as long as the window lives.
void grow_with_text(GtkWindow* window, double width, double height) {
    auto* sized = new TextSizedWindow{window, width, height};
    size_by_text_scale(*sized);
    GClosure* closure = g_cclosure_new(
        G_CALLBACK(+[](GdkScreen*, GParamSpec*, gpointer data) {
            size_by_text_scale(*static_cast<TextSizedWindow*>(data));
        }),
        sized, +[](gpointer data, GClosure*) { delete static_cast<TextSizedWindow*>(data); });
    g_object_watch_closure(G_OBJECT(window), closure);
    g_signal_connect_closure(gtk_widget_get_screen(GTK_WIDGET(window)), "notify::resolution", closure, FALSE);
}

}  // namespace

AssetResponse GtkShell::serve(std::string_view path) const { return serve_asset(context_.assets, path); }

// Prepares one web context and two settings objects, then creates the configured windows in order.
// The scheme is registered first because create_window starts loading pages from it. The first
// failure ends the loop and is returned; windows created before it remain.
Result<void> GtkShell::create_windows() {
    WebKitWebContext* web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, "vantrel", scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Marks pages of the scheme as a secure context, which some web features require; the next
    // call lets cross-origin requests to the scheme follow the CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, "vantrel");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vantrel");

    // The pages are local and small: caches would only hold memory.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    // The opaque pages are a few small documents: composited rendering would hold
    // large buffers per view (on a software GL, measured: twice the web process's
    // memory) and makes every frame a whole-window frame.
    WebKitSettings* opaque = page_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Without compositing, the engine paints each frame of a transparent page over the
    // last one in a reused buffer and never clears it: whatever a frame leaves
    // transparent would keep the pixels of earlier frames.
    WebKitSettings* transparent = page_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    // The overlay's canvas draws faster on the processor than through a software GL
    // (measured: a drag's redraw 60 to 78 ms against 74 to 106 ms).
    set_feature(transparent, "CanvasUsesAcceleratedDrawing", false);

    // Starts as success, so a context in which no window has create set is not an error.
    Result<void> result;
    for (const WindowConfig& config : context_.windows) {
        if (!config.create) continue;
        result = create_window(config, web_context, config.transparent ? transparent : opaque);
        if (!result) break;
    }
    g_object_unref(opaque);
    g_object_unref(transparent);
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
    if (config.grows_with_text)
        grow_with_text(gtk_window, config.width, config.height);
    else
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
    webkit_user_content_manager_register_script_message_handler(manager, "vantrel_ready");
    g_signal_connect(manager, "script-message-with-reply-received::vantrel", G_CALLBACK(page_call_cb), window.get());
    g_signal_connect(manager, "script-message-received::vantrel_drag", G_CALLBACK(drag_cb), window.get());
    g_signal_connect(manager, "script-message-received::vantrel_ready", G_CALLBACK(page_ready_cb), window.get());

    // Every page after the first is a related view of it, so that all five share one
    // web process instead of starting one each; each keeps its own content manager,
    // which is how a call's window is known.
    auto* view = WEBKIT_WEB_VIEW(
        windows_.empty()
            ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", manager,
                           "settings", settings, nullptr)
            : g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", windows_.begin()->second->view,
                           "user-content-manager", manager, "settings", settings, nullptr));
    g_object_unref(manager);
    if (config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
        keep_screen_pixels(view);
        g_signal_connect_object(gtk_widget_get_screen(widget), "notify::resolution", G_CALLBACK(resolution_changed_cb),
                                view, GConnectFlags(0));
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed_cb), window.get());
    g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog_cb), window.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated_cb), window.get());
    // The web view would ask for 200 x 200 at least; the definition's size rules.
    gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(widget, "delete-event", G_CALLBACK(delete_cb), window.get());
    g_signal_connect(widget, "destroy", G_CALLBACK(destroy_cb), window.get());
    gtk_widget_realize(widget);

    window->window = widget;
    window->view = view;
    window->url = std::string(kPageOrigin) + config.url;
    webkit_web_view_load_uri(view, window->url.c_str());
    if (config.visible) gtk_widget_show(widget);
    {
        std::lock_guard lock(labels_mutex_);
        labels_.insert(config.label);
    }
    windows_.emplace(config.label, std::move(window));
    return {};
}

// --- pages ------------------------------------------------------------------

void GtkShell::page_ready(Window& window) {
    window.page_ready = true;
    for (std::string& script : std::exchange(window.waiting_scripts, {})) run_page_script(window, std::move(script));
    if (!window.window) return;
    if (std::exchange(window.show_when_ready, false)) gtk_widget_show(window.window);
    if (std::exchange(window.focus_when_ready, false)) present(window);
}

// All the pages share one web process, so its end reaches every window here in
// turn; they are loaded again together, once all are marked.
void GtkShell::page_lost(Window& window, WebKitWebProcessTerminationReason reason) {
    if (!window.window) return;
    window.page_ready = false;
    window.page_lost = true;
    WindowEvent event{window.label, WindowEvent::Kind::PageLost};
    window_event(window, event);
    // Handlers may have hidden the window for good; one still up comes back with its page.
    if (window.window && gtk_widget_get_visible(window.window)) {
        gtk_widget_hide(window.window);
        window.show_when_ready = true;
    }
    if (!restore_scheduled_) {
        restore_scheduled_ = true;
        lost_reason_ = reason;
        g_idle_add(restore_pages_cb, this);
    }
}

gboolean GtkShell::restore_pages_cb(gpointer self) {
    static_cast<GtkShell*>(self)->restore_pages();
    return G_SOURCE_REMOVE;
}

void GtkShell::restore_pages() {
    restore_scheduled_ = false;
    {
        std::lock_guard lock(fifo_mutex_);
        if (stopped_) return;
    }
    const auto now = std::chrono::steady_clock::now();
    while (!page_losses_.empty() && now - page_losses_.front() > kPageLossWindow) page_losses_.pop_front();
    page_losses_.push_back(now);
    if (page_losses_.size() > kMaxPageLosses) {
        // The windows whose pages are gone stay off the screen: what asks for them
        // now waits for a page that does not come.
        std::fprintf(stderr, "[shell] the web process of the pages %s again; not loading the pages again\n",
                     termination_text(lost_reason_));
        if (!std::exchange(pages_given_up_, true))
            (void)notify(context_.product_name + " cannot show its windows",
                         "Its web pages keep stopping, so captures cannot start. Choose Quit in the tray menu "
                         "and start " + context_.product_name + " again.");
        return;
    }
    std::fprintf(stderr, "[shell] the web process of the pages %s; loading the pages again\n",
                 termination_text(lost_reason_));
    for (auto& [label, window] : windows_) {
        if (!window->view || !std::exchange(window->page_lost, false)) continue;
        webkit_web_view_load_uri(window->view, window->url.c_str());
    }
}

void GtkShell::page_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    // The reply may come from any thread; it is completed here, on the main thread.
    struct Pending {
        // Both references are kept because the answer may come long after the signal callback has
        // returned.
        WebKitScriptMessageReply* reply;
        JSCContext* js;
        std::atomic<bool> answered = false;
    };
    auto pending = std::make_shared<Pending>(webkit_script_message_reply_ref(reply),
                                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
    auto answer = [this, pending](Result<std::string> result) {
        // The exchange yields the old value, so the first caller sees false and goes on while
        // later ones return. A second pass would release the references below twice.
        if (pending->answered.exchange(true)) return;
        // WebKit and JavaScriptCore objects belong to the main thread, so the result is moved into
        // the posted work. A failure becomes an error message, which rejects the page's promise.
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

    // A message that is not a string is read as empty text. A call that cannot be read is still
    // answered with its error, so the page is not left waiting.
    char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    auto call = read_page_call(text ? text : "");
    g_free(text);
    if (!call) {
        answer(fail(call.error()));
        return;
    }
    // The view's address is taken at the time of the call, and a view without one counts as not
    // local. handle_call receives this verdict next to the window's label, which comes from our
    // struct and not from the message.
    const char* uri = webkit_web_view_get_uri(window.view);
    bool local = uri && std::string_view(uri).starts_with(kPageOrigin);
    // The call carries a copy of answer, and with it shared ownership of the pending reply, so it
    // can be completed after this method returns.
    handle_call(config_, context_, *this, CommandCall{std::move(call->name), std::move(call->args), window.label, answer},
                local);
}

// The engine's own dialogs are titled with the page's address; these carry the
// program's name, as its windows do. The page waits for the answer while the
// dialog is up; closed in any way but OK, a confirmation counts as cancelled.
bool GtkShell::script_dialog(Window& window, WebKitScriptDialog* dialog) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if ((type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) || !window.window) return false;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* widget = gtk_message_dialog_new(
        GTK_WINDOW(window.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(widget), context_.product_name.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
    g_signal_connect(widget, "response", G_CALLBACK(+[](GtkDialog* shown, int response, gpointer script) {
                         auto* asked = static_cast<WebKitScriptDialog*>(script);
                         if (webkit_script_dialog_get_dialog_type(asked) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                             webkit_script_dialog_confirm_set_confirmed(asked, response == GTK_RESPONSE_OK);
                         gtk_widget_destroy(GTK_WIDGET(shown));
                     }),
                     dialog);
    // However the dialog goes, also with its window, the page gets its answer.
    g_signal_connect_data(
        widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer script) {
            webkit_script_dialog_close(static_cast<WebKitScriptDialog*>(script));
        }),
        webkit_script_dialog_ref(dialog),
        +[](gpointer script, GClosure*) { webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(script)); },
        GConnectFlags(0));
    gtk_widget_show(widget);
    return true;
}

// The payload is pasted into the script as an expression, so it must be valid JSON. Event "tick"
// with payload [1] calls event("tick",[1]), and the leading && test makes it a no-op in a page
// without the bridge object. Success means that the event was accepted, not that a page received
// it.
Result<void> GtkShell::emit(std::string_view event, std::string_view payload_json) {
    if (!nlohmann::json::accept(payload_json)) return fail("the event payload is not JSON");
    std::string script = "window.__vantrel__&&window.__vantrel__.event(" + json_string(event) + "," +
                         std::string(payload_json) + ")";
    // windows_ belongs to the main thread, so the loop runs there. Each window gets its own copy
    // of the script, as one page may run it now while another queues it.
    post([this, script = std::move(script)] {
        for (auto& [label, window] : windows_)
            if (window->view) run_page_script(*window, script);
    });
    return {};
}

// A window without a view drops the script, one whose page is not ready queues it, and otherwise
// it runs at once.
void GtkShell::run_page_script(Window& window, std::string script) {
    if (!window.view) return;
    if (!window.page_ready) {
        window.waiting_scripts.push_back(std::move(script));
        return;
    }
    // The length -1 means the text ends at its null byte. No callback is given, so the script's
    // result and errors are not reported.
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Works like emit but for one window: channel 7 with message [1,2] calls channel(7,[1,2]). An
// unknown window is reported through window_op, and invalid JSON is refused before that.
Result<void> GtkShell::send_channel(std::string_view window, uint64_t channel, std::string_view message_json) {
    if (!nlohmann::json::accept(message_json)) return fail("the channel message is not JSON");
    std::string script = "window.__vantrel__&&window.__vantrel__.channel(" + std::to_string(channel) + "," +
                         std::string(message_json) + ")";
    return window_op(window, [script = std::move(script)](Window& w) { run_page_script(w, script); });
}
}  // namespace vantrel
