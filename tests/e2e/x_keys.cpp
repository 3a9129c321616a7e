/*
 * Two helpers, each on an X connection of its own, take keys the way other programs do: one grabs
 * a combination on the root window and reports whether that worked, the other focuses a window and
 * reads its key presses. Both leave their connection null when no display opens, and then report
 * failure.
 */
#include "x_keys.hpp"

#include "e2e_support.hpp"

namespace vantrel::e2e {

namespace {

// An X error handler gets no caller data, so the refusal is passed back through this variable.
bool grab_refused = false;

int note_refusal(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) grab_refused = true;
    return 0;
}

}  // namespace

KeyHolder::KeyHolder(KeySym keysym, unsigned modifiers) : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    const KeyCode keycode = XKeysymToKeycode(display_, keysym);
    if (keycode == 0) return;
    // Errors arrive late. This sync leaves earlier ones to the previous handler; the one after the
    // grabs brings in their refusals before that handler returns.
    XSync(display_, False);
    grab_refused = false;
    XErrorHandler previous = XSetErrorHandler(note_refusal);
    for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
        XGrabKey(display_, keycode, modifiers | locks, DefaultRootWindow(display_), True, GrabModeAsync,
                 GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    holding_ = !grab_refused;
}

KeyHolder::~KeyHolder() {
    if (display_) XCloseDisplay(display_);  // lets go of the grabs
}

KeyCatcher::KeyCatcher() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 100, 100, 200, 150, 0, 0, 0x404040);
    XStoreName(display_, window_, "e2e key catcher");
    XSelectInput(display_, window_, KeyPressMask);
    XMapWindow(display_, window_);
    XFlush(display_);
}

KeyCatcher::~KeyCatcher() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

bool KeyCatcher::focus() {
    if (!display_) return false;
    return wait_until([&] {
        XWindowAttributes attributes;
        // Focusing a window that is not viewable is an X error, so the attempt waits for the
        // mapping.
        if (!XGetWindowAttributes(display_, window_, &attributes) || attributes.map_state != IsViewable) return false;
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
        Window focused;
        int revert;
        XGetInputFocus(display_, &focused, &revert);
        return focused == window_;
    });
}

bool KeyCatcher::wait_for(KeySym keysym, unsigned modifiers) {
    return wait_until(
        [&] {
            XEvent event;
            while (XCheckWindowEvent(display_, window_, KeyPressMask, &event)) {
                // Index 0 is the unshifted keysym: Ctrl+Shift+S matches XK_s, not XK_S. Presses
                // that don't match are dropped.
                if (XLookupKeysym(&event.xkey, 0) == keysym && (event.xkey.state & modifiers) == modifiers)
                    return true;
            }
            return false;
        },
        10s);
}

}  // namespace vantrel::e2e
