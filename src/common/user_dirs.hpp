#pragma once
// The per-user folders of the XDG base directory rules, and creating private folders.

#include <filesystem>
#include <optional>

#include "common/result.hpp"

namespace vantrel {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; nothing without either.
std::optional<std::filesystem::path> user_config_dir();
// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; nothing without either.
std::optional<std::filesystem::path> user_data_dir();

// Creates the folder and its missing parents, each new one with mode 0700.
// Succeeds when the folder exists already.
Result<void> create_private_directories(const std::filesystem::path& dir);

}  // namespace vantrel
