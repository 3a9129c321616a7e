/*
 * Parses JSON text byte by byte and reports a fault with its line and column. read_json builds a
 * whole value through read_any. A caller that knows the shape can drive the cursor itself:
 * begin_record or begin_list, then object_key and colon or array_element before each value, then
 * the matching end call. These steps share one position, one depth count and one fault. A step
 * that returns false has stored the fault and does not put the position back, so the caller must
 * stop there.
 */
#include "common/json_reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/utf8.hpp"

namespace vantrel {

namespace {

// Fault texts without a position: fail_at stores the text, and JsonFault::to_string adds the line
// and column.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Takes an int so that the -1 which peek gives at the end of the text is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// significand * 10 + digit would exceed max.
template <class T>
bool overflows(T significand, T digit, T max) {
    // Compares with max / 10 and max % 10 because the product itself could wrap. With a max of 255
    // these are 25 and 5: 25 followed by 5 fits, 25 followed by 6 does not, and 26 fits with no
    // digit.
    return significand >= max / 10 && (significand > max / 10 || digit > max % 10);
}

// Holds 1e0 to 1e308, the largest power of ten that a double can hold. It is built once, on first
// use, and each entry is parsed from its own text so that no rounding error builds up from one to
// the next.
const std::array<double, 309>& powers_of_ten() {
    static const std::array<double, 309> table = [] {
        std::array<double, 309> t{};
        for (size_t i = 0; i < t.size(); ++i) t[i] = std::strtod(("1e" + std::to_string(i)).c_str(), nullptr);
        return t;
    }();
    return table;
}

// Gives -1 for a byte that is no hex digit, which parse_hex_escape turns into a fault.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// A parsed number: `kind` tells which of `u`, `i` and `f` holds it. Signed is used only for -1
// down to -2^63; an integer without a minus sign is Unsigned as long as it fits 64 bits, and
// everything else is Float.
struct JsonCursor::Number {
    enum Kind { Unsigned, Signed, Float } kind = Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;

