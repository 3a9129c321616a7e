/*
 * Turns a plain description of a request into one blocking libcurl transfer and gathers the answer
 * in strings. perform() builds the header list and the multipart form from a Call, runs the
 * transfer, and lets the collect callbacks fill a Reply as bytes arrive. Failures are returned,
 * not thrown: read the CURLcode first, because status and body can be partly filled after a
 * timeout or a cut transfer. No handle, list or form outlives the call.
 */
#pragma once
// One libcurl exchange as the fake server's tests make it: a fresh handle, redirects
// followed (at most ten), a time limit, and what came back.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::fake_server {

struct FilePart {
    std::string name;
    std::string filename;
    std::string type;
    std::string data;
    bool unknown_size = false;  // streamed from a callback, so libcurl sends the body chunked
};

// Tests fill this with designated initializers, which must follow the order of declaration here.
struct Call {
    std::string method = "GET";
    std::string url{};
    std::string api_key{};
    // Unset sends no body, while an empty string sends an empty one. The text is not checked to be
    // JSON, so plain fault specs pass through it too.
    std::optional<std::string> json_body{};
    std::vector<FilePart> parts{};
    long timeout_ms = 10000;
    std::vector<std::string> extra_headers{};
};

// status stays 0 if no response head arrived, which tells a stall before the head from one after
// it.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string content_type;
    std::string effective_url;
    std::string head;  // the header lines of the last response, as received

    // The value of the last response's first header of that name (compared without case).
    std::optional<std::string> header(std::string_view name) const {
        size_t start = 0;
        for (size_t end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2) {
            std::string_view line(head.data() + start, end - start);
            auto colon = line.find(':');
            // A name matches only if the colon sits right after it: "Content-Range" needs the
            // colon at index 13. This also keeps the comparison below inside the line, and the
            // status line drops out for want of a colon.
            if (colon == std::string_view::npos || colon != name.size()) continue;
            if (!std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                continue;
            }
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        return std::nullopt;
    }
};

// A view of the bytes still to send. It owns nothing, so the FilePart must outlive the transfer.
struct Cursor {
    std::string_view data;
};

// Returning 0 ends the part: 10 bytes read through a 4-byte buffer give 4, 4, 2 and then 0.
inline size_t read_part(char* buffer, size_t size, size_t items, void* arg) {
    auto* cursor = static_cast<Cursor*>(arg);
    size_t n = std::min(size * items, cursor->data.size());
    std::memcpy(buffer, cursor->data.data(), n);
    cursor->data.remove_prefix(n);
    return n;
}

// libcurl aborts the transfer with a write error if the count returned differs from the count
// offered.
inline size_t collect(char* data, size_t size, size_t items, void* out) {
    static_cast<std::string*>(out)->append(data, size * items);
    return size * items;
}

// Keeps only the header lines of the last response (a redirect or 100 Continue comes first).
inline size_t collect_head(char* data, size_t size, size_t items, void* out) {
    auto* head = static_cast<std::string*>(out);
    std::string_view line(data, size * items);
    if (line.starts_with("HTTP/")) head->clear();
    head->append(line);
    return size * items;
}

inline Reply perform(const Call& call) {
    CURL* curl = curl_easy_init();
    Reply reply;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    // libcurl keeps the address of each cursor. Held by pointer, a cursor stays put when the
    // vector grows.
    std::vector<std::unique_ptr<Cursor>> cursors;
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
    // Timeouts must work without signals, since a test may run this on a second thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_head);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.head);
    if (!call.api_key.empty()) headers = curl_slist_append(headers, ("X-API-Key: " + call.api_key).c_str());
    for (const auto& h : call.extra_headers) headers = curl_slist_append(headers, h.c_str());
    if (call.json_body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        // libcurl keeps this pointer without copying and measures it as a C string, so the text
        // ends at its first NUL.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.json_body->c_str());
    }
    if (!call.parts.empty()) {
        mime = curl_mime_init(curl);
        for (const auto& p : call.parts) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, p.name.c_str());
            curl_mime_filename(part, p.filename.c_str());
            curl_mime_type(part, p.type.c_str());
            if (p.unknown_size) {
                cursors.push_back(std::make_unique<Cursor>(Cursor{p.data}));
                curl_mime_data_cb(part, -1, read_part, nullptr, nullptr, cursors.back().get());
            } else {
                // Copied by libcurl with an explicit size, so NUL bytes in the data survive.
                curl_mime_data(part, p.data.data(), p.data.size());
            }
        }
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The strings returned here belong to the handle and may be null, so they are checked and
    // copied before the cleanup.
    const char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) reply.content_type = type;
    const char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        reply.effective_url = effective;
    }
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

}  // namespace vantrel::fake_server
