/*
 * Checks how a Wayland session is told from two environment values: a session type of exactly
 * "wayland" or a non-empty display name is enough. A table drives the form that takes both
 * strings, and a second test drives the form without arguments, which reads the process
 * environment.
 */
#include "main/session.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(WaylandSession, EitherVariableMarksAWaylandSession) {
    struct Case {
        const char* session_type;
        const char* wayland_display;
        bool wayland;
    };
    // The last row pins that the session type is compared with case.
    const Case cases[] = {
        {"x11", "", false},
        {"", "", false},
        {"tty", "", false},
        {"wayland", "wayland-0", true},
        {"wayland", "", true},       // WAYLAND_DISPLAY unset by hand: still Xwayland
        {"", "wayland-1", true},     // a compositor started without a login manager
        {"tty", "wayland-1", true},
        {"x11", "wayland-0", true},  // inside a nested compositor of an X11 session
        {"Wayland", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wayland_session(c.session_type, c.wayland_display), c.wayland)
            << c.session_type << " / " << c.wayland_display;
}

TEST(WaylandSession, ReadsThisProcessEnvironment) {
    // Steps build on the values left by those before, so their order matters.
    setenv("XDG_SESSION_TYPE", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(wayland_session());
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_TRUE(wayland_session());
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    EXPECT_TRUE(wayland_session());
    unsetenv("XDG_SESSION_TYPE");
    EXPECT_FALSE(wayland_session());
}

}  // namespace
}  // namespace vantrel
