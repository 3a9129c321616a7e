#pragma once
// One HTTP exchange with the upload server over libcurl. A call makes its own
// HttpClient (one easy handle, no shared connections or cookies) and drops it
// at its end; TLS verification is always on.
//
// Redirects are followed by hand, at most ten in a row, so that the API key and
// the request body never leave the configured origin: a redirect to another
// scheme, host or port is refused while the request carries either. A 307 or
// 308 sends the body again from its start; 301, 302 and 303 turn into a GET.
//
// Every exchange is bounded in time (HttpLimits), so that a server that stops,
// or drips its bytes, cannot hold a call for ever.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace vantrel {

// Why an exchange failed, as the one-line description that fills the calls'
// failure texts ("Failed to check quota: {}", "Parse error: {}", ...).
struct HttpFailure {
    enum class Kind { builder, send, redirect, body, too_large, decode };
    Kind kind;
    std::string url;  // the address the failure concerns; empty when none is attached

    // "error sending request for url (http://...)", "builder error", ...
    std::string describe() const;
};

// A reply whose head arrived. The body is what could be read of it.
struct HttpReply {
    long status = 0;
    std::string content_type;  // the Content-Type header's value, "" when there is none
    std::string body;
    // Why the body could not be read whole (a body or too_large failure); none when it was.
    std::optional<HttpFailure::Kind> body_failure;

    bool success() const { return status >= 200 && status <= 299; }
    // The whole body as bytes, or the body failure.
    std::expected<std::string_view, HttpFailure> bytes() const;
    // The body decoded by its charset; the empty text when it could not be read.
    std::string text() const;
};

// One part of a multipart/form-data body: a file streamed from disk while the
// request is sent, or bytes held in memory.
struct FormPart {
    std::string field;
    std::string file_name;
    std::string content_type;
    std::variant<std::filesystem::path, std::string> content;
};

// The body is made from these parts afresh for every request that carries it.
using HttpForm = std::vector<FormPart>;

struct JsonBody {
    std::string text;  // sent as application/json
};

struct HttpRequest {
    std::string method;                  // "GET", "POST" or "DELETE"
    std::string url;                     // the request address
    std::optional<std::string> api_key;  // sent as "X-API-Key", byte for byte
    std::variant<std::monostate, JsonBody, HttpForm> body;
};

// Time limits of one exchange, its redirects included.
struct HttpLimits {
    // To reach the server, through a proxy and TLS included.
    std::chrono::milliseconds connect;
    // Without a byte moving either way, except while the answer is awaited.
    std::chrono::milliseconds stall;
    // Once a request body has gone out whole, the server may take this long to
    // begin its answer: it may be storing a large upload meanwhile.
    std::chrono::milliseconds answer_wait;
    // For the whole exchange, plus its answer waits and the time that the body
    // bytes sent take at `min_send_rate`: a large upload on a slow link gets the
    // time it needs, a server that reads a few bytes a second does not.
    std::chrono::milliseconds total;
    std::uint64_t min_send_rate;  // bytes per second
};

// The account, list, quota and deletion calls.
inline constexpr HttpLimits call_limits{.connect = std::chrono::seconds(15),
                                        .stall = std::chrono::seconds(60),
                                        .answer_wait = std::chrono::seconds(60),
                                        .total = std::chrono::minutes(3),
                                        .min_send_rate = 16 * 1024};
// The upload of a capture.
inline constexpr HttpLimits upload_limits{.connect = std::chrono::seconds(15),
                                          .stall = std::chrono::seconds(60),
                                          .answer_wait = std::chrono::minutes(5),
                                          .total = std::chrono::minutes(3),
                                          .min_send_rate = 16 * 1024};

class HttpClient {
public:
    // Fails only when libcurl cannot make a handle at all.
    static Result<HttpClient> create(const HttpLimits& limits);

    HttpClient(HttpClient&&) noexcept = default;
    HttpClient& operator=(HttpClient&&) noexcept = default;

    // Sends the request and waits for the whole reply. A failure before a reply
    // head arrived is a builder, send or redirect failure.
    std::expected<HttpReply, HttpFailure> send(const HttpRequest& request);

private:
    struct EasyDeleter {
        void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
    };
    HttpClient(CURL* easy, const HttpLimits& limits) : easy_(easy), limits_(limits) {}

    std::unique_ptr<CURL, EasyDeleter> easy_;
    HttpLimits limits_;
};

// Whether the text can be sent as a header's value: no control character but tab.
bool valid_header_value(std::string_view value);

// The base address without its trailing "/" characters, followed by the path.
std::string request_address(std::string_view base, std::string_view path);

// Percent-encodes every byte but the unreserved characters of RFC 3986, so that
// the text stays one path segment.
std::string encode_path_segment(std::string_view text);

// Limits every server text put into an error message to 1000 characters.
std::string cap_server_text(std::string text);

// Whether a link from the server is an absolute http or https URL without
// control characters, safe to put on the clipboard.
bool is_web_link(std::string_view text);

}  // namespace vantrel
