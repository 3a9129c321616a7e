/*
 * Builds the JSON payload of the upload progress event and emits it, along with the completion
 * event, through the shell.
 */
#include "upload/progress.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace vantrel {

std::string upload_progress_json(const UploadProgress& progress) {
    // The ordered type keeps insertion order; plain nlohmann::json would sort "percent" before
    // "phase".
    nlohmann::ordered_json payload;
    payload["phase"] = progress.phase;
    payload["percent"] = std::isfinite(progress.percent) ? nlohmann::ordered_json(progress.percent) : nullptr;
    return payload.dump();
}

void send_progress(Shell& shell, std::string_view phase, double percent) {
    (void)shell.emit("upload-progress", upload_progress_json({std::string(phase), percent}));
}

void send_upload_complete(Shell& shell) { (void)shell.emit("upload-complete", "null"); }

}  // namespace vantrel
