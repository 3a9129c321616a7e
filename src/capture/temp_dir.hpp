#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace vantrel {

// The folder that holds the capture files: "vantrel-{uid}" inside the system
// temporary folder, created with mode 0700. Fails when that name is taken by a
// symbolic link, by something other than a folder, or by a folder that is not
// this user's alone, so that no other user can plant or read capture files.
Result<std::filesystem::path> capture_temp_dir();

}  // namespace vantrel
