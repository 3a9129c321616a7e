#pragma once
// The progress window's feed: "upload-progress" steps and the "upload-complete"
// announcement, both sent to every page. Failed sends are ignored.

#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace vantrel {

struct UploadProgress {
    std::string phase;
    double percent = 0.0;
};

// {"phase": ..., "percent": ...} in that order; a percent that is not finite is null.
std::string upload_progress_json(const UploadProgress& progress);

void send_progress(Shell& shell, std::string_view phase, double percent);
void send_upload_complete(Shell& shell);

}  // namespace vantrel
