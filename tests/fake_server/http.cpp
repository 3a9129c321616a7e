/*
 * Parses HTTP/1.x request heads and multipart form bodies from text already in memory, and formats
 * response heads and JSON replies. parse_head and parse_multipart share the header line parser,
 * and parse_multipart relies on header_parameter for the boundary and for each part's name.
 * Malformed input ends the parse with an error instead of a partial result. Nothing here touches a
 * connection, so the caller must gather the complete head or body first.
 */
#include "fake_server/http.hpp"

#include <algorithm>
#include <cctype>

namespace vantrel::fake_server {

namespace {

// Strips spaces and tabs only. The result is a view into the caller's text and lives no longer
// than it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Splits header lines ("Name: value") separated by CRLF.
Result<std::vector<Header>> parse_header_lines(std::string_view text) {
    std::vector<Header> headers;
    // Empty text gives no headers, and one CRLF after the last line is harmless. A blank line has
    // no colon and fails, so callers must leave out the one that ends a header block.
    while (!text.empty()) {
        auto end = text.find("\r\n");
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
        // The first colon splits the line, so "Host: localhost:8080" keeps its port in the value.
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail("malformed header line");
        std::string_view name = line.substr(0, colon);
        // Refuses "Name : value" and also continuation lines, which begin with a space or tab.
        if (name.find_first_of(" \t") != std::string_view::npos) return fail("malformed header name");
        headers.push_back({std::string(name), std::string(trim(line.substr(colon + 1)))});
    }
    return headers;
}

// The first match wins when a name is repeated. The pointer is into the vector and is lost once
// that changes.
const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& header : headers) {
        if (equals_ignoring_case(header.name, name)) return &header;
    }
    return nullptr;
}

}  // namespace

Response json_response(int status, const nlohmann::ordered_json& value) {
    // Compact output on one line. With the replace handler, invalid UTF-8 in a string becomes the
    // replacement character; the default handler would throw.
    return {status, "application/json", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
}

Response error_response(int status, std::string_view message) {
    return json_response(status, nlohmann::ordered_json{{"error", message}});
}

// Informational replies, 204 and 304 have no body in HTTP, so format_head omits Content-Length for
// them.
bool carries_body(int status) { return status >= 200 && status != 204 && status != 304; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The characters are taken as unsigned because std::tolower is undefined for negative values
    // other than EOF. Texts of different length compare unequal.
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

std::optional<std::string> Request::header(std::string_view name) const {
    if (const Header* found = find_header(headers, name)) return found->value;
    return std::nullopt;
}

// Part names must match in case too, unlike header names. The pointer is valid only while parts
// stays unchanged.
const Part* Request::part(std::string_view name) const {
    for (const auto& p : parts) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

Result<Request> parse_head(std::string_view head) {
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto first = line.find(' ');
    // Without a first space the second is npos too, so the next check covers both. In "GET /a?x=1
    // HTTP/1.1" the spaces are at 3 and 10, which makes the target the 6 characters from 4.
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // A further space inside the target fails here, because the rest then no longer starts with
    // the version.
    if (second == std::string_view::npos || line.substr(second + 1).rfind("HTTP/1.", 0) != 0) {
        return fail("malformed request line");
    }
    Request request;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    if (request.method.empty() || request.target.empty() || request.target.front() != '/') {
        return fail("malformed request line");
    }
    // Without a query, find gives npos and the path is the whole target. Percent escapes are left
    // as they are.
    request.path = request.target.substr(0, request.target.find('?'));
    auto headers = parse_header_lines(line_end == std::string_view::npos ? std::string_view{}
                                                                          : head.substr(line_end + 2));
    if (!headers) return fail(headers.error());
    request.headers = std::move(*headers);
    return request;
}

std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
    // Starting at the first semicolon skips the main value, such as form-data. Each pass begins
    // with i on a semicolon and ends on the next one or on npos, which stops the loop.
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;  // past the ';'
        std::size_t key_end = value.find_first_of("=;", i);
        std::string_view key = trim(value.substr(i, key_end == std::string_view::npos ? key_end : key_end - i));
        if (key_end == std::string_view::npos) return std::nullopt;
        i = key_end;
        if (value[i] == ';') continue;  // a parameter without a value
        ++i;                            // past the '='
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::string parsed;
        if (i < value.size() && value[i] == '"') {
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                // A backslash makes the next character literal, so an escaped quotation mark does
                // not end the value.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                parsed += value[i];
            }
            if (i == value.size()) return std::nullopt;  // no closing quotation mark
            // Searching only from the closing quotation mark keeps semicolons inside the quotes
            // from splitting the value.
            i = value.find(';', i);
        } else {
            std::size_t end = value.find(';', i);
            parsed = trim(value.substr(i, end == std::string_view::npos ? end : end - i));
            i = end;
        }
        if (equals_ignoring_case(key, name)) return parsed;
    }
    return std::nullopt;
}

