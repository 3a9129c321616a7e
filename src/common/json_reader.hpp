#pragma once
// The strict JSON reader. It reads RFC 8259 text (no comments, no trailing commas,
// nothing but blanks, tabs, line feeds and carriage returns around the value) into a
// generic nlohmann value or into a fixed record described with the json_* member
// functions below, and reports the first fault with its message and position.
//
// This header must not include <expected> or common/result.hpp: the fuzz target is
// compiled with clang 14, which cannot compile <expected>.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel {

struct JsonFault {
    std::string message;
    // Line 1 + the line feeds before the stopping point, column the bytes from the
    // start of that line to it. Both are 0 for a fault in an already parsed value.
    size_t line = 0;
    size_t column = 0;

    // "{message} at line {line} column {column}", or the message alone without a position.
    std::string to_string() const;
    bool operator==(const JsonFault&) const = default;
};

// Either the value read or the fault that stopped the reading.
template <class T>
class JsonRead {
  public:
    JsonRead(T value) : state_(std::move(value)) {}
    JsonRead(JsonFault fault) : state_(std::move(fault)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    const JsonFault& fault() const { return std::get<1>(state_); }

  private:
    std::variant<T, JsonFault> state_;
};

// Reads a whole text as one generic value. Non-negative integers become unsigned,
// negative ones signed, every other number (also -0 and integers beyond 64 bits) a
// double. A key that occurs twice in an object keeps its last value. Nesting deeper
// than 127 arrays or objects is refused ("recursion limit exceeded").
JsonRead<nlohmann::json> read_json(std::string_view text);

// How the reader names a value in its type and value faults: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// The text in double quotes for diagnostics: quotation mark and backslash escaped,
// \t \r \n and \0 for those characters, \u{..} for the other control characters.
std::string quote_for_diagnostics(std::string_view text);

// A number as the reader's descriptions write it: shortest round-trip digits without
// exponent, with ".0" added when there is no fraction ("1.5", "1000.0", "-0.0").
std::string format_json_float(double value);

class JsonCursor;

// Object form: whether a missing key rejects the record. Array form: whether the
// element may be left off the end of the array.
enum class JsonPresence {
    Needed,     // key required (an optional text may still be missing), element required
    Defaulted,  // a missing key or element leaves the record's initial value
};

template <class R>
struct JsonMember {
    std::string_view name;
    bool required;
    bool may_end_array;
    std::function<bool(JsonCursor&, R&)> read;
};

// A fixed record: its name ("Settings", giving "struct Settings") and its members in
// declaration order, which is also the order of the array form.
template <class R>
struct JsonRecord {
    std::string_view name;
    std::vector<JsonMember<R>> members;
};

// The parser state under the readers. The record templates below drive it; other
// code uses read_json and read_json_record. Every step returns false at the first
// fault, which fault() then holds.
class JsonCursor {
  public:
    enum class Shape { Object, Array };

    // `from_value`: the text is the compact form of an already parsed value, so faults
    // carry no position and extra array elements read as a length fault.
    explicit JsonCursor(std::string_view text, bool from_value = false);

    bool begin_record(std::string_view name, Shape& shape);
    // Next member key of an object, or nothing at its closing brace (not taken in).
    bool object_key(bool& first, std::optional<std::string>& key);
    bool colon();
    // Whether another array element follows; at the closing bracket (not taken in) not.
    bool array_element(bool& first, bool& present);
    // Takes in the record's closing bracket; an array with elements left over is refused.
    bool end_record(Shape shape, size_t elements_read);
    // A fault about the record as a whole, positioned after its closing bracket when
    // that comes next. Always false.
    bool fail_record(Shape shape, std::string_view message);
    bool skip_value();

    bool read_text(std::string& out);
    bool read_optional_text(std::optional<std::string>& out);
    bool read_u64(uint64_t& out);
    bool read_u32(uint32_t& out);
    bool read_bool(bool& out);
    bool begin_list();
    bool end_list();

    // Any value into `out`; with `out` null the value is only checked and skipped.
    bool read_any(nlohmann::json* out);
    // Nothing but whitespace may follow the value.
    bool finish();
    const JsonFault& fault() const { return fault_; }

  private:
    struct Number;

    int peek() const;
    int skip_whitespace();
    bool fail_at(size_t offset, std::string_view message);
    bool error(std::string_view message);       // fault just after the bytes taken in
    bool peek_error(std::string_view message);  // fault just after the next byte
    bool next_entry(bool& first, char closer, std::string_view eof_message, std::string_view comma_or_end,
                    int& next);
    bool enter();
    void leave();
    bool parse_ident(std::string_view rest);
    bool parse_string(std::string& out);
    bool parse_escape(std::string& out);
    bool parse_hex_escape(uint16_t& out);
    bool parse_number(bool positive, bool evaluate, Number& out);
    bool parse_decimal(bool positive, bool evaluate, uint64_t significand, int32_t exponent, Number& out);
    bool parse_exponent(bool positive, bool evaluate, uint64_t significand, int32_t exponent, Number& out);
    bool float_from_parts(bool positive, bool evaluate, uint64_t significand, int32_t exponent, Number& out);
    bool read_scalar(int first, bool evaluate, nlohmann::json* out);
    bool read_unsigned(uint64_t max, std::string_view expected, uint64_t& out);
    bool describe_next(std::string& description);
    bool invalid_type(std::string_view expected);

