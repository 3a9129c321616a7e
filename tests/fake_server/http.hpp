#pragma once
// HTTP/1.1 message pieces of the fake upload server: the request as received,
// its multipart parts, and the pure parsing and formatting helpers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace vantrel::fake_server {

struct Header {
    std::string name;
    std::string value;
};

// One part of a multipart/form-data body, its bytes exactly as sent.
struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
    std::string data;
};

struct Request {
    std::string method;
    std::string target;  // path with query, exactly as on the request line
    std::string path;    // target without its query, still percent-encoded
    std::vector<Header> headers;
    std::string body;          // chunked framing already removed
    std::vector<Part> parts;   // filled when the body is multipart/form-data

    // The first header of that name, compared without case.
    std::optional<std::string> header(std::string_view name) const;
    const Part* part(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";  // empty: no Content-Type header
    std::string body;
    std::vector<Header> headers;
};

// A reply whose body is `value` as compact JSON (invalid UTF-8 replaced, never thrown).
Response json_response(int status, const nlohmann::ordered_json& value);
Response error_response(int status, std::string_view message);  // {"error": message}

// 1xx, 204 and 304 replies have no body and no Content-Length.
bool carries_body(int status);

bool equals_ignoring_case(std::string_view a, std::string_view b);

// The request line and header lines, without the blank line that ends them.
Result<Request> parse_head(std::string_view head);

// Parts of a multipart/form-data body; fails on a body that the boundary does not frame.
Result<std::vector<Part>> parse_multipart(std::string_view content_type, std::string_view body);

// Value of one parameter (`name=value` or `name="value"`) of a header value such as
// Content-Type or Content-Disposition.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name);

std::optional<std::string> percent_decode(std::string_view text);

std::string_view reason_phrase(int status);

// The reply head: status line, Content-Type, Content-Length (none for statuses that carry
// no body) and the extra headers; the connection is closed after every reply.
std::string format_head(const Response& response, std::uint64_t content_length);

std::string_view content_type_for_extension(std::string_view extension);

}  // namespace vantrel::fake_server
