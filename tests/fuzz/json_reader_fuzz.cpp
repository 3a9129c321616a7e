// libFuzzer target for the strict JSON reader: any input must end in a value or a
// fault without a crash or sanitizer report, and a value read must survive being
// written and read again.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader.hpp"

namespace {

struct Entry {
    std::string id;
    uint64_t size = 0;
    std::optional<std::string> thumb;
};
struct Listing {
    std::vector<Entry> entries;
    uint32_t count = 0;
    bool flag = false;
    std::string note = "n";
};

const vantrel::JsonRecord<Entry> kEntry{"Entry",
                                        {vantrel::json_text("id", &Entry::id), vantrel::json_u64("size", &Entry::size),
                                         vantrel::json_optional_text("thumb", &Entry::thumb,
                                                                     vantrel::JsonPresence::Defaulted)}};
// Uses kEntry for the elements of its list, so kEntry has to stay above it: objects in one source
// file are initialised in the order of their definitions.
const vantrel::JsonRecord<Listing> kListing{
    "Listing",
    {vantrel::json_list("entries", &Listing::entries, kEntry), vantrel::json_u32("count", &Listing::count),
     vantrel::json_bool("flag", &Listing::flag, vantrel::JsonPresence::Defaulted),
     vantrel::json_text("note", &Listing::note, vantrel::JsonPresence::Defaulted)}};

// Equal values, with doubles allowed the last-digit difference of a decimal round trip.
bool same(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number_float() && b.is_number_float()) {
        const double x = a.get<double>(), y = b.get<double>();
        // The tolerance grows with the values: around 1000 a difference of about 1e-12 still
        // passes.
        return x == y || std::fabs(x - y) <= 1e-15 * std::fmax(std::fabs(x), std::fabs(y));
    }
    // Signed, unsigned and floating numbers are distinct types here, so a number that changes its
    // kind on the way counts as a difference.
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        // The sizes are equal already, so finding each key of a in b is enough to show that b has
        // no others.
        for (auto it = a.begin(); it != a.end(); ++it) {
            if (!b.contains(it.key()) || !same(it.value(), b.at(it.key()))) return false;
        }
        return true;
    }
    if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

// libFuzzer treats the abort as a crash and saves the input that caused it.
void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto value = vantrel::read_json(text);
    if (value) {
        const auto again = vantrel::read_json(value.value().dump());
        // ok() is tested first, so a failed second read aborts here and its missing value is not
        // touched.
        check(again.ok() && same(value.value(), again.value()));
        (void)vantrel::read_json_record_from_value(value.value(), kListing);
        (void)vantrel::describe_json_value(value.value());
    } else {
        const auto& fault = value.fault();
        // Lines count from 1, and a column may not exceed the input's length, so for empty input
        // it must be 0.
        check(!fault.message.empty() && fault.line >= 1 && fault.column <= size);
    }

    // Runs on every input, valid JSON or not. Well-formed text of the wrong shape fails here as
    // well, and that fault too must name a line.
    const auto record = vantrel::read_json_record(text, kListing);
    if (!record) check(record.fault().line >= 1);
    return 0;
}
