/*
 * Turns shortcut texts into X11 key grabs and the resulting key events into handler calls. Adding
 * a shortcut parses its text, maps the key code to a keysym and then to this keyboard's keycode,
 * grabs that on the root window and stores an entry. Key events come back through a GDK filter,
 * which passes them to the object; it looks for the entry by keycode and modifiers. The entry list
 * is the shared state: its pressed flags tell a first press from a repeat and pair a release with
 * its press.
 */
#include "shell/gtk/hotkeys.hpp"

#include <algorithm>

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include "common/shortcut.hpp"

namespace vantrel {
namespace {

struct NamedKey {
    std::string_view code;
    KeySym keysym;
};

// Codes are matched whole and with their case. Letters, digits, numpad digits and function keys
// are absent because keysym_of computes them.
const NamedKey kNamedKeys[] = {
    {"Backquote", XK_grave},
    {"Backslash", XK_backslash},
    {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright},
    {"Comma", XK_comma},
    {"Equal", XK_equal},
    {"IntlBackslash", XK_less},
    {"IntlRo", XK_kana_RO},
    {"IntlYen", XK_yen},
    {"Minus", XK_minus},
    {"Period", XK_period},
    {"Quote", XK_apostrophe},
    {"Semicolon", XK_semicolon},
    {"Slash", XK_slash},
    {"Backspace", XK_BackSpace},
    {"CapsLock", XK_Caps_Lock},
    {"ContextMenu", XK_Menu},
    {"Enter", XK_Return},
    {"Space", XK_space},
    {"Tab", XK_Tab},
    {"Delete", XK_Delete},
    {"End", XK_End},
    {"Help", XK_Help},
    {"Home", XK_Home},
    {"Insert", XK_Insert},
    {"PageDown", XK_Next},
    {"PageUp", XK_Prior},
    {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right},
    {"ArrowUp", XK_Up},
    {"NumLock", XK_Num_Lock},
    {"NumpadAdd", XK_KP_Add},
    {"NumpadDecimal", XK_KP_Decimal},
    {"NumpadDivide", XK_KP_Divide},
    {"NumpadEnter", XK_KP_Enter},
    {"NumpadEqual", XK_KP_Equal},
    {"NumpadMultiply", XK_KP_Multiply},
    {"NumpadSubtract", XK_KP_Subtract},
    {"NumpadComma", XK_KP_Separator},
    {"Escape", XK_Escape},
    {"PrintScreen", XK_Print},
    {"ScrollLock", XK_Scroll_Lock},
    {"Pause", XK_Pause},
    {"BrowserBack", XF86XK_Back},
    {"BrowserFavorites", XF86XK_Favorites},
    {"BrowserForward", XF86XK_Forward},
    {"BrowserHome", XF86XK_HomePage},
    {"BrowserRefresh", XF86XK_Refresh},
    {"BrowserSearch", XF86XK_Search},
    {"BrowserStop", XF86XK_Stop},
    {"Eject", XF86XK_Eject},
    {"LaunchApp1", XF86XK_Launch0},
    {"LaunchApp2", XF86XK_Launch1},
    {"LaunchMail", XF86XK_Mail},
    {"MediaPlayPause", XF86XK_AudioPlay},
    {"MediaSelect", XF86XK_AudioMedia},
    {"MediaStop", XF86XK_AudioStop},
    {"MediaTrackNext", XF86XK_AudioNext},
    {"MediaTrackPrevious", XF86XK_AudioPrev},
    {"AudioVolumeDown", XF86XK_AudioLowerVolume},
    {"AudioVolumeMute", XF86XK_AudioMute},
    {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
    {"Power", XF86XK_PowerOff},
    {"Sleep", XF86XK_Sleep},
    {"WakeUp", XF86XK_WakeUp},
    {"Convert", XK_Henkan},
    {"NonConvert", XK_Muhenkan},
    {"KanaMode", XK_Hiragana_Katakana},
};

// The only modifiers compared on a press. CapsLock and NumLock bits in an event's state are masked
// off, so a shortcut still matches while they are on.
constexpr unsigned kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(uint8_t modifiers) {
    unsigned mask = 0;
    if (modifiers & kModShift) mask |= ShiftMask;
    if (modifiers & kModControl) mask |= ControlMask;
    if (modifiers & kModAlt) mask |= Mod1Mask;
    if (modifiers & kModSuper) mask |= Mod4Mask;
    return mask;
}

// The modifier bit that NumLock sets in key events on this keyboard.
unsigned find_num_lock_mask(Display* display) {
    unsigned mask = 0;
    KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return Mod2Mask;
    // The map holds eight rows of max_keypermod keycodes, one row per modifier. NumLock found in
    // row 4 gives 1 << 4, which is Mod2Mask. Unused slots hold 0, so a keyboard without the key
    // must skip the search or it would match them.
    for (int modifier = 0; modifier < 8 && num_lock != 0; ++modifier)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask = 1u << modifier;
    XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

// Sees the X events before GDK translates them. A consumed key event goes no further; everything
// else must continue or the program's own windows would lose input.
GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    return static_cast<GlobalShortcuts*>(data)->handle(event->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

KeySym keysym_of(std::string_view code) {
    // "KeyG" gives XK_a + 6, which is XK_g. The unshifted keysym serves with Shift too, since a
    // grab names the physical key and carries Shift as a modifier.
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return XK_a + (code[3] - 'A');
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
        return XK_0 + (code[5] - '0');
    if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9')
        return XK_KP_0 + (code[6] - '0');
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
        int number = 0;
        for (char c : code.substr(1)) {
            if (c < '0' || c > '9') return NoSymbol;
            number = number * 10 + (c - '0');
        }
        // "F12" is read as 1, then 1 * 10 + 2 = 12, giving XK_F1 + 11. "F0" and "F25" fall outside
        // the range and yield NoSymbol.
        if (number >= 1 && number <= 24) return XK_F1 + (number - 1);
        return NoSymbol;
    }
    for (const NamedKey& key : kNamedKeys)
        if (key.code == code) return key.keysym;
    return NoSymbol;
}

GlobalShortcuts::GlobalShortcuts()
    : display_(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())),
      root_(DefaultRootWindow(display_)),
      num_lock_mask_(find_num_lock_mask(display_)) {
    // Held keys then repeat as presses without releases in between, which we can tell apart.
    XkbSetDetectableAutoRepeat(display_, True, nullptr);
    // A null window makes the filter apply to all events. It keeps a pointer to this object, so
    // the destructor has to remove it with the same function and data.
    gdk_window_add_filter(nullptr, filter, this);
}

GlobalShortcuts::~GlobalShortcuts() {
    remove_all();
    gdk_window_remove_filter(nullptr, filter, this);
}

int GlobalShortcuts::grab(const Entry& entry) {
    GdkDisplay* display = gdk_display_get_default();
    // A refused grab arrives as an asynchronous X error, which would end the program under GDK's
    // default handler. Popping the trap waits for the server and returns the error code.
    gdk_x11_display_error_trap_push(display);
    // X compares modifiers exactly, so each lock state needs its own grab. With Control (4) and
    // NumLock on Mod2 (16), the masks are 4, 6, 20 and 22.
    for (unsigned locks : {0u, unsigned(LockMask), num_lock_mask_, LockMask | num_lock_mask_})
        XGrabKey(display_, entry.keycode, entry.modifiers | locks, root_, False, GrabModeAsync, GrabModeAsync);
    return gdk_x11_display_error_trap_pop(display);
}

void GlobalShortcuts::ungrab(const Entry& entry) {
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    for (unsigned locks : {0u, unsigned(LockMask), num_lock_mask_, LockMask | num_lock_mask_})
        XUngrabKey(display_, entry.keycode, entry.modifiers | locks, root_);
    gdk_x11_display_error_trap_pop_ignored(display);
}

Result<void> GlobalShortcuts::add(std::string_view text, ShortcutHandler handler) {
    auto shortcut = parse_shortcut(text);
    if (!shortcut) return fail("could not read the shortcut \"" + std::string(text) + "\"");
    KeySym keysym = keysym_of(shortcut->code);
    KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display_, keysym);
    if (keycode == 0) return fail("the key " + shortcut->code + " is not on this keyboard");

    Entry entry{std::string(text), keycode, x_modifiers(shortcut->modifiers), std::move(handler)};
    // X lets one client grab the same combination twice without an error, so a duplicate has to be
    // found here. Otherwise removing one entry would release the grab the other relies on.
    auto held_here = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.keycode == entry.keycode && e.modifiers == entry.modifiers;
    });
    // Named by the text it was registered with, which may be spelt otherwise.
    if (held_here != entries_.end())
        return fail("the same key combination is already registered as \"" + held_here->text + "\"");
    if (int error = grab(entry)) {
        // Some of the four grabs may have succeeded before one was refused; this releases them.
        ungrab(entry);
        char description[256] = "";
        XGetErrorText(display_, error, description, sizeof description);
        return fail("the key combination is held by another program (" + std::string(description) + ")");
    }
    entries_.push_back(std::move(entry));
    return {};
}

