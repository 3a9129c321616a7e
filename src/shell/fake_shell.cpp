#include "shell/fake_shell.hpp"

#include <algorithm>
#include <utility>

namespace vantrel {
namespace {

// The constructor creates one window for each of these labels; a call for any other label fails as
// "window not found".
const char* const kWindowLabels[] = {"main", "overlay", "progress", "recording", "region-border"};

// Builds both the log lines and the failure keys, so the two agree in form. An empty part is left
// out along with its blank: "position", "main", "10,20" gives "position main 10,20", while
// "restart" with nothing else stays "restart".
std::string join(std::string_view verb, std::string_view label, std::string_view rest) {
    std::string line(verb);
    if (!label.empty()) line.append(" ").append(label);
    if (!rest.empty()) line.append(" ").append(rest);
    return line;
}

std::string position_text(PhysicalPosition p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

}  // namespace

// Starts with "main" visible, the other windows hidden, and one monitor of 1920x1080 at the origin
// with scale 1.
FakeShell::FakeShell() {
    for (const char* label : kWindowLabels) windows_[label] = Window{};
    windows_["main"].visible = true;
    monitors_ = {Monitor{"Virtual-1", {0, 0}, {1920, 1080}, 1.0}};
}

FakeShell::~FakeShell() {
    release_window_changes();
    release_tasks();
    wait_for_tasks();
}

// The failure stays in force for every later matching call, and a second error for the same key
// replaces the first.
void FakeShell::fail_on(const std::string& key, std::string error) {
    std::lock_guard lock(mutex_);
    failures_[key] = std::move(error);
}

void FakeShell::remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
}

// Like the other setters that take a label, this uses at(), which throws std::out_of_range for an
// unknown window, so a misspelt label in a test shows at once.
void FakeShell::set_visible(const std::string& label, bool visible) {
    std::lock_guard lock(mutex_);
    windows_.at(label).visible = visible;
}

void FakeShell::set_scale_factor(const std::string& label, double factor) {
    std::lock_guard lock(mutex_);
    windows_.at(label).scale_factor = factor;
}

void FakeShell::set_inner_position(const std::string& label, PhysicalPosition position) {
    std::lock_guard lock(mutex_);
    windows_.at(label).inner_position = position;
}

void FakeShell::set_outer_position(const std::string& label, PhysicalPosition position) {
    std::lock_guard lock(mutex_);
    windows_.at(label).outer_position = position;
}

void FakeShell::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

void FakeShell::set_resource_dir(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    resource_dir_ = std::move(dir);
}

void FakeShell::set_decoded_png(RgbaImage image) {
    std::lock_guard lock(mutex_);
    decoded_png_ = std::move(image);
}

void FakeShell::set_tray_icon_shown(bool shown) {
    std::lock_guard lock(mutex_);
    tray_icon_shown_ = shown;
}

std::vector<std::string> FakeShell::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<std::string> FakeShell::log_of(std::initializer_list<std::string_view> verbs) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& line : log_) {
        // The verb must match in full, not as a prefix. In a line without a blank, such as
        // "restart", find() gives npos and substr() takes the whole line.
        std::string_view verb = std::string_view(line).substr(0, line.find(' '));
        if (std::find(verbs.begin(), verbs.end(), verb) != verbs.end()) lines.push_back(line);
    }
    return lines;
}

void FakeShell::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// Unlike is_visible(), this leaves no log line and cannot be made to fail; a missing window counts
// as hidden.
bool FakeShell::visible(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.visible;
}

std::optional<PhysicalPosition> FakeShell::position(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.position;
}

std::optional<PhysicalSize> FakeShell::size(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.size;
}

std::optional<std::string> FakeShell::clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

std::optional<int> FakeShell::exit_status() const {
    std::lock_guard lock(mutex_);
    return exit_status_;
}

std::vector<std::string> FakeShell::shortcuts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& [text, handler] : shortcuts_) texts.push_back(text);
    return texts;
}

