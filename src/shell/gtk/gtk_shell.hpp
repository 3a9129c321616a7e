#pragma once
// The Shell on GTK 3 + WebKitGTK 4.1 + X11.
//
// The GTK main loop owns every window. Other threads hand window operations to it
// through one FIFO drained on the main context, in the order issued; queries post
// and wait for the answer, and run inline on the main thread (after what is queued).

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/builder.hpp"
#include "shell/gtk/hotkeys.hpp"

namespace vantrel {

// The private origin that every window's pages come from.
inline constexpr std::string_view kPageOrigin = "vantrel://localhost/";

class GtkShell final : public Shell, public Application {
public:
    GtkShell(AppConfig config, AppContext context);
    ~GtkShell() override;

    // Creates every window of the context with its page; only visible ones are shown.
    Result<void> create_windows();
    int run() override;

    bool has_window(std::string_view label) override;
    Result<void> show(std::string_view label) override;
    Result<void> hide(std::string_view label) override;
    Result<void> set_focus(std::string_view label) override;
    Result<void> unminimize(std::string_view label) override;
    Result<void> set_position(std::string_view label, PhysicalPosition position) override;
    Result<void> set_size(std::string_view label, PhysicalSize size) override;
    Result<void> set_always_on_top(std::string_view label, bool on_top) override;
    Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override;
    Result<void> wait_for_window_changes() override;
    Result<bool> is_visible(std::string_view label) override;
    Result<double> scale_factor(std::string_view label) override;
    Result<PhysicalPosition> inner_position(std::string_view label) override;
    Result<PhysicalPosition> outer_position(std::string_view label) override;
    Result<std::vector<Monitor>> available_monitors(std::string_view label) override;
    Result<void> emit(std::string_view event, std::string_view payload_json) override;
    Result<void> send_channel(std::string_view window, uint64_t channel, std::string_view message_json) override;
    Result<void> notify(std::string_view title, std::string_view body) override;
    Result<void> write_clipboard(std::string_view text) override;
    Result<RgbaImage> decode_png(const std::vector<uint8_t>& png) override;
    Result<void> set_tray(TrayIcon tray) override;
    Result<bool> tray_icon_shown() override;
    void unregister_all_shortcuts() override;
    Result<void> register_shortcut(std::string_view text, ShortcutHandler handler) override;
    Result<void> unregister_shortcut(std::string_view text) override;
    Result<void> open_url(std::string_view url) override;
    void exit(int status) override;
    void restart() override;
    Result<std::filesystem::path> resource_dir() override;
    void spawn(std::function<void()> task) override;
    void run_on_main(std::function<void()> work) override;

    // One window and its web view; lives as long as the shell, also after the
    // window is gone (then `window` is null).
    struct Window {
        GtkShell* shell = nullptr;
        std::string label;
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        std::string url;  // the page, as it is loaded again after its web process ended
        // An event run in a page before its scripts listen is lost, so events and
        // channel messages wait here until the page library says the page is ready.
        bool page_ready = false;
        std::vector<std::string> waiting_scripts;
        // A window is not put on the screen over a page that does not run: a
        // transparent one would be an invisible pane that takes the pointer. Showing
        // and focusing it wait for its page.
        bool show_when_ready = false;
        bool focus_when_ready = false;
        bool page_lost = false;  // its web process ended and it is not loaded again yet
    };

    // Main thread: a call that arrived from a page of the window.
    void page_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
    // Main thread: shows a page's alert or confirmation; false leaves it to the engine.
    bool script_dialog(Window& window, WebKitScriptDialog* dialog);
    // Main thread: runs the script in the window's page now, or once the page is ready.
    static void run_page_script(Window& window, std::string script);
    // Main thread: the page said it is ready; what waited for it is done now.
    void page_ready(Window& window);
    // Main thread: the window's web process ended under its page.
    void page_lost(Window& window, WebKitWebProcessTerminationReason reason);
    void window_event(Window& window, WindowEvent& event);
    AssetResponse serve(std::string_view path) const;

private:
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    // Main thread: raises the window and gives it the keyboard focus.
    static void present(Window& window);
    // Runs `work` on the main thread after everything issued before it.
    void post(std::function<void()> work);
    // Queues work for the main loop; false once the loop has ended.
    bool enqueue(std::function<void()> work);
    void drain();
    static gboolean drain_cb(gpointer self);
    static gboolean quit_on_signal(gpointer self);
    // Runs `work` on the main thread and waits for its answer.
    template <class T>
    Result<T> query(std::function<Result<T>()> work);
    // A window change: fails at once for a window that does not exist.
    Result<void> window_op(std::string_view label, std::function<void(Window&)> op);
    template <class T>
    Result<T> window_query(std::string_view label, std::function<Result<T>(Window&)> work);

    // Main thread: sends the first notification in line, then the next until none is left.
    void send_notification();
    static void bus_found_cb(GObject* source, GAsyncResult* result, gpointer self);
    static void capabilities_cb(GObject* bus, GAsyncResult* result, gpointer self);
    static void shown_cb(GObject* bus, GAsyncResult* result, gpointer self);
    // Takes the error, when there is one.
    void notification_done(GError* error);

    Result<void> create_window(const WindowConfig& config, WebKitWebContext* web_context, WebKitSettings* settings);
    void shut_down();
    // Main thread, once every page that one end of the web process took is marked:
    // loads them again, unless that process keeps ending.
    static gboolean restore_pages_cb(gpointer self);
    void restore_pages();

    AppConfig config_;
    AppContext context_;
    std::thread::id main_thread_;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // main thread

    std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;  // the windows that exist, for any thread

    std::mutex fifo_mutex_;
    std::deque<std::function<void()>> fifo_;
    bool drain_scheduled_ = false;
    bool stopped_ = false;

    GMainLoop* loop_ = nullptr;
    std::vector<guint> signal_sources_;
    bool exit_requested_ = false;
    int exit_status_ = 0;
    std::filesystem::path program_;  // the program file, as it was at start
    bool clipboard_written_ = false;

    struct Notification {
        std::string title;
        std::string body;
    };
    std::deque<Notification> notifications_;  // main thread; the first is on its way

    // The pages' web process ending, main thread.
    bool restore_scheduled_ = false;
    WebKitWebProcessTerminationReason lost_reason_ = WEBKIT_WEB_PROCESS_CRASHED;
    std::deque<std::chrono::steady_clock::time_point> page_losses_;  // within the last kPageLossWindow
    bool pages_given_up_ = false;

    std::unique_ptr<GlobalShortcuts> shortcuts_;
    GtkStatusIcon* tray_icon_ = nullptr;
    GtkWidget* tray_menu_ = nullptr;
    TrayIcon tray_;

    std::unique_ptr<asio::thread_pool> pool_;
    std::atomic<int> running_tasks_ = 0;
};

// --- templates -------------------------------------------------------------

template <class T>
Result<T> GtkShell::query(std::function<Result<T>()> work) {
    if (on_main_thread()) {
        drain();
        return work();
    }
    auto answer = std::make_shared<std::promise<Result<T>>>();
    auto future = answer->get_future();
    if (!enqueue([answer, work = std::move(work)] { answer->set_value(work()); }))
        return fail("the event loop has ended");
    return future.get();
}

template <class T>
Result<T> GtkShell::window_query(std::string_view label, std::function<Result<T>(Window&)> work) {
    return query<T>([this, label = std::string(label), work = std::move(work)]() -> Result<T> {
        auto it = windows_.find(label);
        if (it == windows_.end() || !it->second->window) return fail("window not found: " + label);
        return work(*it->second);
    });
}

}  // namespace vantrel
