/*
 * Finds the per-user base folders from the environment and creates folders one path component at a
 * time, reporting failures as system error texts.
 */
#include "common/user_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/os_error.hpp"

namespace vantrel {

namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* under_home) {
    // A relative value counts as unset and falls through to HOME.
    if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
        return std::filesystem::path(home) / under_home;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

Result<void> create_private_directories(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& component : dir) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return fail(os_error_text(errno));
    }
    // EEXIST also comes back for a plain file, so the finished path is checked here. stat follows
    // links, so a link to a folder passes.
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
    return {};
}

}  // namespace vantrel
