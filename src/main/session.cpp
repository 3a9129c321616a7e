#include "main/session.hpp"

#include <cstdlib>

namespace vantrel {

bool wayland_session(std::string_view session_type, std::string_view wayland_display) {
    // Either is enough: a session started by hand may lack XDG_SESSION_TYPE, and a
    // user may unset WAYLAND_DISPLAY to keep programs off Wayland, yet the X server
    // is still Xwayland.
    return session_type == "wayland" || !wayland_display.empty();
}

bool wayland_session() {
    auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string_view(value ? value : "");
    };
    return wayland_session(variable("XDG_SESSION_TYPE"), variable("WAYLAND_DISPLAY"));
}

}  // namespace vantrel
