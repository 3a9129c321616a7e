#pragma once
// What the shell is built from: the application context. The program's own values
// live in src/context/ (app_context); the shell only reads them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace vantrel {

// A window created at start. Sizes are logical pixels of the inner area.
struct WindowConfig {
    std::string label;
    bool create = true;
    std::string url;  // page path relative to the root of the embedded pages
    std::string title;
    double width = 800;
    double height = 600;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    // The size above is the size at 96 dpi: the window grows with the desktop's text
    // scale as its page does, so that the page has the room it has at 96 dpi.
    bool grows_with_text = false;
    bool always_on_top = false;
    // Kept out of screen captures. X11 has no such window property, so the desktop
    // backend records the flag and cannot act on it.
    bool content_protected = false;
    bool skip_taskbar = false;
    // On X11 shadows are the compositor's business; undecorated windows get none
    // from the toolkit, so the flag has nothing to switch there.
    bool shadow = true;
};

// One permission record of a command key: the windows it admits. Every grant
// admits the program's own pages only, never a page from another address.
struct Grant {
    std::vector<std::string> windows;
};

// Command key ("plugin:window|hide") -> its grants.
using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    bool operator==(const SemVer&) const = default;
};

// Three dot-separated decimal numbers without leading zeros, nothing else.
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    GrantTable grants;
    // Settings of the shell's services, by service name ("fs", "shell", "updater").
    std::map<std::string, nlohmann::json> plugin_settings;
    PackageInfo package;
    RgbaImage default_window_icon;
    AssetTable assets;
};

}  // namespace vantrel
