#pragma once
// The user's settings and the file "settings.json" that keeps them. There is no copy
// in memory: every reader loads the file afresh, and a change loads, changes and
// saves the whole record under one process-wide lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace vantrel {

std::string default_hotkey();             // "Ctrl+Shift+G"
std::string default_screenshot_hotkey();  // "Ctrl+Shift+S"
std::string default_output_format();      // "both"
std::string default_upload_server();      // the build-time default server, scheme and host only

struct Settings {
    std::string server_url = default_upload_server();
    std::string api_key;
    std::string audio_device;
    uint32_t fps = 30;
    std::string hotkey = default_hotkey();
    std::string screenshot_hotkey = default_screenshot_hotkey();
    std::string output_format = default_output_format();
    uint32_t quality = 50;
    bool show_cursor = true;

    bool operator==(const Settings&) const = default;
};

// $VANTREL_SETTINGS_DIR (when set and UTF-8; empty means the working folder), else
// morva-clone/MorvaClone/config in the user's configuration folder, else the working
// folder; joined with "settings.json". Creates the folder (0700) when missing and
// ignores a failure to.
std::filesystem::path settings_path();

// The saved record, or the default record when the file is missing, unreadable or
// malformed. Never writes the file.
Settings load_settings();

// Replaces the file with the record: written to a private temporary file in the same
// folder, synced, and renamed over the old one. A file there that does not load is
// first kept beside it as "settings.json.unreadable-<date>-<time>[-<n>]", with a line
// on standard error. Fails with the system's error text.
Result<void> save_settings(Settings settings);

// Loads the record, lets `change` edit it and saves it, with no other save in between.
Result<void> update_settings(const std::function<void(Settings&)>& change);

// For the end of the program: waits for a save under way and refuses every later
// one, so that the end cuts no save short and leaves no temporary file behind.
void end_settings_saves();

// Reads the record from a parsed value (object or array form), with the reader's
// fault message; for the argument of the save_settings command.
Result<Settings> settings_from_json(const nlohmann::json& value);

// The record as compact JSON with its nine keys in order and the plain API key.
std::string settings_to_compact_json(const Settings& settings);

}  // namespace vantrel
