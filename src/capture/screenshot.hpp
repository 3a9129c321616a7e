#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace vantrel {

// Grabs one frame of the rectangle (physical desktop pixels, passed to FFmpeg as
// they are) into "vantrel-shot-{uuid}.png" in the capture folder and returns its
// path. Blocks until FFmpeg has ended; never deletes what FFmpeg wrote.
Result<std::filesystem::path> capture_region_png(Shell& shell, int32_t x, int32_t y, int32_t width, int32_t height);

}  // namespace vantrel