    std::string_view text_;
    size_t pos_ = 0;
    int remaining_depth_ = 128;
    bool from_value_;
    JsonFault fault_;
};

template <class R>
bool read_json_record_at(JsonCursor& cursor, const JsonRecord<R>& record, R& out) {
    JsonCursor::Shape shape;
    if (!cursor.begin_record(record.name, shape)) return false;
    const auto& members = record.members;
    if (shape == JsonCursor::Shape::Object) {
        std::vector<bool> seen(members.size());
        bool first = true;
        std::optional<std::string> key;
        while (true) {
            if (!cursor.object_key(first, key)) return false;
            if (!key) break;
            size_t i = 0;
            while (i < members.size() && members[i].name != *key) ++i;
            if (i == members.size()) {
                if (!cursor.colon() || !cursor.skip_value()) return false;
                continue;
            }
            if (seen[i]) return cursor.fail_record(shape, "duplicate field `" + *key + "`");
            seen[i] = true;
            if (!cursor.colon() || !members[i].read(cursor, out)) return false;
        }
        for (size_t i = 0; i < members.size(); ++i) {
            if (!seen[i] && members[i].required)
                return cursor.fail_record(shape, "missing field `" + std::string(members[i].name) + "`");
        }
        return cursor.end_record(shape, 0);
    }
    bool first = true;
    size_t read = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        bool present = false;
        if (!cursor.array_element(first, present)) return false;
        if (!present) {
            if (members[i].may_end_array) continue;
            return cursor.fail_record(shape, "invalid length " + std::to_string(i) + ", expected struct " +
                                                 std::string(record.name) + " with " +
                                                 std::to_string(members.size()) + " elements");
        }
        if (!members[i].read(cursor, out)) return false;
        ++read;
    }
    return cursor.end_record(shape, read);
}

// Reads a whole text as the record; only whitespace may follow it.
template <class R>
JsonRead<R> read_json_record(std::string_view text, const JsonRecord<R>& record) {
    JsonCursor cursor(text);
    R out{};
    if (!read_json_record_at(cursor, record, out) || !cursor.finish()) return cursor.fault();
    return out;
}

// Reads an already parsed value as the record, by the same rules; its faults carry
// no position, and an array with too many elements is refused as
// "invalid length N, expected fewer elements in array".
template <class R>
JsonRead<R> read_json_record_from_value(const nlohmann::json& value, const JsonRecord<R>& record) {
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JsonCursor cursor(text, true);
    R out{};
    if (!read_json_record_at(cursor, record, out)) return cursor.fault();
    return out;
}

template <class R>
JsonMember<R> json_text(std::string_view name, std::string R::*field, JsonPresence presence = JsonPresence::Needed) {
    return {name, presence == JsonPresence::Needed, presence == JsonPresence::Defaulted,
            [field](JsonCursor& c, R& r) { return c.read_text(r.*field); }};
}

// A text that may be null or missing (absent) in the object form.
template <class R>
JsonMember<R> json_optional_text(std::string_view name, std::optional<std::string> R::*field,
                                 JsonPresence presence = JsonPresence::Needed) {
    return {name, false, presence == JsonPresence::Defaulted,
            [field](JsonCursor& c, R& r) { return c.read_optional_text(r.*field); }};
}

template <class R>
JsonMember<R> json_u64(std::string_view name, uint64_t R::*field, JsonPresence presence = JsonPresence::Needed) {
    return {name, presence == JsonPresence::Needed, presence == JsonPresence::Defaulted,
            [field](JsonCursor& c, R& r) { return c.read_u64(r.*field); }};
}

template <class R>
JsonMember<R> json_u32(std::string_view name, uint32_t R::*field, JsonPresence presence = JsonPresence::Needed) {
    return {name, presence == JsonPresence::Needed, presence == JsonPresence::Defaulted,
            [field](JsonCursor& c, R& r) { return c.read_u32(r.*field); }};
}

template <class R>
JsonMember<R> json_bool(std::string_view name, bool R::*field, JsonPresence presence = JsonPresence::Needed) {
    return {name, presence == JsonPresence::Needed, presence == JsonPresence::Defaulted,
            [field](JsonCursor& c, R& r) { return c.read_bool(r.*field); }};
}

// A list of records; `element` must outlive the member (a static record description).
template <class R, class E>
JsonMember<R> json_list(std::string_view name, std::vector<E> R::*field, const JsonRecord<E>& element,
                        JsonPresence presence = JsonPresence::Needed) {
    return {name, presence == JsonPresence::Needed, presence == JsonPresence::Defaulted,
            [field, record = &element](JsonCursor& c, R& r) {
                if (!c.begin_list()) return false;
                auto& list = r.*field;
                list.clear();
                bool first = true;
                while (true) {
                    bool present = false;
                    if (!c.array_element(first, present)) return false;
                    if (!present) break;
                    E item{};
                    if (!read_json_record_at(c, *record, item)) return false;
                    list.push_back(std::move(item));
                }
                return c.end_list();
            }};
}

}  // namespace vantrel
