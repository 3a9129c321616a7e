#pragma once

#include <filesystem>
#include <optional>

#include "capture/ffmpeg_args.hpp"
#include "common/result.hpp"
#include "shell/shell.hpp"

namespace vantrel {

// Locates the FFmpeg executable afresh: the PATH, then "binaries" in the program's
// resource folder, and in test builds "binaries" in the source folder last.
// Only a regular, executable file that no one but its owner (the user or root)
// can write, in a folder that no one else can write either, counts: anything
// else there could be replaced by another user.
Result<std::filesystem::path> find_ffmpeg(Shell& shell);

// The same search for `profile` (its executable name and PATH conventions), with
// `build_dir`, when given, as the last folder tried.
Result<std::filesystem::path> find_ffmpeg(Shell& shell, const CaptureProfile& profile,
                                          const std::optional<std::filesystem::path>& build_dir);

}  // namespace vantrel
