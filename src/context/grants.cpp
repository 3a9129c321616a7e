/*
 * Builds the table that says which windows may call which shell commands. Two constant lists group
 * command names by service, one for all windows and one for the interactive ones. grant_table
 * turns each pair into a key and stores the window groups under it, then adds one grant that
 * belongs to a single window.
 */
#include <initializer_list>
#include <string>

#include "context/app_context.hpp"

namespace vantrel {
namespace {

using Names = std::initializer_list<const char*>;

// An initializer_list does not own its elements. The arrays behind these lists live as long as the
// namespace-scope tables they initialise; a list copied out of a temporary would be left dangling.
struct ServiceCommands {
    const char* service;
    Names commands;
};

// Granted to all five windows.
const ServiceCommands kEveryWindow[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
};

// Granted to the interactive windows alone.
const ServiceCommands kInteractiveOnly[] = {
    {"dialog", {"message", "open", "save"}},
    {"fs",
     {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next"}},
    {"process", {"exit", "restart"}},
    {"shell", {"open"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
};

// The service "fs" and the command "exists" give "plugin:fs|exists".
std::string key(const char* service, const char* command) {
    return std::string("plugin:") + service + "|" + command;
}

}  // namespace

GrantTable grant_table() {
    // Together the two groups must name each window label once. A new window needs a place in one
    // of them, or it gets no grant from the lists.
    const Grant interactive{{"main", "overlay"}};
    const Grant indicators{{"progress", "recording", "region-border"}};
    GrantTable table;
    for (const auto& [service, commands] : kEveryWindow)
        for (const char* command : commands) table[key(service, command)] = {interactive, indicators};
    // Assignment replaces what a key held before. The lists share no service now; a command put in
    // both would end up granted to the interactive windows alone.
    for (const auto& [service, commands] : kInteractiveOnly)
        for (const char* command : commands) table[key(service, command)] = {interactive};
    // Hiding is in neither list, so the main window gets no grant for it although it is
    // interactive.
    table[key("window", "hide")] = {Grant{{"overlay"}}};
    return table;
}

}  // namespace vantrel
