#pragma once
// The application context: the constant description that the shell is built from.

#include "common/result.hpp"
#include "shell/context.hpp"

namespace vantrel {

// Builds the whole context around the embedded pages. Reads no file, environment
// variable or setting; fails only if the fixed version text does not parse.
Result<AppContext> app_context(AssetTable assets);

// The pages of web/, embedded at build time (generated).
AssetTable embedded_assets();

// Which shell and service commands each window may call.
GrantTable grant_table();

// The 16 x 16 icon that every window gets: a dark rounded square with a blue
// ring and a white dot (a record button).
RgbaImage default_window_icon();


}  // namespace vantrel
