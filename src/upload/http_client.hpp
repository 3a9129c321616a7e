#pragma once
// One HTTP exchange with the upload server over libcurl. A call makes its own
// HttpClient (one easy handle, no shared connections or cookies) and drops it
// at its end; TLS verification is always on.
//
// Redirects are followed by hand, at most ten in a row, so that the API key and
// the request body never leave the configured origin: a redirect to another
// scheme, host or port is refused while the request carries either.

#include <curl/curl.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace vantrel {

// Why an exchange failed, as the one-line description that fills the calls'
// failure texts ("Failed to check quota: {}", "Parse error: {}", ...).
struct HttpFailure {
    enum class Kind { builder, send, redirect, body, decode };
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
    bool body_complete = false;  // false when the body could not be read whole

    bool success() const { return status >= 200 && status <= 299; }
    // The whole body as bytes, or the body failure.
    std::expected<std::string_view, HttpFailure> bytes() const;
    // The body decoded by its charset; the empty text when it could not be read.
    std::string text() const;
};

// A multipart/form-data body; made by HttpClient::new_form and used up by one send.
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using HttpForm = std::unique_ptr<curl_mime, MimeDeleter>;

struct JsonBody {
    std::string text;  // sent as application/json
};

struct HttpRequest {
    std::string method;                  // "GET", "POST" or "DELETE"
    std::string url;                     // the request address
    std::optional<std::string> api_key;  // sent as "X-API-Key", byte for byte
    std::variant<std::monostate, JsonBody, curl_mime*> body;
};

class HttpClient {
public:
    // Fails only when libcurl cannot make a handle at all.
    static Result<HttpClient> create();

    HttpClient(HttpClient&&) noexcept = default;
    HttpClient& operator=(HttpClient&&) noexcept = default;

    // An empty form bound to this client.
    Result<HttpForm> new_form();

    // Sends the request and waits for the whole reply. A failure before a reply
    // head arrived is a builder, send or redirect failure.
    std::expected<HttpReply, HttpFailure> send(const HttpRequest& request);

private:
    struct EasyDeleter {
        void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
    };
    explicit HttpClient(CURL* easy) : easy_(easy) {}

    std::unique_ptr<CURL, EasyDeleter> easy_;
};

// The base address without its trailing "/" characters, followed by the path.
std::string request_address(std::string_view base, std::string_view path);

// Percent-encodes every byte but the unreserved characters of RFC 3986, so that
// the text stays one path segment.
std::string encode_path_segment(std::string_view text);

// Limits every server text put into an error message to 1000 characters.
std::string cap_server_text(std::string text);

}  // namespace vantrel
