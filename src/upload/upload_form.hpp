#pragma once
// The multipart form of a capture upload and the request that carries it.
// Capture files stream from disk while the request is sent; only the small
// poster frame is held in memory.

#include <filesystem>
#include <optional>
#include <string_view>

#include "upload/http_client.hpp"

namespace vantrel {

// What goes into the form, as files to stream. Each part's file name is the last
// component of its file: under the output format "gif" the "gif" part streams
// the main file and so carries its name.
struct UploadFiles {
    std::optional<std::filesystem::path> mp4;  // the "mp4" part: a recording's MP4 or a screenshot
    std::optional<std::filesystem::path> gif;  // the "gif" part
};

// The parts "mp4" (video/mp4), "gif" (image/gif) and "thumb" ("poster.jpg",
// image/jpeg), in that order, each only when given.
HttpForm build_upload_form(const UploadFiles& files, std::optional<std::string_view> poster);

// POST of the form to the address with "X-API-Key" set to the key.
std::expected<HttpReply, HttpFailure> send_upload_request(HttpClient& client, const std::string& address,
                                                          const std::string& api_key, HttpForm form);

}  // namespace vantrel
