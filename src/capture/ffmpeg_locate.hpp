#pragma once

#include <filesystem>

#include "capture/ffmpeg_args.hpp"
#include "common/result.hpp"
#include "shell/shell.hpp"

namespace vantrel {

// Locates the FFmpeg executable afresh: the PATH, then "binaries" in the program's
// resource folder, then "binaries" in the source folder it was built from.
Result<std::filesystem::path> find_ffmpeg(Shell& shell);

// The same search for `profile` (its executable name and PATH conventions), with
// `build_dir` as the last folder tried.
Result<std::filesystem::path> find_ffmpeg(Shell& shell, const CaptureProfile& profile,
                                          const std::filesystem::path& build_dir);

}  // namespace vantrel
