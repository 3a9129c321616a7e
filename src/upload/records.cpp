/*
 * Turns the server's JSON replies into typed records and writes records back out as JSON or
 * diagnostic text. Each reply type has a constant table that ties member names to struct fields,
 * and the public readers pass their table to one shared template that does the reading and the
 * error text. The writers do not use the tables, so a new field has to be added in both places.
 */
#include "upload/records.hpp"

#include "common/json_reader.hpp"

namespace vantrel {

namespace {

const JsonRecord<AuthResponse> auth_record{
    "AuthResponse",
    {json_text("api_key", &AuthResponse::api_key), json_text("email", &AuthResponse::email)}};

const JsonRecord<UploadResponse> upload_record{
    "UploadResponse",
    {json_text("mp4", &UploadResponse::mp4), json_optional_text("gif", &UploadResponse::gif),
     json_u64("used", &UploadResponse::used), json_u64("limit", &UploadResponse::limit)}};

const JsonRecord<UploadEntry> entry_record{
    "UploadEntry",
    {json_text("id", &UploadEntry::id), json_text("url", &UploadEntry::url),
     json_text("page_url", &UploadEntry::page_url), json_text("file_type", &UploadEntry::file_type),
     json_u64("size", &UploadEntry::size), json_u64("created_at", &UploadEntry::created_at),
     // The one member whose element the array form may leave off.
     json_optional_text("thumb_url", &UploadEntry::thumb_url, JsonPresence::Defaulted)}};

// Uses entry_record while being initialised. Objects in one file are initialised from top to
// bottom, so entry_record must stay above this one.
const JsonRecord<ListResponse> list_record{
    "ListResponse",
    {json_list("uploads", &ListResponse::uploads, entry_record), json_u64("used", &ListResponse::used),
     json_u64("limit", &ListResponse::limit)}};

const JsonRecord<DeleteResponse> delete_record{
    "DeleteResponse",
    {json_bool("success", &DeleteResponse::success), json_u64("used", &DeleteResponse::used),
     json_u64("limit", &DeleteResponse::limit)}};

const JsonRecord<QuotaResponse> quota_record{
    "QuotaResponse", {json_u64("used", &QuotaResponse::used), json_u64("limit", &QuotaResponse::limit)}};

// Turns the reader's fault into the plain error text of a Result and moves the record out on
// success.
template <class R>
Result<R> read(std::string_view json, const JsonRecord<R>& record) {
    auto read = read_json_record(json, record);
    if (!read) return fail(read.fault().to_string());
    return std::move(read.value());
}

std::string dump(const nlohmann::ordered_json& value) {
    // Writes compact JSON. With the replace handler, bytes that are not valid UTF-8 become U+FFFD;
    // the default handler would throw instead.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Result<AuthResponse> read_auth_response(std::string_view json) { return read(json, auth_record); }
Result<UploadResponse> read_upload_response(std::string_view json) { return read(json, upload_record); }
Result<ListResponse> read_list_response(std::string_view json) { return read(json, list_record); }
Result<DeleteResponse> read_delete_response(std::string_view json) { return read(json, delete_record); }
Result<QuotaResponse> read_quota_response(std::string_view json) { return read(json, quota_record); }

std::string write_auth_response(const AuthResponse& auth) {
    // The ordered type writes the members in the order they are assigned here, so moving these
    // lines changes the output.
    nlohmann::ordered_json object;
    object["api_key"] = auth.api_key;
    object["email"] = auth.email;
    return dump(object);
}

std::string write_quota(std::uint64_t used, std::uint64_t limit) {
    nlohmann::ordered_json object;
    object["used"] = used;
    object["limit"] = limit;
    return dump(object);
}

nlohmann::json upload_entry_json(const UploadEntry& entry) {
    // Each inner pair of a name and a value makes this list an object rather than an array. Plain
    // nlohmann::json sorts its members by name, so the order here does not show in the output.
    return {{"id", entry.id},
            {"url", entry.url},
            {"page_url", entry.page_url},
            {"file_type", entry.file_type},
            {"size", entry.size},
            {"created_at", entry.created_at},
            {"thumb_url", entry.thumb_url ? nlohmann::json(*entry.thumb_url) : nlohmann::json(nullptr)}};
}

std::string debug_form(const UploadUrls& urls) {
    // An absent link prints as None without quotes, which keeps it apart from a link whose text is
    // "None".
    std::string gif = urls.gif_url ? "Some(" + quote_for_diagnostics(*urls.gif_url) + ")" : "None";
    return "UploadUrls { mp4_url: " + quote_for_diagnostics(urls.mp4_url) + ", gif_url: " + gif +
           ", used: " + std::to_string(urls.used) + ", limit: " + std::to_string(urls.limit) + " }";
}

}  // namespace vantrel