Result<void> GlobalShortcuts::remove(std::string_view text) {
    auto shortcut = parse_shortcut(text);
    // Either the exact registered text or another spelling of the same combination finds the
    // entry.
    auto match = [&](const Entry& e) {
        return e.text == text || (shortcut && e.modifiers == x_modifiers(shortcut->modifiers) &&
                                  e.keycode == XKeysymToKeycode(display_, keysym_of(shortcut->code)));
    };
    auto it = std::find_if(entries_.begin(), entries_.end(), match);
    if (it == entries_.end()) return fail("the shortcut \"" + std::string(text) + "\" is not registered");
    ungrab(*it);
    entries_.erase(it);
    return {};
}

void GlobalShortcuts::remove_all() {
    for (const Entry& entry : entries_) ungrab(entry);
    entries_.clear();
}

bool GlobalShortcuts::handle(const XKeyEvent& key) {
    // Grabbed keys are reported on the root window; keys typed into the program's own windows
    // carry another window and pass through.
    if (key.window != root_) return false;
    bool press = key.type == KeyPress;
    // A release matches by key alone: the modifiers may have been let go first.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        // With Control and NumLock held the state is 20, and masking leaves 4, which equals a
        // plain Control entry.
        return e.keycode == key.keycode && (press ? e.modifiers == (key.state & kModifierMask) : e.pressed);
    });
    if (it == entries_.end()) return false;
    if (press && it->pressed) return true;  // a repeat of a held key
    // Set before the handler runs, because a handler that adds or removes shortcuts can invalidate
    // the iterator. Nothing may use it after the call.
    it->pressed = press;
    // The handler may change the registrations, so it runs on its own copy.
    ShortcutHandler handler = it->handler;
    if (handler) handler(press ? ShortcutState::Pressed : ShortcutState::Released);
    return true;
}

}  // namespace vantrel