// This affects later registrations only: a text that is already registered here stays registered
// and can still be pressed.
void FakeShell::hold_elsewhere(const std::string& shortcut_text) {
    std::lock_guard lock(mutex_);
    held_elsewhere_.insert(shortcut_text);
}

// A text that is not registered is ignored without an error.
void FakeShell::press(const std::string& shortcut_text, ShortcutState state) {
    ShortcutHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(shortcuts_.begin(), shortcuts_.end(),
                               [&](const auto& entry) { return entry.first == shortcut_text; });
        if (it == shortcuts_.end()) return;
        // The handler is copied so that it can run after the lock is released. mutex_ is not
        // recursive, so a handler that called the shell under the lock would deadlock, and one
        // that unregisters itself would destroy the function being run.
        handler = it->second;
    }
    handler(state);
}

std::optional<TrayIcon> FakeShell::tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

void FakeShell::wait_for_tasks() {
    std::unique_lock lock(tasks_mutex_);
    tasks_changed_.wait(lock, [this] { return running_tasks_ == 0; });
}

void FakeShell::hold_tasks() {
    std::lock_guard lock(tasks_mutex_);
    holding_tasks_ = true;
}

void FakeShell::wait_for_held_tasks(size_t count) {
    std::unique_lock lock(tasks_mutex_);
    tasks_changed_.wait(lock, [&] { return held_tasks_.size() >= count; });
}

void FakeShell::release_tasks() {
    std::lock_guard lock(tasks_mutex_);
    holding_tasks_ = false;
    for (auto& task : std::exchange(held_tasks_, {})) start_task(std::move(task));
}

void FakeShell::hold_window_changes() {
    std::lock_guard lock(mutex_);
    holding_window_changes_ = true;
}

void FakeShell::release_window_changes() {
    std::lock_guard lock(mutex_);
    holding_window_changes_ = false;
    for (auto& change : std::exchange(held_window_changes_, {})) change();
    window_changes_done_.notify_all();
}

void FakeShell::start_task(std::function<void()> task) {
    ++running_tasks_;
    std::thread([this, task = std::move(task)] {
        task();
        std::lock_guard lock(tasks_mutex_);
        if (--running_tasks_ == 0) tasks_changed_.notify_all();
    }).detach();
}

std::optional<std::string> FakeShell::record(std::string_view verb, std::string_view label, std::string_view rest) {
    // The line is logged before the failure lookup, so a call that fails still appears in the log.
    log_.push_back(join(verb, label, rest));
    // The key with the label is tried first and so wins over the bare verb: for hide("main"),
    // "hide main" is looked up before "hide". The rest is not part of a key, so a failure cannot
    // depend on a position or a payload.
    for (const std::string& key : {join(verb, label, {}), std::string(verb)}) {
        auto it = failures_.find(key);
        if (it != failures_.end()) return it->second;
    }
    return std::nullopt;
}

// The returned pointer leads into windows_, so use it only while mutex_ is still held;
// remove_window() would leave it dangling.
Result<FakeShell::Window*> FakeShell::window_call(std::string_view verb, std::string_view label,
                                                   std::string_view rest) {
    auto failure = record(verb, label, rest);
    auto it = windows_.find(label);
    // A missing window is reported ahead of a scripted failure, so after remove_window() the
    // caller sees "window not found" even if fail_on() names this call.
    if (it == windows_.end()) return fail("window not found: " + std::string(label));
    if (failure) return fail(*failure);
    return &it->second;
}

Result<void> FakeShell::change_window(std::string_view verb, std::string_view label, std::string_view rest,
                                      std::function<void(Window&)> change) {
    std::lock_guard lock(mutex_);
    auto window = window_call(verb, label, rest);
    if (!window) return fail(window.error());
    if (!holding_window_changes_) {
        change(**window);
        return {};
    }
    held_window_changes_.push_back([this, label = std::string(label), change = std::move(change)] {
        auto it = windows_.find(label);
        if (it != windows_.end()) change(it->second);
    });
    return {};
}

