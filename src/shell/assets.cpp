#include "shell/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "common/utf8.hpp"

namespace vantrel {
namespace {

constexpr size_t kWindow = 4096;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes %XX escapes in one pass, so "%2541" becomes "%41" and not "A". A "%" without two hex
// digits after it is kept as it stands. The result may be any bytes, which is why serve_asset
// passes it through the UTF-8 decoder.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return bytes;
}

// "/" followed by the path's parts joined by "/".
std::string key_of(std::string_view path) {
    // Empty and "." parts are dropped, so "a//b/./c" becomes "/a/b/c". A ".." part is kept as
    // plain text, and since keys are only compared with the table's, it does not climb to a
    // parent.
    std::string key;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") key.append("/").append(part);
        start = end + 1;
    }
    return key.empty() ? "/" : key;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Feeds the stream to the decoder in pieces of at most kWindow bytes and collects the output
// through a buffer of the same size. The inner loop drains the output of one piece before the next
// is offered.
std::optional<std::vector<uint8_t>> AssetTable::get(std::string_view key) const {
    auto record = std::find_if(records_.begin(), records_.end(), [&](const AssetRecord& r) { return r.key == key; });
    if (record == records_.end()) return std::nullopt;

    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder) return std::nullopt;
    std::vector<uint8_t> plain;
    // The compressed size is only a first guess at the space needed; the vector grows as the
    // output arrives.
    plain.reserve(record->stored.size());
    std::array<uint8_t, kWindow> out;
    std::span<const uint8_t> input = record->stored;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    while (true) {
        size_t chunk = std::min(input.size(), kWindow);
        const uint8_t* next_in = input.data();
        size_t available_in = chunk;
        do {
            uint8_t* next_out = out.data();
            size_t available_out = out.size();
            result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out,
                                                   nullptr);
            plain.insert(plain.end(), out.data(), next_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        // Moves on by what the decoder consumed, not by the whole piece. Bytes left after the end
        // of the stream therefore stay in `input`, where the final check finds them.
        input = input.subspan(chunk - available_in);
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || input.empty()) break;
    }
    BrotliDecoderDestroyInstance(decoder);
    // A stream that ends early, has trailing bytes or is corrupt counts as missing.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || !input.empty()) return std::nullopt;
    return plain;
}

std::string_view content_type_of(std::string_view key) {
    if (ends_with(key, ".html")) return "text/html";
    if (ends_with(key, ".js")) return "text/javascript";
    if (ends_with(key, ".css")) return "text/css";
    if (ends_with(key, ".png")) return "image/png";
    return "application/octet-stream";
}

std::string_view page_policy(std::string_view key) {
    if (key == "/index.html") {
        // The style sheet draws the drop-downs' arrows and the empty list's icon as
        // data: images; the uploads' pictures and videos come from the upload server.
        return "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
               "img-src 'self' data: http: https:; media-src http: https:; connect-src 'self'; "
               "base-uri 'none'; form-action 'none'";
    }
    return "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
           "connect-src 'self'; base-uri 'none'; form-action 'none'";
}

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path) {
    // Turns "/" into an empty path, which becomes "index.html" below.
    if (ends_with(request_path, "/")) request_path.remove_suffix(1);
    std::string path = decode_utf8_lossy(percent_decode(request_path));
    if (path.empty()) {
        path = "index.html";
    } else {
        // Drops the leading slash, which key_of puts back. The error message below therefore shows
        // the path without it.
        path.erase(0, 1);
    }
    // For "/src/overlay" this tries "/src/overlay", "/src/overlay.html", "/src/overlay/index.html"
    // and "/index.html" in that order. An unknown path thus gets the main page with status 200,
    // and the 500 below is reached only when the main page itself cannot be served.
    for (const std::string& key :
         {key_of(path), key_of(path + ".html"), key_of(path + "/index.html"), std::string("/index.html")}) {
        if (auto bytes = table.get(key)) {
            std::string type(content_type_of(key));
            std::string policy(type == "text/html" ? page_policy(key) : std::string_view());
            return AssetResponse{200, std::move(type), std::move(*bytes), std::move(policy)};
        }
    }
    std::string message = "asset not found: " + path;
    return AssetResponse{500, "text/plain", std::vector<uint8_t>(message.begin(), message.end()), {}};
}

}  // namespace vantrel
