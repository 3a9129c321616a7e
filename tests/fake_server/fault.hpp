#pragma once
// The routes of the upload server's interface and the faults a test can script on them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace vantrel::fake_server {

enum class Route {
    quota,             // GET /api/quota
    uploads,           // GET /api/uploads
    delete_upload,     // DELETE /api/upload/{id}
    account,           // DELETE /api/account
    login,             // POST /api/login
    register_account,  // POST /api/register
    upload,            // POST /api/upload
};

// "quota", "uploads", "delete_upload", "account", "login", "register", "upload".
std::string_view route_name(Route route);
std::optional<Route> parse_route(std::string_view name);

// The bodies that oversized replies carry: one byte over what a client should accept.
inline constexpr std::size_t oversized_body_size = 16 * 1024 * 1024 + 1;

struct Fault {
    enum class Kind {
        reply,             // `status` with `body` and `content_type` instead of the route's answer
        array_form,        // the route's answer, records written as JSON arrays in member order
        delay,             // the route's answer after `delay`
        stall,             // the request is read, then nothing is sent until the client goes
        stall_after_head,  // the head of the route's answer, then nothing until the client goes
        cut_body,          // the head of the route's answer and half its body, then the connection closes
        redirect,          // `status` (a 3xx) with Location `location`
        no_poster,         // a "thumb" part gets 400 with "LIMIT_UNEXPECTED_FILE"; else the answer
        oversized,         // 200 with a JSON body of `oversized_body_size` bytes
        drip,              // the request body read and the route's answer sent `bytes` at a time, `delay` apart
    };

    Kind kind = Kind::reply;
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string location;
    std::chrono::milliseconds delay{0};
    std::size_t bytes = 0;
    std::optional<unsigned> count;  // the fault serves this many requests, then is gone; unset: until cleared

    static Fault reply(int status, std::string body, std::string content_type = "application/json");
    static Fault invalid_json();  // 200 with a JSON text cut short
    static Fault array_form();
    static Fault delayed(std::chrono::milliseconds delay);
    static Fault stall();
    static Fault stall_after_head();
    static Fault cut_body();
    static Fault redirect(std::string location, int status = 307);
    static Fault no_poster();
    static Fault oversized();
    static Fault drip(std::size_t bytes, std::chrono::milliseconds every);

    Fault times(unsigned n) const;
};

// A fault given as text, as the standalone program and its control endpoint take it:
//   ROUTE[*N]=status:CODE[:BODY] | invalid-json | array | delay:MS | stall | stall-head | cut
//            | redirect:[CODE:]URL | no-poster | oversized | drip:BYTES:MS | none
// "none" (no fault) clears the route. *N makes the fault serve N requests.
struct FaultSpec {
    Route route;
    std::optional<Fault> fault;
};
Result<FaultSpec> parse_fault_spec(std::string_view spec);

}  // namespace vantrel::fake_server
