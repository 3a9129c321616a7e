#include "capture/ffmpeg_locate.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace vantrel {
namespace {

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool is_executable_file(const std::filesystem::path& path, bool need_exec_bit) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    return !need_exec_bit || ::access(path.c_str(), X_OK) == 0;
}

// The first "ffmpeg" on the PATH. Windows tries each PATHEXT extension in each
// folder; a relative folder is taken against the working folder.
std::optional<std::filesystem::path> search_path(const CaptureProfile& profile) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    bool windows = profile.kind == CaptureProfile::Kind::Windows;
    std::vector<std::string> names;
    if (windows) {
        const char* pathext = std::getenv("PATHEXT");
        for (const std::string& ext : split(pathext ? pathext : "", ';')) {
            if (!ext.empty()) names.push_back("ffmpeg" + ext);
        }
    } else {
        names.push_back("ffmpeg");
    }
    for (const std::string& folder : split(path, windows ? ';' : ':')) {
        for (const std::string& name : names) {
            std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (is_executable_file(candidate, !windows)) return candidate;
        }
    }
    return std::nullopt;
}

// Any kind of entry counts; a failed query counts as none.
bool has_entry(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

Result<std::filesystem::path> find_ffmpeg(Shell& shell) {
    return find_ffmpeg(shell, native_profile(), VANTREL_BUILD_SOURCE_DIR);
}

Result<std::filesystem::path> find_ffmpeg(Shell& shell, const CaptureProfile& profile,
                                          const std::filesystem::path& build_dir) {
    if (auto found = search_path(profile)) return *found;
    auto resource_dir = shell.resource_dir();
    if (!resource_dir) return fail("resource dir error: " + resource_dir.error());
    for (const std::filesystem::path& folder : {*resource_dir, build_dir}) {
        std::filesystem::path candidate = folder / "binaries" / ffmpeg_file_name(profile);
        if (has_entry(candidate)) return candidate;
    }
    return fail("FFmpeg not found. Install ffmpeg or place it in the binaries directory.");
}

}  // namespace vantrel
