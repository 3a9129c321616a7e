/*
 * Builds the form parts of a capture upload and posts them through the caller's client. A capture
 * file enters the form as a path, the poster as its bytes.
 */
#include "upload/upload_form.hpp"

#include <utility>

#include "common/utf8.hpp"

namespace vantrel {

namespace {

std::string file_name_of(const std::filesystem::path& path) {
    return decode_utf8_lossy(path.filename().native());
}

}  // namespace

HttpForm build_upload_form(const UploadFiles& files, std::optional<std::string_view> poster) {
    HttpForm form;
    if (files.mp4) form.push_back({"mp4", file_name_of(*files.mp4), "video/mp4", *files.mp4});
    if (files.gif) form.push_back({"gif", file_name_of(*files.gif), "image/gif", *files.gif});
    // Copied into the form, which then no longer depends on the caller's buffer.
    if (poster) form.push_back({"thumb", "poster.jpg", "image/jpeg", std::string(*poster)});
    return form;
}

std::expected<HttpReply, HttpFailure> send_upload_request(HttpClient& client, const std::string& address,
                                                          const std::string& api_key, HttpForm form) {
    // The form moves into the request, so a retry needs a newly built one.
    return client.send({"POST", address, api_key, std::move(form)});
}

}  // namespace vantrel
