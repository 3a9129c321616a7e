#pragma once
// Other X clients' hold on keys, seen from the program's side: one that grabs a
// key combination for itself, as a program with a global shortcut of its own
// does, and one that takes the focus and notes the presses that reach it.

#include <X11/Xlib.h>

namespace vantrel::e2e {

// A passive grab of a key combination on the root window, with every state of
// CapsLock and NumLock, held until destruction.
class KeyHolder {
public:
    KeyHolder(KeySym keysym, unsigned modifiers);
    ~KeyHolder();
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    // The X server granted every grab.
    bool holding() const { return holding_; }

private:
    Display* display_;
    bool holding_ = false;
};

// A window that takes the keyboard focus and notes the key presses that reach it:
// a press that a global shortcut takes never does.
class KeyCatcher {
public:
    KeyCatcher();
    ~KeyCatcher();
    KeyCatcher(const KeyCatcher&) = delete;
    KeyCatcher& operator=(const KeyCatcher&) = delete;
    bool focus();
    // Waits for a press of the key with at least these modifiers.
    bool wait_for(KeySym keysym, unsigned modifiers);

private:
    Display* display_;
    Window window_ = 0;
};

}  // namespace vantrel::e2e