Result<std::vector<Part>> parse_multipart(std::string_view content_type, std::string_view body) {
    auto kind = trim(content_type.substr(0, content_type.find(';')));
    if (!equals_ignoring_case(kind, "multipart/form-data")) return fail("not multipart/form-data");
    auto boundary = header_parameter(content_type, "boundary");
    if (!boundary || boundary->empty()) return fail("multipart body without boundary");
    const std::string delimiter = "--" + *boundary;
    // The CRLF before a delimiter belongs to the delimiter, so it is not part of the data. A file
    // that ends in its own line break keeps it.
    const std::string inner_delimiter = "\r\n" + delimiter;

    std::size_t pos;
    // The first delimiter may open the body with no CRLF before it. Otherwise the text ahead of it
    // is a preamble and is skipped.
    if (body.starts_with(delimiter)) {
        pos = delimiter.size();
    } else {
        pos = body.find(inner_delimiter);
        if (pos == std::string_view::npos) return fail("multipart body without its boundary");
        pos += inner_delimiter.size();
    }
    std::vector<Part> parts;
    // At the top of each pass pos is just behind a delimiter. A body holding only the closing
    // delimiter gives an empty list, and a body that ends early matches neither check and fails.
    for (;;) {
        if (body.substr(pos, 2) == "--") return parts;  // closing delimiter; the epilogue is ignored
        if (body.substr(pos, 2) != "\r\n") return fail("malformed multipart delimiter");
        pos += 2;
        auto headers_end = body.find("\r\n\r\n", pos);
        if (headers_end == std::string_view::npos) return fail("unterminated part headers");
        auto headers = parse_header_lines(body.substr(pos, headers_end - pos));
        if (!headers) return fail(headers.error());
        // Skips the blank line's four characters. If the next delimiter follows at once, the part
        // has empty data.
        auto data_start = headers_end + 4;
        auto data_end = body.find(inner_delimiter, data_start);
        if (data_end == std::string_view::npos) return fail("unterminated part");

        Part part;
        const Header* disposition = find_header(*headers, "Content-Disposition");
        if (disposition == nullptr) return fail("part without Content-Disposition");
        auto name = header_parameter(disposition->value, "name");
        if (!name) return fail("part without a name");
        part.name = std::move(*name);
        // Stays unset for a plain form field, whereas a missing name is an error.
        part.filename = header_parameter(disposition->value, "filename");
        if (const Header* type = find_header(*headers, "Content-Type")) part.content_type = type->value;
        part.data = body.substr(data_start, data_end - data_start);
        parts.push_back(std::move(part));
        pos = data_end + inner_delimiter.size();
    }
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: in "%4" the index i + 2 equals the size, so decoding fails. This
        // check also means std::stoi below cannot throw.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        // The loop's own increment passes the third character of the escape. A plus sign is not
        // turned into a space.
        i += 2;
    }
    return out;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        // Scripted faults may carry any code from 100 to 999, so codes outside this list need a
        // phrase too.
        default: return "Unknown";
    }
}

// The length comes from the caller, not from the response. Extra headers are written as given, so
// a Content-Type among them would appear twice if content_type is also set.
std::string format_head(const Response& response, std::uint64_t content_length) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason_phrase(response.status)) + "\r\n";
    if (!response.content_type.empty()) head += "Content-Type: " + response.content_type + "\r\n";
    if (carries_body(response.status)) head += "Content-Length: " + std::to_string(content_length) + "\r\n";
    for (const auto& header : response.headers) head += header.name + ": " + header.value + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

// Expects the extension in lower case and without its dot; anything else gets the generic binary
// type.
std::string_view content_type_for_extension(std::string_view extension) {
    if (extension == "mp4") return "video/mp4";
    if (extension == "gif") return "image/gif";
    if (extension == "png") return "image/png";
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    return "application/octet-stream";
}

}  // namespace vantrel::fake_server
