#pragma once
// A Shell for the unit tests: it records every call in one ordered log and
// answers queries from a script that the test sets up.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace vantrel {

class FakeShell : public Shell {
public:
    FakeShell();
    ~FakeShell() override;

    // --- the script -------------------------------------------------------
    // Makes the named call fail with `error`. The key is the call's log verb,
    // optionally followed by a blank and the window label ("hide", "hide main",
    // "is_visible overlay", "monitors", "emit", "notify", "register_shortcut
    // Ctrl+Shift+G", "decode_png", "set_tray", "resource_dir").
    void fail_on(const std::string& key, std::string error);
    void remove_window(const std::string& label);
    void set_visible(const std::string& label, bool visible);
    void set_scale_factor(const std::string& label, double factor);
    void set_inner_position(const std::string& label, PhysicalPosition position);
    void set_outer_position(const std::string& label, PhysicalPosition position);
    void set_monitors(std::vector<Monitor> monitors);
    void set_resource_dir(std::filesystem::path dir);
    void set_decoded_png(RgbaImage image);
    // Whether tray_icon_shown() answers that a tray shows the icon; it does unless told.
    void set_tray_icon_shown(bool shown);

    // --- what happened ----------------------------------------------------
    std::vector<std::string> log() const;
    // The log lines that begin with one of the given verbs, in order.
    std::vector<std::string> log_of(std::initializer_list<std::string_view> verbs) const;
    void clear_log();
    bool visible(const std::string& label) const;
    std::optional<PhysicalPosition> position(const std::string& label) const;
    std::optional<PhysicalSize> size(const std::string& label) const;
    std::optional<std::string> clipboard() const;
    std::optional<int> exit_status() const;
    // The registered shortcut texts, in registration order.
    std::vector<std::string> shortcuts() const;
    // Texts that another program holds: registering them fails.
    void hold_elsewhere(const std::string& shortcut_text);
    // Calls the handler of a registered shortcut, as the service would.
    void press(const std::string& shortcut_text, ShortcutState state = ShortcutState::Pressed);
    std::optional<TrayIcon> tray() const;
    // Blocks until every task started with spawn() has ended; held tasks have not started.
    void wait_for_tasks();
    // Keeps the tasks spawned from now on from starting until release_tasks(), so that
    // a test can act between a spawn and its task.
    void hold_tasks();
    // Blocks until this many tasks are held.
    void wait_for_held_tasks(size_t count);
    // Starts the held tasks in the order they were spawned; later ones start at once.
    void release_tasks();
    // Keeps the window changes issued from now on (they are logged at once) from taking
    // effect until release_window_changes(), as a busy main loop would, and holds
    // wait_for_window_changes() until then.
    void hold_window_changes();
    // Carries out the held changes in the order issued; later ones take effect at once.
    void release_window_changes();

    // --- Shell -------------------------------------------------------------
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

private:
    struct Window {
        bool visible = false;
        PhysicalPosition position;
        PhysicalSize size;
        Result<double> scale_factor = 1.0;
        Result<PhysicalPosition> inner_position = PhysicalPosition{};
        Result<PhysicalPosition> outer_position = PhysicalPosition{};
    };

    // Logs the call and returns the scripted failure for it, if any. Caller holds mutex_.
    std::optional<std::string> record(std::string_view verb, std::string_view label, std::string_view rest = {});
    // Logs a window call, fails for a missing window or a scripted failure. Caller holds mutex_.
    Result<Window*> window_call(std::string_view verb, std::string_view label, std::string_view rest = {});
    // A window call that changes the window, now or once the held changes are released.
    Result<void> change_window(std::string_view verb, std::string_view label, std::string_view rest,
                               std::function<void(Window&)> change);

    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::map<std::string, std::string> failures_;
    std::map<std::string, Window, std::less<>> windows_;
    std::vector<Monitor> monitors_;
    std::filesystem::path resource_dir_ = "/opt/vantrel";
    RgbaImage decoded_png_{1, 1, {0, 0, 0, 0}};
    std::optional<std::string> clipboard_;
    std::optional<int> exit_status_;
    std::optional<TrayIcon> tray_;
    bool tray_icon_shown_ = true;
    std::vector<std::pair<std::string, ShortcutHandler>> shortcuts_;
    std::set<std::string> held_elsewhere_;
    bool holding_window_changes_ = false;
    std::vector<std::function<void()>> held_window_changes_;
    std::condition_variable window_changes_done_;

    // Starts the task on a thread of its own. Caller holds tasks_mutex_.
    void start_task(std::function<void()> task);

    std::mutex tasks_mutex_;
    std::condition_variable tasks_changed_;
    int running_tasks_ = 0;
    bool holding_tasks_ = false;
    std::vector<std::function<void()>> held_tasks_;
};

}  // namespace vantrel