// Neither logged nor open to fail_on().
bool FakeShell::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.find(label) != windows_.end();
}

Result<void> FakeShell::show(std::string_view label) {
    return change_window("show", label, {}, [](Window& window) { window.visible = true; });
}

Result<void> FakeShell::hide(std::string_view label) {
    return change_window("hide", label, {}, [](Window& window) { window.visible = false; });
}

// Logged under the verb "focus", which is also the key for fail_on(). No state changes, so
// focusing a hidden window does not show it.
Result<void> FakeShell::set_focus(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto window = window_call("focus", label);
    if (!window) return fail(window.error());
    return {};
}

Result<void> FakeShell::unminimize(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto window = window_call("unminimize", label);
    if (!window) return fail(window.error());
    return {};
}

Result<void> FakeShell::set_position(std::string_view label, PhysicalPosition position) {
    return change_window("position", label, position_text(position), [position](Window& window) {
        window.position = position;
        window.inner_position = position;
        window.outer_position = position;
    });
}

Result<void> FakeShell::set_size(std::string_view label, PhysicalSize size) {
    return change_window("size", label, std::to_string(size.width) + "x" + std::to_string(size.height),
                         [size](Window& window) { window.size = size; });
}

Result<void> FakeShell::set_always_on_top(std::string_view label, bool on_top) {
    std::lock_guard lock(mutex_);
    auto window = window_call("always_on_top", label, on_top ? "true" : "false");
    if (!window) return fail(window.error());
    return {};
}

Result<void> FakeShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
    std::lock_guard lock(mutex_);
    auto window = window_call("ignore_cursor_events", label, ignore ? "true" : "false");
    if (!window) return fail(window.error());
    return {};
}

Result<void> FakeShell::wait_for_window_changes() {
    std::unique_lock lock(mutex_);
    if (auto failure = record("wait_for_window_changes", {})) return fail(*failure);
    window_changes_done_.wait(lock, [this] { return held_window_changes_.empty(); });
    return {};
}

Result<bool> FakeShell::is_visible(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto window = window_call("is_visible", label);
    if (!window) return fail(window.error());
    return (*window)->visible;
}

Result<double> FakeShell::scale_factor(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto window = window_call("scale_factor", label);
    if (!window) return fail(window.error());
    return (*window)->scale_factor;
}

Result<PhysicalPosition> FakeShell::inner_position(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto window = window_call("inner_position", label);
    if (!window) return fail(window.error());
    return (*window)->inner_position;
}

Result<PhysicalPosition> FakeShell::outer_position(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto window = window_call("outer_position", label);
    if (!window) return fail(window.error());
    return (*window)->outer_position;
}

// The label only decides whether the call succeeds; every window gets the same list.
Result<std::vector<Monitor>> FakeShell::available_monitors(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto window = window_call("monitors", label);
    if (!window) return fail(window.error());
    return monitors_;
}

// The event name takes the place of the label, so a failure can be scripted for one event alone.
Result<void> FakeShell::emit(std::string_view event, std::string_view payload_json) {
    std::lock_guard lock(mutex_);
    if (auto failure = record("emit", event, payload_json)) return fail(*failure);
    return {};
}

Result<void> FakeShell::send_channel(std::string_view window, uint64_t channel, std::string_view message_json) {
    std::lock_guard lock(mutex_);
    // The channel number goes into the rest, so a failure can be scripted per window but not per
    // channel. Channel 7 of "main" logs "channel main 7" followed by the message.
    if (auto failure = record("channel", window, std::to_string(channel).append(" ").append(message_json)))
        return fail(*failure);
    return {};
}

Result<void> FakeShell::notify(std::string_view title, std::string_view body) {
    std::lock_guard lock(mutex_);
    // The bar marks where the title ends, as both texts may contain blanks: "Done" and "Link
    // copied" log as "notify Done | Link copied".
    if (auto failure = record("notify", title, std::string("| ").append(body))) return fail(*failure);
    return {};
}

