#pragma once
// The upload of a finished capture: its files streamed in one multipart POST to
// "/api/upload" with a poster frame of a recording, progress steps for the
// pages, and one retry without the poster for a server that refuses it.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "shell/shell.hpp"
#include "upload/http_client.hpp"
#include "upload/records.hpp"

namespace vantrel {

struct Settings;

// Sends the main file (a screenshot's PNG, a recording's MP4 or, under the
// output format "gif", its GIF) and the optional GIF file with the saved
// server_url and api_key. Sends "upload-progress" at 50 before the request and
// at 100 once the server has accepted it. Never deletes the capture's files.
// The links yielded are http(s) URLs without control characters.
Result<UploadUrls> upload(Shell& shell, const Settings& settings, const std::filesystem::path& main_file,
                          const std::optional<std::filesystem::path>& gif_file, std::string_view output_format,
                          const HttpLimits& limits = upload_limits);

// A small JPEG of a frame near the start of the video, in the private capture
// folder, or nothing when FFmpeg cannot make one.
std::optional<std::filesystem::path> make_poster(Shell& shell, const std::filesystem::path& main_file);

}  // namespace vantrel
