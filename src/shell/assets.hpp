#pragma once
// The pages embedded in the program: each file one Brotli stream under its key
// ("/index.html", "/assets/main.js"), decompressed afresh for every request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

struct AssetRecord {
    std::string_view key;
    std::span<const uint8_t> stored;  // one complete Brotli stream
};

class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(std::span<const AssetRecord> records) : records_(records) {}

    // The plain bytes of the record, or none when there is no record under the key
    // or its bytes do not decompress.
    std::optional<std::vector<uint8_t>> get(std::string_view key) const;
    std::span<const AssetRecord> records() const { return records_; }

private:
    std::span<const AssetRecord> records_;
};

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<uint8_t> body;
    std::string content_security_policy;  // for pages; empty for their files
};

// The content security policy of a page: its scripts and styles come from its own
// origin (styles may be inline), and it connects nowhere else, so that an injected
// script cannot send what the page holds (the settings carry the API key) to
// another server. The main page ("/index.html") also loads its web font and shows
// the uploads' pictures and videos from any http(s) server.
std::string_view page_policy(std::string_view key);

// Answers a page request for a path of the private origin ("/src/overlay.html"),
// falling back to "<path>.html", "<path>/index.html" and "/index.html".
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path);

// The content type of a file kind, by the key's extension.
std::string_view content_type_of(std::string_view key);

}  // namespace vantrel
