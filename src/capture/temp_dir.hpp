#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace vantrel {

// The folder that holds the capture files: "vantrel-{uid}" inside the system
// temporary folder, created with mode 0700. When that name is taken by a symbolic
// link, by something other than a folder, or by a folder that is not this user's
// alone, the files go to a folder that no other user can take first: "vantrel" in
// $XDG_RUNTIME_DIR, else a new "vantrel-{uid}-XXXXXX" of the temporary folder
// (kept for the run). Either way no other user can plant or read capture files.
// Fails only when no such folder can be made.
Result<std::filesystem::path> capture_temp_dir();

}  // namespace vantrel
