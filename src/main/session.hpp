#pragma once
// The kind of desktop session the program runs in, as its environment says.

#include <string_view>

namespace vantrel {

// Whether the session is a Wayland one, from XDG_SESSION_TYPE and WAYLAND_DISPLAY
// (an unset variable passed as the empty text). There the program runs through
// Xwayland, whose screen FFmpeg's x11grab reads as black.
bool wayland_session(std::string_view session_type, std::string_view wayland_display);
// The same for this process's environment.
bool wayland_session();

// Why no capture is made in a Wayland session, and what the user can do about it.
inline constexpr std::string_view kWaylandCaptureReason =
    "Screenshots and recordings need an X11 session: in this Wayland session they would come out black, so "
    "Vantrel makes none. To capture, log out and choose an X11 session on the login screen, such as "
    "“GNOME on Xorg” under the gear button.";

}  // namespace vantrel