Result<void> FakeShell::write_clipboard(std::string_view text) {
    std::lock_guard lock(mutex_);
    // On a scripted failure the earlier clipboard text stays. An empty text is stored as an empty
    // string, which clipboard() tells apart from no write at all.
    if (auto failure = record("clipboard", text)) return fail(*failure);
    clipboard_ = std::string(text);
    return {};
}

// The bytes are not decoded: only their count is logged, so 42 bytes give "decode_png 42", and the
// result is the image set by the script.
Result<RgbaImage> FakeShell::decode_png(const std::vector<uint8_t>& png) {
    std::lock_guard lock(mutex_);
    if (auto failure = record("decode_png", std::to_string(png.size()))) return fail(*failure);
    return decoded_png_;
}

Result<void> FakeShell::set_tray(TrayIcon tray) {
    std::lock_guard lock(mutex_);
    if (auto failure = record("set_tray", tray.tooltip)) return fail(*failure);
    tray_ = std::move(tray);
    return {};
}

Result<bool> FakeShell::tray_icon_shown() {
    std::lock_guard lock(mutex_);
    if (auto failure = record("tray_icon_shown", {})) return fail(*failure);
    return tray_icon_shown_;
}

void FakeShell::unregister_all_shortcuts() {
    std::lock_guard lock(mutex_);
    // The result is dropped because this call has no way to report an error; a scripted failure
    // for it has no effect. The same goes for exit, restart, spawn and run_on_main.
    record("unregister_all_shortcuts", {});
    shortcuts_.clear();
}

Result<void> FakeShell::register_shortcut(std::string_view text, ShortcutHandler handler) {
    std::lock_guard lock(mutex_);
    if (auto failure = record("register_shortcut", text)) return fail(*failure);
    bool held_here = std::any_of(shortcuts_.begin(), shortcuts_.end(),
                                 [&](const auto& entry) { return entry.first == text; });
    if (held_here || held_elsewhere_.contains(std::string(text)))
        return fail("the shortcut " + std::string(text) + " is already held");
    // Appending keeps the registration order that shortcuts() reports. A refused attempt leaves
    // the list as it was but is still in the log.
    shortcuts_.emplace_back(std::string(text), std::move(handler));
    return {};
}

Result<void> FakeShell::unregister_shortcut(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (auto failure = record("unregister_shortcut", text)) return fail(*failure);
    auto it = std::find_if(shortcuts_.begin(), shortcuts_.end(),
                           [&](const auto& entry) { return entry.first == text; });
    if (it == shortcuts_.end()) return fail("the shortcut " + std::string(text) + " is not registered");
    shortcuts_.erase(it);
    return {};
}

Result<void> FakeShell::open_url(std::string_view url) {
    std::lock_guard lock(mutex_);
    if (auto failure = record("open_url", url)) return fail(*failure);
    return {};
}

// The process goes on running; the status is kept for exit_status(), and a later call overwrites
// it.
void FakeShell::exit(int status) {
    std::lock_guard lock(mutex_);
    record("exit", std::to_string(status));
    exit_status_ = status;
}

void FakeShell::restart() {
    std::lock_guard lock(mutex_);
    record("restart", {});
}

Result<std::filesystem::path> FakeShell::resource_dir() {
    std::lock_guard lock(mutex_);
    if (auto failure = record("resource_dir", {})) return fail(*failure);
    return resource_dir_;
}

void FakeShell::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        record("spawn", {});
    }
    std::lock_guard lock(tasks_mutex_);
    if (holding_tasks_) {
        held_tasks_.push_back(std::move(task));
        tasks_changed_.notify_all();
        return;
    }
    start_task(std::move(task));
}

void FakeShell::run_on_main(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        record("run_on_main", {});
    }
    // Runs at once on the calling thread, so the work is finished when this returns. The lock is
    // released first because the work may call the shell.
    work();
}

}  // namespace vantrel