    std::string describe() const {
        switch (kind) {
            case Unsigned: return "integer `" + std::to_string(u) + "`";
            case Signed: return "integer `" + std::to_string(i) + "`";
            case Float: break;
        }
        return "floating point `" + format_json_float(f) + "`";
    }
};

std::string JsonFault::to_string() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Writes the shortest digits that read back as the same double, with no exponent and at least one
// digit on each side of the point. to_chars gives the scientific form, and `point` says where the
// decimal point falls among the digits. 1.5e+02 has digits "15" and point 3, giving "150.0";
// 1.25e+01 has point 2, giving "12.5"; 1.5e-03 has point -2, giving "0.0015".
std::string format_json_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The longest result is 24 characters (sign, 17 digits, point, "e-308"), so to_chars cannot
    // run out of room and its error code is not looked at.
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
    const size_t e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    std::string out;
    if (!mantissa.empty() && mantissa[0] == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    // strtol needs a terminated string, hence the copy; it accepts the plus sign and leading zero
    // of "+02".
    const long exponent = std::strtol(std::string(scientific.substr(e + 1)).c_str(), nullptr, 10);
    const long point = exponent + 1;  // digits before the decimal point
    const long count = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (point >= count) {
        out += digits + std::string(static_cast<size_t>(point - count), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return out;
}

std::string quote_for_diagnostics(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escape_code = [](std::string& out, unsigned code) {
        out += "\\u{";
        if (code >= 16) out += kHex[code >> 4];
        out += kHex[code & 15];
        out += '}';
    };
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            escape_code(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            escape_code(out, static_cast<unsigned char>(text[++i]));  // C1 control character
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Scalars are shown with their content, containers by kind alone. The wording of the numbers
// matches Number::describe, so describe_next can use either.
std::string describe_json_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<int64_t>()) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + format_json_float(value.get<double>()) + "`";
        case nlohmann::json::value_t::string:
            return "string " + quote_for_diagnostics(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::binary: return "byte array";
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: break;
    }
    return "null";
}

JsonRead<nlohmann::json> read_json(std::string_view text) {
    JsonCursor cursor(text);
    nlohmann::json value;
    if (!cursor.read_any(&value) || !cursor.finish()) return cursor.fault();
    return value;
}

// ---- cursor basics

JsonCursor::JsonCursor(std::string_view text, bool from_value) : text_(text), from_value_(from_value) {}

// The byte is widened as unsigned; otherwise 0xFF could come out as -1 and pass for the end of the
// text.
int JsonCursor::peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

// Returns the next byte without taking it in, or -1 at the end, so that callers can choose by it
// and still report its column.
int JsonCursor::skip_whitespace() {
    while (true) {
        const int c = peek();
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++pos_;
    }
}

bool JsonCursor::fail_at(size_t offset, std::string_view message) {
    fault_ = JsonFault{std::string(message), 0, 0};
    if (from_value_) return false;
    const std::string_view before = text_.substr(0, offset);
    const size_t last_feed = before.rfind('\n');
    const size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
    fault_.line = 1;
    for (char c : before) fault_.line += c == '\n';
    fault_.column = offset - line_start;
    return false;
}

// For a fault in what has been taken in: the column is that of the last byte taken.
bool JsonCursor::error(std::string_view message) { return fail_at(pos_, message); }

// For a fault in the next byte, which has only been peeked: the byte is counted as if taken in. At
// the end of the text there is none to count, so the offset stops at the size.
bool JsonCursor::peek_error(std::string_view message) { return fail_at(std::min(text_.size(), pos_ + 1), message); }

// Takes in the opening bracket that the caller has peeked, and must be paired with leave once the
// container closes. The count goes down before it is tested, so a count of n lets n - 1 containers
// be open at once.
bool JsonCursor::enter() {
    if (--remaining_depth_ == 0) return peek_error(kRecursionLimit);
    ++pos_;
    return true;
}

void JsonCursor::leave() { ++remaining_depth_; }

bool JsonCursor::finish() {
    if (skip_whitespace() >= 0) return peek_error(kTrailingCharacters);
    return true;
}

// ---- scalars

bool JsonCursor::parse_ident(std::string_view rest) {
    // The caller has taken in the first letter, so "null" arrives here as "ull". Each byte is
    // taken in before it is compared, which puts the fault's column on the wrong letter. What
    // follows the word is left to the next step: for "nullx", read_json reports the x as a
    // trailing character.
    for (char expected : rest) {
        if (pos_ == text_.size()) return error(kEofValue);
        if (text_[pos_++] != expected) return error(kExpectedIdent);
    }
    return true;
}

// Starts after the opening quote and takes in the closing one. Plain bytes are appended a run at a
// time, with `start` marking where the run began; an escape ends the run, parse_escape appends
// what it stands for, and a new run starts behind it. After a fault `out` may hold part of the
// string.
bool JsonCursor::parse_string(std::string& out) {
    out.clear();
    size_t start = pos_;
    while (true) {
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        if (pos_ == text_.size()) return error(kEofString);
        const char c = text_[pos_];
        out.append(text_.substr(start, pos_ - start));
        ++pos_;
        if (c == '"') {
            // One check at the closing quote covers the whole string, because a character's bytes
            // are tested together there. The fault's column is therefore that of the quote, not of
            // the bad byte.
            if (!is_valid_utf8(out)) return error(kInvalidCodePoint);
            return true;
        }
        // The scan stops only at a quote, a backslash or a byte below 0x20, so a control byte is
        // what is left here. Line feeds and tabs inside a string must be escaped.
        if (c != '\\') return error(kControlCharacter);
        if (!parse_escape(out)) return false;
        start = pos_;
    }
}

// Reads four hex digits, highest first, so "00e9" gives 0x00E9. With fewer than four bytes left
// the fault is the end of the string, whatever those bytes are, and the position moves to the end
// so that the column does too.
bool JsonCursor::parse_hex_escape(uint16_t& out) {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return error(kEofString);
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
        const int v = hex_value(text_[pos_++]);
        if (v < 0) return error(kInvalidEscape);
        out = static_cast<uint16_t>((out << 4) | v);
    }
    return true;
}

bool JsonCursor::parse_escape(std::string& out) {
    if (pos_ == text_.size()) return error(kEofString);
    switch (text_[pos_++]) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return error(kInvalidEscape);
    }
    uint16_t unit = 0;
    if (!parse_hex_escape(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return error(kLoneLeadingSurrogate);
    // Outside the surrogate range the unit is the code point itself.
    if (unit < 0xD800 || unit > 0xDBFF) {
        append_utf8(out, unit);
        return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        if (pos_ == text_.size()) return error(kEofString);
        if (text_[pos_++] != expected) return error(kUnexpectedEndOfHexEscape);
    }
    uint16_t trailing = 0;
    if (!parse_hex_escape(trailing)) return false;
    if (trailing < 0xDC00 || trailing > 0xDFFF) return error(kLoneLeadingSurrogate);
    append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) | (trailing - 0xDC00)));
    return true;
}

// Numbers keep integers exact while they fit 64 bits and otherwise compute a double
// from a 64-bit significand and a power of ten. Without `evaluate` only the syntax is
// checked, so an ignored value may be any well-formed number.
bool JsonCursor::parse_number(bool positive, bool evaluate, Number& out) {
    // The caller has taken in any minus sign and passes it as `positive`, so a lone "-" ends here.
    if (pos_ == text_.size()) return error(kEofValue);
    const int first = static_cast<unsigned char>(text_[pos_++]);
    uint64_t significand = 0;
    if (first == '0') {
        // A leading zero must stand alone before a point, an exponent or the end of the number:
        // "0.5" passes and "05" does not.
        if (is_digit(peek())) return peek_error(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<uint64_t>(first - '0');
        while (is_digit(peek())) {
            const auto digit = static_cast<uint64_t>(peek() - '0');
            // From the first digit that does not fit, digits are only counted, each one raising
            // the exponent by one. 18446744073709551616, one above the largest uint64_t, keeps
            // 1844674407370955161 with exponent 1 and becomes a double.
            if (overflows<uint64_t>(significand, digit, std::numeric_limits<uint64_t>::max())) {
                int32_t exponent = 0;
                while (is_digit(peek())) {
                    ++pos_;
                    ++exponent;
                }
                if (peek() == '.') return parse_decimal(positive, evaluate, significand, exponent, out);
                if (peek() == 'e' || peek() == 'E')
                    return parse_exponent(positive, evaluate, significand, exponent, out);
                return float_from_parts(positive, evaluate, significand, exponent, out);
            }
            ++pos_;
            significand = significand * 10 + digit;
        }
    } else {
        return error(kInvalidNumber);
    }
    if (peek() == '.') return parse_decimal(positive, evaluate, significand, 0, out);
    if (peek() == 'e' || peek() == 'E') return parse_exponent(positive, evaluate, significand, 0, out);
    if (positive) {
        out = Number{Number::Unsigned, significand, 0, 0};
    } else if (significand >= 1 && significand <= (uint64_t{1} << 63)) {
        // Negated as unsigned because 2^63 has no positive int64_t: 0 - 2^63 wraps to 2^63 again,
        // which converts to the lowest int64_t.
        out = Number{Number::Signed, 0, static_cast<int64_t>(0 - significand), 0};
    } else {
        out = Number{Number::Float, 0, 0, -static_cast<double>(significand)};  // -0 and below the i64 range
    }
    return true;
}

// Each fraction digit joins the significand and lowers the exponent by one: "12.34" arrives with
// 12 and leaves with 1234 and exponent -2. `exponent` comes in above 0 when digits before the
// point were already dropped.
bool JsonCursor::parse_decimal(bool positive, bool evaluate, uint64_t significand, int32_t exponent, Number& out) {
    ++pos_;  // '.'
    int32_t fraction_digits = 0;
    bool overflowed = false;
    while (is_digit(peek())) {
        const auto digit = static_cast<uint64_t>(peek() - '0');
        if (overflowed || overflows<uint64_t>(significand, digit, std::numeric_limits<uint64_t>::max())) {
            overflowed = true;  // further digits cannot change the double
            ++pos_;
            continue;
        }
        ++pos_;
        significand = significand * 10 + digit;
        ++fraction_digits;
    }
    // A point needs a digit after it. `overflowed` counts as having seen one, since a dropped
    // digit does not raise fraction_digits.
    if (fraction_digits == 0 && !overflowed) {
        return peek() >= 0 ? peek_error(kInvalidNumber) : peek_error(kEofValue);
    }
    exponent -= fraction_digits;
    if (peek() == 'e' || peek() == 'E') return parse_exponent(positive, evaluate, significand, exponent, out);
    return float_from_parts(positive, evaluate, significand, exponent, out);
}

// Adds the written exponent to the one that came from the digits: "12.5e3" arrives with 125 and
// -1, so the total is 2 and the result 12500.
bool JsonCursor::parse_exponent(bool positive, bool evaluate, uint64_t significand, int32_t exponent, Number& out) {
    ++pos_;  // 'e' or 'E'
    bool positive_exponent = true;
    if (peek() == '+') {
        ++pos_;
    } else if (peek() == '-') {
        ++pos_;
        positive_exponent = false;
    }
    if (pos_ == text_.size()) return error(kEofValue);
    const int first = static_cast<unsigned char>(text_[pos_++]);
    if (!is_digit(first)) return error(kInvalidNumber);
    int32_t value = first - '0';
    while (is_digit(peek())) {
        const int32_t digit = peek() - '0';
        ++pos_;
        if (overflows<int32_t>(value, digit, std::numeric_limits<int32_t>::max())) {
            // Far beyond any double: infinity is refused, anything tending to zero is zero.
            if (evaluate && significand != 0 && positive_exponent) return error(kNumberOutOfRange);
            while (is_digit(peek())) ++pos_;
            // Reached for a negative exponent, for a significand of 0 as in "0e99999999999", and
            // when only the syntax is checked. The sign is kept even on zero.
            out = Number{Number::Float, 0, 0, positive ? 0.0 : -0.0};
            return true;
        }
        value = value * 10 + digit;
    }
    // Added in 64 bits because the sum of the two can leave the int32_t range. Clamping does not
    // change the result: exponents that large are far outside what a double can hold either way.
    const int64_t total = static_cast<int64_t>(exponent) + (positive_exponent ? value : -int64_t{value});
    const auto clamped = static_cast<int32_t>(std::clamp<int64_t>(total, std::numeric_limits<int32_t>::min(),
                                                                  std::numeric_limits<int32_t>::max()));
    return float_from_parts(positive, evaluate, significand, clamped, out);
}

// Scales the significand by the power of ten, dividing for a negative exponent because 10 is exact
// as a double and 0.1 is not. An exponent below -308 is worked off in steps: 1e-310 is first
// divided by 1e308, leaving exponent -2, and then by 100.
bool JsonCursor::float_from_parts(bool positive, bool evaluate, uint64_t significand, int32_t exponent,
                                  Number& out) {
    const auto& powers = powers_of_ten();
    double f = static_cast<double>(significand);
    int64_t e = exponent;
    while (true) {
        const uint64_t magnitude = static_cast<uint64_t>(e < 0 ? -e : e);
        if (magnitude < powers.size()) {
            if (e >= 0) {
                f *= powers[magnitude];
                if (std::isinf(f)) {
                    // The range counts only when the value is kept; a number being skipped may be
                    // as large as it likes, and its result is not used.
                    if (evaluate) return error(kNumberOutOfRange);
                    f = 0;
                }
            } else {
                f /= powers[magnitude];
            }
            break;
        }
        // Zero stays zero for any exponent, so "0e400" is not out of range. This also keeps the
        // loop short: the significand is below 1.9e19, so two divisions by 1e308 bring it to 0
        // however low the exponent is.
        if (f == 0) break;
        if (e >= 0) {
            if (evaluate) return error(kNumberOutOfRange);
            f = 0;
            break;
        }
        f /= 1e308;
        e += 308;
    }
    out = Number{Number::Float, 0, 0, positive ? f : -f};
    return true;
}

// ---- values

// Reads the scalar that begins with `first` (already peeked, not taken in) into `out`,
// or checks it when `out` is null.
bool JsonCursor::read_scalar(int first, bool evaluate, nlohmann::json* out) {
    switch (first) {
        case 'n':
            ++pos_;
            if (!parse_ident("ull")) return false;
            if (out) *out = nullptr;
            return true;
        case 't':
        case 'f':
            ++pos_;
            if (!parse_ident(first == 't' ? "rue" : "alse")) return false;
            if (out) *out = first == 't';
            return true;
        case '"': {
            ++pos_;
            std::string s;
            if (!parse_string(s)) return false;
            if (out) *out = std::move(s);
            return true;
        }
        default: break;
    }
    const bool positive = first != '-';
    if (!positive) {
        ++pos_;
    } else if (!is_digit(first)) {
        // Any byte that cannot begin a value ends here, including a plus sign or the comma of
        // "[,1]".
        return peek_error(kExpectedValue);
    }
    Number n;
    if (!parse_number(positive, evaluate, n)) return false;
    if (out) {
        // Stored as three different number types so that 64-bit integers stay exact instead of
        // passing through a double.
        if (n.kind == Number::Unsigned) *out = n.u;
        else if (n.kind == Number::Signed) *out = n.i;
        else *out = n.f;
    }
    return true;
}

// Without recursion, so that a skipped value may nest to any depth. With `out` null
// there is no depth limit and no number range: any well-formed value passes.
bool JsonCursor::read_any(nlohmann::json* out) {
    // An open container: `first` holds until next_entry has met an entry, and `container` points
    // at its place in the tree, or is null while skipping. The pointer stays valid because a
    // parent gets no new entry while one of its children is still open.
    struct Frame {
        bool object;
        bool first;
        nlohmann::json* container;
    };
    std::vector<Frame> stack;
    // The slot for the next value: the root at first, then the member or element made last. It
    // stays null while skipping.
    nlohmann::json* target = out;
    while (true) {
        const int c = skip_whitespace();
        if (c < 0) return peek_error(kEofValue);
        if (c == '[' || c == '{') {
            if (out) {
                if (!enter()) return false;
                *target = c == '[' ? nlohmann::json::array() : nlohmann::json::object();
            } else {
                ++pos_;
            }
            stack.push_back(Frame{c == '{', true, target});
        } else if (!read_scalar(c, out != nullptr, target)) {
            return false;
        }
        // Move on to the next value slot, closing the containers that end here.
        while (!stack.empty()) {
            // In "[[1],2]" the value 1 is followed by a closing bracket, so the inner frame is
            // popped and the loop goes on with the outer one. That one takes in the comma, adds a
            // slot and leaves the loop so that 2 can be read.
            Frame& frame = stack.back();
            if (frame.object) {
                std::optional<std::string> key;
                if (!object_key(frame.first, key)) return false;
                if (key) {
                    if (!colon()) return false;
                    // A repeated key finds the slot made earlier, so the last value wins:
                    // {"a":1,"a":2} gives 2.
                    if (out) target = &(*frame.container)[*key];
                    break;
                }
            } else {
                bool present = false;
                if (!array_element(frame.first, present)) return false;
                if (present) {
                    if (out) {
                        // The null only makes room; the next round of the outer loop writes the
                        // value over it.
                        frame.container->push_back(nullptr);
                        target = &frame.container->back();
                    }
                    break;
                }
            }
            ++pos_;  // the closing bracket that object_key or array_element stopped at
            if (out) leave();
            stack.pop_back();
        }
        // No container is open any more, so the root is complete, be it a scalar or a container
        // just closed.
        if (stack.empty()) return true;
    }
}

// Strings and keys are still decoded on the way, so a bad escape or invalid UTF-8 is a fault in a
// skipped value too.
bool JsonCursor::skip_value() { return read_any(nullptr); }

// Moves to the next entry of an open array or object: `next` is its first byte, or 0
// at the closing bracket, which is left for the caller to take in.
bool JsonCursor::next_entry(bool& first, char closer, std::string_view eof_message, std::string_view comma_or_end,
                            int& next) {
    next = 0;
    int c = skip_whitespace();
    if (c == closer) return true;
    // A comma separates only after an entry. Before the first one it is handed on in `next`, so
    // "[,1]" fails for want of a value and "{,}" because a key must be a string.
    if (c == ',' && !first) {
        ++pos_;
        c = skip_whitespace();
    } else if (c < 0) {
        return peek_error(eof_message);
    } else if (first) {
        first = false;
    } else {
        return peek_error(comma_or_end);
    }
    // A closing bracket without a comma before it has returned above, so one found here follows a
    // comma.
    if (c == closer) return peek_error(kTrailingComma);
    if (c < 0) return peek_error(kEofValue);
    next = c;
    return true;
}

// An unset `key` with a true result means that the object has ended, with the brace not yet taken
// in; an empty name is still a key. `first` must be true for a new object and then be passed
// unchanged from call to call. After a key the caller must call colon before it reads the value.
bool JsonCursor::object_key(bool& first, std::optional<std::string>& key) {
    key.reset();
    int next = 0;
    if (!next_entry(first, '}', kEofObject, kExpectedObjectCommaOrEnd, next)) return false;
    if (next == 0) return true;
    if (next != '"') return peek_error(kKeyMustBeString);
    ++pos_;
    std::string name;
    if (!parse_string(name)) return false;
    key = std::move(name);
    return true;
}

bool JsonCursor::colon() {
    const int c = skip_whitespace();
    if (c == ':') {
        ++pos_;
        return true;
    }
    return peek_error(c < 0 ? kEofObject : kExpectedColon);
}

bool JsonCursor::array_element(bool& first, bool& present) {
    int next = 0;
    if (!next_entry(first, ']', kEofList, kExpectedListCommaOrEnd, next)) return false;
    present = next != 0;
    return true;
}

// A record may be an object with named fields or an array with fields in order. `shape` tells the
// caller which one to read and must be given back to end_record. `name` serves only the fault
// text.
bool JsonCursor::begin_record(std::string_view name, Shape& shape) {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(kEofValue);
    if (c != '[' && c != '{') return invalid_type("struct " + std::string(name));
    shape = c == '{' ? Shape::Object : Shape::Array;
    return enter();
}

// `elements_read` is how many fields the caller took from an array; it matters only for the length
// fault at the end. A record that closes here gives back the depth that begin_record took.
bool JsonCursor::end_record(Shape shape, size_t elements_read) {
    const char closer = shape == Shape::Object ? '}' : ']';
    const int c = skip_whitespace();
    if (c == closer) {
        ++pos_;
        leave();
        return true;
    }
    if (c < 0) return peek_error(kEofList);
    if (c != ',') return peek_error(kTrailingCharacters);
    ++pos_;
    if (skip_whitespace() == ']') return peek_error(kTrailingComma);
    // A cursor over text stops at the first surplus element. With from_value_ all of them are
    // counted: after 2 elements of [1,2,3,4] the loop skips two more and reports "invalid length
    // 4".
    if (!from_value_) return peek_error(kTrailingCharacters);
    // A parsed value is well-formed: count what is left of the array.
    size_t total = elements_read;
    // The comma before the first surplus element is already taken in, so array_element must ask
    // for another before the next one.
    bool first = false;
    bool present = true;
    while (present) {
        if (!skip_value()) return false;
        ++total;
        if (!array_element(first, present)) return false;
    }
    return error("invalid length " + std::to_string(total) + ", expected fewer elements in array");
}

// For a fault that concerns the record as a whole. If the closing bracket comes next it is taken
// in, so that the column points at it. The depth is not given back, since a fault ends the
// reading.
bool JsonCursor::fail_record(Shape shape, std::string_view message) {
    if (skip_whitespace() == (shape == Shape::Object ? '}' : ']')) ++pos_;
    return error(message);
}

bool JsonCursor::begin_list() {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(kEofValue);
    if (c != '[') return invalid_type("a sequence");
    return enter();
}

// Call it only after array_element has reported no further element: the byte is taken in without
// being checked.
bool JsonCursor::end_list() {
    ++pos_;  // array_element stopped at the closing bracket
    leave();
    return true;
}

// The description of the value that comes next, as in "invalid type: {}, expected {}".
// Scalars are taken in; arrays and objects are named without being read.
bool JsonCursor::describe_next(std::string& description) {
    // Only peeks, so white space must be skipped beforehand, as the callers of invalid_type do.
    const int c = peek();
    if (c == '[') {
        description = "sequence";
        return true;
    }
    if (c == '{') {
        description = "map";
        return true;
    }
    if (c == '-' || is_digit(c)) {
        const bool positive = c != '-';
        if (!positive) ++pos_;
        Number n;
        if (!parse_number(positive, true, n)) return false;
        description = n.describe();
        return true;
    }
    // A byte that begins no value is reported as a syntax fault, ahead of any mismatch of type.
    if (c != 'n' && c != 't' && c != 'f' && c != '"') return peek_error(kExpectedValue);
    nlohmann::json value;
    if (!read_scalar(c, true, &value)) return false;
    description = describe_json_value(value);
    return true;
}

bool JsonCursor::invalid_type(std::string_view expected) {
    std::string found;
    if (!describe_next(found)) return false;
    return error("invalid type: " + found + ", expected " + std::string(expected));
}

bool JsonCursor::read_text(std::string& out) {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(kEofValue);
    if (c != '"') return invalid_type("a string");
    ++pos_;
    return parse_string(out);
}

// A null gives an unset `out`. An n can only begin null, so "nope" fails with "expected ident" and
// not as a wrong type.
bool JsonCursor::read_optional_text(std::optional<std::string>& out) {
    if (skip_whitespace() == 'n') {
        ++pos_;
        out.reset();
        return parse_ident("ull");
    }
    std::string text;
    if (!read_text(text)) return false;
    out = std::move(text);
    return true;
}

// `out` is set from the first letter, before the rest of the word is checked, so it counts only
// when the result is true.
bool JsonCursor::read_bool(bool& out) {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(kEofValue);
    if (c != 't' && c != 'f') return invalid_type("a boolean");
    ++pos_;
    out = c == 't';
    return parse_ident(out ? "rue" : "alse");
}

// A number of the wrong form and one of the wrong size get different faults. With a `max` of
// 4294967295, both 5000000000 and -5 are an "invalid value", while 1.0 is an "invalid type". So
// are -0 and integers beyond 64 bits, because parse_number turns them into doubles.
bool JsonCursor::read_unsigned(uint64_t max, std::string_view expected, uint64_t& out) {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(kEofValue);
    if (c != '-' && !is_digit(c)) return invalid_type(expected);
    if (c == '-') ++pos_;
    Number n;
    if (!parse_number(c != '-', true, n)) return false;
    if (n.kind == Number::Unsigned && n.u <= max) {
        out = n.u;
        return true;
    }
    if (n.kind == Number::Float) return error("invalid type: " + n.describe() + ", expected " + std::string(expected));
    return error("invalid value: " + n.describe() + ", expected " + std::string(expected));
}

bool JsonCursor::read_u64(uint64_t& out) { return read_unsigned(std::numeric_limits<uint64_t>::max(), "u64", out); }

bool JsonCursor::read_u32(uint32_t& out) {
    uint64_t value = 0;
    if (!read_unsigned(std::numeric_limits<uint32_t>::max(), "u32", value)) return false;
    // The bound passed above ensures that this conversion loses nothing.
    out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace vantrel
