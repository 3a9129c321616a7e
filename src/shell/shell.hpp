#pragma once
// The desktop as the rest of the program sees it. Only src/shell/ talks to GTK,
// WebKitGTK and X11; everything else goes through this interface, so that it runs
// unchanged against FakeShell in the unit tests.
//
// Threading: every method may be called from any thread. Window changes (show,
// hide, move, size, focus, flags) are handed to the main thread in the order in
// which they are issued and the caller does not wait; their Result only says
// whether the window exists. A window goes on the screen only over a page that
// runs: until its page is ready, at start or after its web process ended, show and
// focus wait for it, and hide drops what waits. Queries (visibility, scale factor,
// positions, monitors) wait for the main thread's answer, and run inline when
// called on it.
// wait_for_window_changes() waits until the window changes issued before it have
// taken effect.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace vantrel {

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

// An 8-bit RGBA image, rows top to bottom, no padding.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Released;
};

struct TrayMenuItem {
    std::string id;
    std::string label;
};
struct TrayMenuSeparator {};
using TrayMenuEntry = std::variant<TrayMenuItem, TrayMenuSeparator>;

struct TrayIcon {
    RgbaImage image;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    // The menu pops up at the pointer on a right-button release, and also on a
    // left-button release when this is set.
    bool menu_on_left_click = true;
    std::function<void(const std::string& item_id)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(ShortcutState)>;

class Shell {
public:
    virtual ~Shell() = default;

    // Windows, by label. A window that the user closed is gone for the rest of the run.
    virtual bool has_window(std::string_view label) = 0;
    virtual Result<void> show(std::string_view label) = 0;
    virtual Result<void> hide(std::string_view label) = 0;
    virtual Result<void> set_focus(std::string_view label) = 0;
    virtual Result<void> unminimize(std::string_view label) = 0;
    virtual Result<void> set_position(std::string_view label, PhysicalPosition position) = 0;
    virtual Result<void> set_size(std::string_view label, PhysicalSize size) = 0;
    virtual Result<void> set_always_on_top(std::string_view label, bool on_top) = 0;
    virtual Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
    // Returns once the window changes issued before it have been carried out and the
    // window system has taken them: a hidden window is off the screen, but what lay
    // beneath it may not have been drawn again yet.
    virtual Result<void> wait_for_window_changes() = 0;

    virtual Result<bool> is_visible(std::string_view label) = 0;
    virtual Result<double> scale_factor(std::string_view label) = 0;
    // Top-left corner of the client area, and of the frame, in physical desktop pixels.
    virtual Result<PhysicalPosition> inner_position(std::string_view label) = 0;
    virtual Result<PhysicalPosition> outer_position(std::string_view label) = 0;
    // The monitors as seen through the given window.
    virtual Result<std::vector<Monitor>> available_monitors(std::string_view label) = 0;

    // Sends an event to every page. The payload is JSON text, sent as it stands so
    // that records keep their member order.
    virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
    // Sends a message to one channel that a page of the window opened (the page
    // library's window.__vantrel__.channel(id, message)). The message is JSON text.
    virtual Result<void> send_channel(std::string_view window, uint64_t channel, std::string_view message_json) {
        (void)window, (void)channel, (void)message_json;
        return fail("channels are not supported");
    }

    virtual Result<void> notify(std::string_view title, std::string_view body) = 0;
    virtual Result<void> write_clipboard(std::string_view text) = 0;

    virtual Result<RgbaImage> decode_png(const std::vector<uint8_t>& png) = 0;
    virtual Result<void> set_tray(TrayIcon tray) = 0;
    // Whether a system tray shows the icon, or is there to take it: false on a
    // desktop without one, where a hidden main window could not be brought back.
    virtual Result<bool> tray_icon_shown() = 0;

    // Global shortcuts. Registration fails with the service's message when the text
    // cannot be read or the combination is held, by this program or another one.
    virtual void unregister_all_shortcuts() = 0;
    virtual Result<void> register_shortcut(std::string_view text, ShortcutHandler handler) = 0;
    virtual Result<void> unregister_shortcut(std::string_view text) = 0;

    // Opens a link with the desktop's default application.
    virtual Result<void> open_url(std::string_view url) = 0;

    // Ends the event loop; the process exits with this status.
    virtual void exit(int status) = 0;
    virtual void restart() = 0;

    // The folder that holds the program's executable.
    virtual Result<std::filesystem::path> resource_dir() = 0;

    // Runs work on the shared task pool, or on the main thread (queued behind the
    // window operations issued before it).
    virtual void spawn(std::function<void()> task) = 0;
    virtual void run_on_main(std::function<void()> work) = 0;
};

}  // namespace vantrel
