/*
 * Turns body bytes of various charsets into UTF-8 text, and a status number into text with its
 * reason phrase. A byte order mark decides the encoding first, then the charset named by the
 * content type, and UTF-8 is the fallback. UTF-16 and Windows-1252 are decoded by hand, while a
 * fixed table of further charsets goes through iconv. Malformed input is not reported as an error:
 * the UTF-16 and iconv decoders put a replacement character in its place and keep the rest.
 */
#include "upload/body_text.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "common/utf8.hpp"

namespace vantrel {

namespace {

// Already encoded as UTF-8, so the decoders append it to their output directly.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Only spaces and tabs are trimmed, and only at the ends; text made of nothing else becomes empty.
// Lower case lets names and charset labels be compared exactly later on.
std::string lower_trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::string out(text);
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char of 0x80 or above can have.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The charset parameter of a Content-Type value, lower case; "" when there is none.
std::string charset_of(std::string_view content_type) {
    auto semicolon = content_type.find(';');
    while (semicolon != std::string_view::npos) {
        std::string_view parameter = content_type.substr(semicolon + 1);
        semicolon = parameter.find(';');
        parameter = parameter.substr(0, semicolon);
        auto equals = parameter.find('=');
        if (equals == std::string_view::npos || lower_trimmed(parameter.substr(0, equals)) != "charset") continue;
        std::string value = lower_trimmed(parameter.substr(equals + 1));
        // Removes one pair of quotes, so charset="UTF-8" yields utf-8. The size test keeps a lone
        // quote from counting as both the opening and the closing one, which would make size() - 2
        // wrap around.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// Reads two bytes per unit and joins surrogate pairs into one code point. A surrogate without its
// partner becomes one replacement character, and decoding resumes at the next unit. The caller
// removes a byte order mark beforehand; empty input gives an empty string.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    auto unit_at = [&](std::size_t i) -> char16_t {
        // Going through unsigned char stops a byte such as 0xE9 from being sign-extended, which
        // would spoil the upper bits of the combined unit.
        auto a = static_cast<unsigned char>(bytes[i]);
        auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    std::size_t i = 0;
    // The test on i + 1 ensures that both bytes of a unit exist; i is declared outside the loop
    // because the check for a leftover byte needs it afterwards.
    for (; i + 1 < bytes.size(); i += 2) {
        char16_t unit = unit_at(i);
        // A high surrogate needs two more bytes, hence i + 3. At the end of the input it falls
        // through to the replacement below.
        if (unit >= 0xd800 && unit <= 0xdbff && i + 3 < bytes.size()) {
            char16_t next = unit_at(i + 2);
            if (next >= 0xdc00 && next <= 0xdfff) {
                // Each half carries ten bits. For the units D83D DE00 this is 0x10000 + (0x3D <<
                // 10) + 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00));
                // Together with the loop's own step this moves past all four bytes of the pair. A
                // high surrogate followed by something else does not get here, so the following
                // unit is still decoded on its own.
                i += 2;
                continue;
            }
        }
        if (unit >= 0xd800 && unit <= 0xdfff) {
            out += replacement;
        } else {
            append_utf8(out, unit);
        }
    }
    if (i < bytes.size()) out += replacement;  // an odd byte at the end
    return out;
}

// Windows-1252, which the web reads for every Latin-1 and ASCII label as well.
std::string decode_windows_1252(std::string_view bytes) {
    // Covers only bytes 0x80 to 0x9F, indexed by the byte minus 0x80: 0x80 gives 0x20AC. Entries
    // such as 0x81 map to themselves, so no byte is rejected. Bytes outside this range already
    // equal their code points.
    static constexpr std::array<char16_t, 32> high = {
        0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
        0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178};
    std::string out;
    for (unsigned char c : bytes) append_utf8(out, c >= 0x80 && c < 0xa0 ? high[c - 0x80] : c);
    return out;
}

// Other charsets go through the C library's converter under its own name for
// them; a label outside this table counts as unknown.
std::optional<std::string_view> iconv_name(std::string_view label) {
    // Labels must be in lower case, as the comparison below is exact. Several labels may share a
    // converter: gb2312 is read as GBK, and sjis as SHIFT_JIS.
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"iso-8859-2", "ISO-8859-2"},   {"iso-8859-3", "ISO-8859-3"},     {"iso-8859-4", "ISO-8859-4"},
        {"iso-8859-5", "ISO-8859-5"},   {"iso-8859-6", "ISO-8859-6"},     {"iso-8859-7", "ISO-8859-7"},
        {"iso-8859-8", "ISO-8859-8"},   {"iso-8859-10", "ISO-8859-10"},   {"iso-8859-13", "ISO-8859-13"},
        {"iso-8859-14", "ISO-8859-14"}, {"iso-8859-15", "ISO-8859-15"},   {"iso-8859-16", "ISO-8859-16"},
        {"koi8-r", "KOI8-R"},           {"koi8-u", "KOI8-U"},             {"ibm866", "IBM866"},
        {"windows-874", "CP874"},       {"windows-1250", "CP1250"},       {"windows-1251", "CP1251"},
        {"windows-1253", "CP1253"},     {"windows-1254", "CP1254"},       {"windows-1255", "CP1255"},
        {"windows-1256", "CP1256"},     {"windows-1257", "CP1257"},       {"windows-1258", "CP1258"},
        {"gbk", "GBK"},                 {"gb2312", "GBK"},                {"gb18030", "GB18030"},
        {"big5", "BIG5-HKSCS"},         {"euc-jp", "EUC-JP"},             {"iso-2022-jp", "ISO-2022-JP"},
        {"shift_jis", "SHIFT_JIS"},     {"sjis", "SHIFT_JIS"},            {"euc-kr", "EUC-KR"},
    };
    for (const auto& [key, name] : names) {
        if (key == label) return name;
    }
    return std::nullopt;
}

// Gives nothing only when the C library cannot open a converter for the charset, which lets the
// caller fall back to UTF-8. Bad input does not make it fail.
std::optional<std::string> decode_with_iconv(std::string_view bytes, std::string_view charset) {
    // The temporary string supplies the terminating null that a string_view does not guarantee,
    // and it lives until iconv_open has returned.
    iconv_t converter = iconv_open("UTF-8", std::string(charset).c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    // The iconv interface takes a non-const pointer, though it does not write to the input.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::array<char, 4096> buffer;
    // Each call moves in and in_left past what it has converted, so the next round resumes there
    // with an empty buffer.
    while (in_left > 0) {
        char* out_ptr = buffer.data();
        std::size_t out_left = buffer.size();
        std::size_t done = iconv(converter, &in, &in_left, &out_ptr, &out_left);
        // Saved before the result is examined, because a call that reports an error may still have
        // converted text up to that point.
        out.append(buffer.data(), buffer.size() - out_left);
        if (done != static_cast<std::size_t>(-1)) continue;
        // A full buffer is no fault in the input: its content has just been saved, and the next
        // round goes on with the remaining bytes.
        if (errno == E2BIG) continue;
        out += replacement;  // an invalid sequence, or one cut off at the end
        // EINVAL means that the input ends inside a character. One replacement stands for the
        // whole remainder, and no more bytes could complete it.
        if (errno == EINVAL) break;
        // An invalid sequence is skipped by a single byte, so that valid text right after it is
        // not lost. Without this step the same byte would fail again forever.
        ++in;
        --in_left;
    }
    iconv_close(converter);
    return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
    // The marks are tested before the content type is read, so they override a charset that
    // contradicts them. They are cut off and do not appear in the text.
    if (body.starts_with("\xEF\xBB\xBF")) return decode_utf8_lossy(body.substr(3));
    if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
    if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);

    std::string charset = charset_of(content_type);
    if (charset == "utf-16be") return decode_utf16(body, true);
    // Plain utf-16 without a byte order mark is taken as little endian.
    if (charset == "utf-16le" || charset == "utf-16") return decode_utf16(body, false);
    if (charset == "windows-1252" || charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" ||
        charset == "ascii" || charset == "cp1252") {
        return decode_windows_1252(body);
    }
    if (auto name = iconv_name(charset)) {
        // If the C library lacks this converter, control goes on to the UTF-8 fallback.
        if (auto text = decode_with_iconv(body, *name)) return std::move(*text);
    }
    // Reached for utf-8 itself, for a missing charset and for labels that nothing above
    // recognises.
    return decode_utf8_lossy(body);
}

// Gives the number and its phrase, such as "404 Not Found". A number outside the table is still
// shown: 299 becomes "299 <unknown status code>".
std::string status_with_reason(long status) {
    static constexpr std::pair<long, std::string_view> phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases) {
        if (code == status) return std::to_string(status) + " " + std::string(phrase);
    }
    return std::to_string(status) + " <unknown status code>";
}

}  // namespace vantrel
