/*
 * Checks, repairs, writes and trims UTF-8 text. The checker, the lossy decoder and the trimmer all
 * step through the bytes with sequence_length, so they agree on what is well-formed; the trimmer
 * then decodes each sequence to test it for white space. The functions keep no state between
 * calls.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace vantrel {

namespace {

// Length of the well-formed sequence that starts at `at`, or 0 when the bytes there
// are ill-formed; `valid_prefix` then receives how many bytes form a maximal
// ill-formed subpart (at least 1), which is what one U+FFFD replaces.
size_t sequence_length(std::string_view s, size_t at, size_t& valid_prefix) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = byte(at);
    valid_prefix = 1;
    if (lead < 0x80) return 1;
    size_t need = 0;
    // Four lead bytes narrow this range: E0 and F0 to shut out overlong forms, ED to shut out
    // surrogates, and F4 to stop at U+10FFFF.
    uint8_t low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (at + k >= s.size()) return 0;
        const uint8_t b = byte(at + k);
        const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
        // For E2 82 41 the second byte fits and the third does not, so valid_prefix ends as 2: the
        // pair becomes one U+FFFD and 41 is read afresh as "A".
        valid_prefix = k + 1;
    }
    return need + 1;
}

// Decodes the well-formed sequence at `at` of `length` bytes.
char32_t decode_at(std::string_view s, size_t at, size_t length) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    if (length == 1) return byte(at);
    // The mask keeps the payload bits of the lead byte: 1F, 0F or 07 for lengths 2, 3 and 4. E2 80
    // 83 gives 2, then 0x80, then 0x2003.
    char32_t cp = byte(at) & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(at + k) & 0x3F);
    return cp;
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    size_t prefix = 0;
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = sequence_length(bytes, i, prefix);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t prefix = 0;
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = sequence_length(bytes, i, prefix);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // The prefix is at least 1, so the loop moves on even at a byte that can start
            // nothing.
            i += prefix;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// U+20AC takes the three-byte branch and becomes E2 82 AC. The code point is not checked, so the
// caller must keep to the stated range.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// The result is a view into the caller's bytes and must not outlive them.
std::string_view trim_unicode_whitespace(std::string_view text) {
    size_t prefix = 0;
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t n = sequence_length(text, begin, prefix);
        if (n == 0 || !is_unicode_whitespace(decode_at(text, begin, n))) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence (at most 4 bytes).
        size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        const size_t n = sequence_length(text, start, prefix);
        // The length must match exactly, so stray continuation bytes stop the trimming. A length
        // of 0 also stops here, before decode_at could be given an ill-formed sequence.
        if (n != end - start || !is_unicode_whitespace(decode_at(text, start, n))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace vantrel
