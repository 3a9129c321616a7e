#include "upload/upload_form.hpp"

#include "common/utf8.hpp"

namespace vantrel {

namespace {

// Adds one part. The file name is given apart from the content so that a
// streamed file can carry another name.
bool add_file_part(curl_mime* form, const char* field, const std::string& file_name, const char* content_type,
                   const std::filesystem::path* file, std::optional<std::string_view> bytes) {
    curl_mimepart* part = curl_mime_addpart(form);
    if (!part || curl_mime_name(part, field) != CURLE_OK) return false;
    // A file that cannot be read yet only fails once it is sent.
    if (file) {
        CURLcode code = curl_mime_filedata(part, file->c_str());
        if (code != CURLE_OK && code != CURLE_READ_ERROR) return false;
    } else if (curl_mime_data(part, bytes->data(), bytes->size()) != CURLE_OK) {
        return false;
    }
    return curl_mime_filename(part, file_name.c_str()) == CURLE_OK && curl_mime_type(part, content_type) == CURLE_OK;
}

std::string file_name_of(const std::filesystem::path& path) {
    return decode_utf8_lossy(path.filename().native());
}

}  // namespace

Result<HttpForm> build_upload_form(HttpClient& client, const UploadFiles& files,
                                   std::optional<std::string_view> poster) {
    auto form = client.new_form();
    if (!form) return fail("MIME error: " + form.error());
    bool built = true;
    if (files.mp4) {
        built = add_file_part(form->get(), "mp4", file_name_of(*files.mp4), "video/mp4", &*files.mp4, {});
    }
    if (built && files.gif) {
        built = add_file_part(form->get(), "gif", file_name_of(*files.gif), "image/gif", &*files.gif, {});
    }
    if (built && poster) built = add_file_part(form->get(), "thumb", "poster.jpg", "image/jpeg", nullptr, poster);
    if (!built) return fail("MIME error: " + HttpFailure{HttpFailure::Kind::builder, {}}.describe());
    return form;
}

std::expected<HttpReply, HttpFailure> send_upload_request(HttpClient& client, const std::string& address,
                                                          const std::string& api_key, HttpForm form) {
    return client.send({"POST", address, api_key, form.get()});
}

}  // namespace vantrel
