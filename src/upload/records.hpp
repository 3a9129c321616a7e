#pragma once
// The upload server's replies, read strictly, and the answers made of them for
// the main page. A reader's error is the fault's message followed by its
// position ("missing field `api_key` at line 1 column 13").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace vantrel {

struct AuthResponse {
    std::string api_key;
    std::string email;
};

struct UploadResponse {
    std::string mp4;
    std::optional<std::string> gif;
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
};

struct UploadEntry {
    std::string id;
    std::string url;
    std::string page_url;
    std::string file_type;
    std::uint64_t size = 0;
    std::uint64_t created_at = 0;
    std::optional<std::string> thumb_url;
};

struct ListResponse {
    std::vector<UploadEntry> uploads;
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
};

struct DeleteResponse {
    bool success = false;
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
};

struct QuotaResponse {
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
};

// What an upload yields to the capture workflow.
struct UploadUrls {
    std::string mp4_url;
    std::optional<std::string> gif_url;
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
};

Result<AuthResponse> read_auth_response(std::string_view json);
Result<UploadResponse> read_upload_response(std::string_view json);
Result<ListResponse> read_list_response(std::string_view json);
Result<DeleteResponse> read_delete_response(std::string_view json);
Result<QuotaResponse> read_quota_response(std::string_view json);

// {"api_key":...,"email":...}
std::string write_auth_response(const AuthResponse& auth);
// {"used":5,"limit":10}
std::string write_quota(std::uint64_t used, std::uint64_t limit);
// The entry as a generic object: all seven members, a missing thumb_url as null.
nlohmann::json upload_entry_json(const UploadEntry& entry);

// UploadUrls { mp4_url: "A", gif_url: Some("B"), used: 7, limit: 9 }
std::string debug_form(const UploadUrls& urls);

}  // namespace vantrel
