/*
 * Turns fault text such as upload*2=status:503:busy into a route and a Fault, and builds the same
 * Fault values for tests that script them in code. parse_fault_spec takes off the route and count,
 * then parse_fault picks the kind and calls the matching static maker, so text and code give equal
 * faults. Bad text comes back as an error naming the problem, and no state is kept between calls.
 */
#include "fake_server/fault.hpp"

#include <array>
#include <charconv>

namespace vantrel::fake_server {

namespace {

// Read in both directions, by route_name and parse_route. A route left out of this table would get
// an empty name and could not be given as text.
constexpr std::array<std::pair<Route, std::string_view>, 7> route_names{{
    {Route::quota, "quota"},
    {Route::uploads, "uploads"},
    {Route::delete_upload, "delete_upload"},
    {Route::account, "account"},
    {Route::login, "login"},
    {Route::register_account, "register"},
    {Route::upload, "upload"},
}};

// Fields a maker does not set keep the struct's defaults, so count stays unset.
Fault of_kind(Fault::Kind kind) {
    Fault fault;
    fault.kind = kind;
    return fault;
}

// The whole text must be the number: "50ms" stops short of the end and is refused, as are a
// leading space, a plus sign and a value too large for N. A signed N accepts "-5", so callers
// check ranges themselves.
template <class N>
std::optional<N> parse_number(std::string_view text) {
    N value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

Result<Fault> parse_fault(std::string_view text) {
    // Only the first colon ends the kind. In "status:503:a:b" the argument is "503:a:b", and the
    // body keeps its own colon as "a:b".
    auto colon = text.find(':');
    std::string_view kind = text.substr(0, colon);
    std::string_view argument = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    bool has_argument = colon != std::string_view::npos;
    auto plain = [&](Fault fault) -> Result<Fault> {
        // Decided by the colon, not by the argument's length, so "stall:" is refused too.
        if (has_argument) return fail("the fault " + std::string(kind) + " takes no argument");
        return fault;
    };
    if (kind == "status") {
        auto code_end = argument.find(':');
        auto code = parse_number<int>(argument.substr(0, code_end));
        if (!code || *code < 100 || *code > 999) return fail("status needs a code from 100 to 999");
        return Fault::reply(*code, code_end == std::string_view::npos ? "" : std::string(argument.substr(code_end + 1)));
    }
    if (kind == "delay") {
        auto ms = parse_number<unsigned>(argument);
        if (!ms) return fail("delay needs a number of milliseconds");
        return Fault::delayed(std::chrono::milliseconds(*ms));
    }
    if (kind == "redirect") {
        int status = 307;
        auto code_end = argument.find(':');
        // A leading number counts as the status only when a colon follows it: "302:/next" gives
        // 302 and "/next". An absolute URL also has a colon, but its scheme is no number, so the
        // whole argument stays the location with status 307.
        if (auto code = parse_number<int>(argument.substr(0, code_end)); code && code_end != std::string_view::npos) {
            if (*code < 300 || *code > 399) return fail("a redirect status is from 300 to 399");
            status = *code;
            argument = argument.substr(code_end + 1);
        }
        if (argument.empty()) return fail("redirect needs a location");
        return Fault::redirect(std::string(argument), status);
    }
    if (kind == "drip") {
        auto bytes_end = argument.find(':');
        auto bytes = parse_number<std::size_t>(argument.substr(0, bytes_end));
        auto ms = bytes_end == std::string_view::npos ? std::nullopt
                                                      : parse_number<unsigned>(argument.substr(bytes_end + 1));
        // "drip:4096:50" means 4096 bytes every 50 ms. Zero milliseconds is accepted, zero bytes
        // is not.
        if (!bytes || *bytes == 0 || !ms) return fail("drip needs a number of bytes and of milliseconds");
        return Fault::drip(*bytes, std::chrono::milliseconds(*ms));
    }
    if (kind == "invalid-json") return plain(Fault::invalid_json());
    if (kind == "array") return plain(Fault::array_form());
    if (kind == "stall") return plain(Fault::stall());
    if (kind == "stall-head") return plain(Fault::stall_after_head());
    if (kind == "cut") return plain(Fault::cut_body());
    if (kind == "no-poster") return plain(Fault::no_poster());
    if (kind == "oversized") return plain(Fault::oversized());
    return fail("unknown fault: " + std::string(kind));
}

}  // namespace

std::string_view route_name(Route route) {
    for (auto [r, name] : route_names) {
        if (r == route) return name;
    }
    return {};
}

std::optional<Route> parse_route(std::string_view name) {
    for (auto [route, n] : route_names) {
        if (n == name) return route;
    }
    return std::nullopt;
}

Fault Fault::reply(int status, std::string body, std::string content_type) {
    Fault fault = of_kind(Kind::reply);
    fault.status = status;
    fault.body = std::move(body);
    fault.content_type = std::move(content_type);
    return fault;
}

// The text stops right after a key's colon, so a JSON parser fails although the status reports
// success.
Fault Fault::invalid_json() { return reply(200, R"({"used":12,"limit":)"); }
Fault Fault::array_form() { return of_kind(Kind::array_form); }
Fault Fault::delayed(std::chrono::milliseconds delay) {
    Fault fault = of_kind(Kind::delay);
    fault.delay = delay;
    return fault;
}
Fault Fault::stall() { return of_kind(Kind::stall); }
Fault Fault::stall_after_head() { return of_kind(Kind::stall_after_head); }
Fault Fault::cut_body() { return of_kind(Kind::cut_body); }
Fault Fault::redirect(std::string location, int status) {
    Fault fault = of_kind(Kind::redirect);
    fault.status = status;
    fault.location = std::move(location);
    return fault;
}
Fault Fault::no_poster() { return of_kind(Kind::no_poster); }
Fault Fault::oversized() { return of_kind(Kind::oversized); }
Fault Fault::drip(std::size_t bytes, std::chrono::milliseconds every) {
    Fault fault = of_kind(Kind::drip);
    fault.bytes = bytes;
    // The pause between pieces shares the field that delayed() uses for its single wait.
    fault.delay = every;
    return fault;
}

// Works on a copy, so one fault can be reused with different counts.
Fault Fault::times(unsigned n) const {
    Fault fault = *this;
    fault.count = n;
    return fault;
}

Result<FaultSpec> parse_fault_spec(std::string_view spec) {
    // Splitting at the first equals sign leaves later ones to the fault, as in a redirect URL with
    // a query.
    auto eq = spec.find('=');
    if (eq == std::string_view::npos) return fail("a fault reads ROUTE=FAULT");
    std::string_view route_text = spec.substr(0, eq);
    std::optional<unsigned> count;
    if (auto star = route_text.find('*'); star != std::string_view::npos) {
        // An asterisk with nothing after it fails here as well, since empty text is no number.
        count = parse_number<unsigned>(route_text.substr(star + 1));
        if (!count || *count == 0) return fail("the count after * must be a positive number");
        route_text = route_text.substr(0, star);
    }
    auto route = parse_route(route_text);
    if (!route) return fail("unknown route: " + std::string(route_text));
    std::string_view fault_text = spec.substr(eq + 1);
    // A count before "none" is still checked above, then dropped.
    if (fault_text == "none") return FaultSpec{*route, std::nullopt};
    auto fault = parse_fault(fault_text);
    if (!fault) return fail(fault.error());
    if (count) fault->count = count;
    return FaultSpec{*route, std::move(*fault)};
}

}  // namespace vantrel::fake_server
