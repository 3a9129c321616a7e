/*
 * Finds an FFmpeg executable by trying the PATH first and then the "binaries" folders, and returns
 * the first candidate that passes is_executable_file. A candidate that fails the ownership,
 * permission or file type checks is passed over and the search goes on. Nothing is cached, so a
 * later call sees changes to the environment and the disk.
 */
#include "capture/ffmpeg_locate.hpp"

#include <sys/stat.h>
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
        // Empty parts are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty
        // part. For the last part the count is oversized and substr cuts it to what is left.
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Owned by the user or by root, and writable by no one else.
bool only_owner_writes(const struct stat& info) {
    // Mode 0755 passes, while 0775 fails on the group's write bit.
    return (info.st_uid == ::geteuid() || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool is_safe_folder(const std::filesystem::path& folder) {
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && only_owner_writes(info);
}

// A link is followed: the file it leads to and that file's folder are checked
// as well as the folder the link lies in.
bool is_executable_file(const std::filesystem::path& path, bool need_exec_bit) {
    std::error_code error;
    // canonical fails when the path does not exist, so a missing candidate ends here as a plain
    // false.
    std::filesystem::path target = std::filesystem::canonical(path, error);
    struct stat info {};
    if (error || ::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !only_owner_writes(info))
        return false;
    if (!is_safe_folder(target.parent_path())) return false;
    // A bare "ffmpeg", from an empty PATH entry, has no parent path until it is made absolute; its
    // folder is then the working folder.
    std::filesystem::path folder = std::filesystem::absolute(path, error).parent_path();
    if (error || !is_safe_folder(folder)) return false;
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
        // ".EXE;.CMD" gives "ffmpeg.EXE" and "ffmpeg.CMD". With PATHEXT unset no names arise, and
        // the PATH search finds nothing.
        for (const std::string& ext : split(pathext ? pathext : "", ';')) {
            if (!ext.empty()) names.push_back("ffmpeg" + ext);
        }
    } else {
        names.push_back("ffmpeg");
    }
    // Folders form the outer loop, so an earlier folder wins whatever the order of the extensions.
    for (const std::string& folder : split(path, windows ? ';' : ':')) {
        for (const std::string& name : names) {
            std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (is_executable_file(candidate, !windows)) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> find_ffmpeg(Shell& shell) {
#ifdef VANTREL_BUILD_SOURCE_DIR
    return find_ffmpeg(shell, native_profile(), std::filesystem::path(VANTREL_BUILD_SOURCE_DIR));
#else
    return find_ffmpeg(shell, native_profile(), std::nullopt);
#endif
}

Result<std::filesystem::path> find_ffmpeg(Shell& shell, const CaptureProfile& profile,
                                          const std::optional<std::filesystem::path>& build_dir) {
    // The resource folder is asked for only after the PATH has failed, so an error there cannot
    // hide an installed FFmpeg; it does end the search before build_dir is tried.
    if (auto found = search_path(profile)) return *found;
    auto resource_dir = shell.resource_dir();
    if (!resource_dir) return fail("resource dir error: " + resource_dir.error());
    std::vector<std::filesystem::path> folders = {*resource_dir};
    if (build_dir) folders.push_back(*build_dir);
    bool windows = profile.kind == CaptureProfile::Kind::Windows;
    for (const std::filesystem::path& folder : folders) {
        std::filesystem::path candidate = folder / "binaries" / ffmpeg_file_name(profile);
        if (is_executable_file(candidate, !windows)) return candidate;
    }
    return fail("FFmpeg not found. Install ffmpeg or place it in the binaries directory.");
}

}  // namespace vantrel
