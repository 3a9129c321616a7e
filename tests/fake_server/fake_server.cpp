#include "fake_server/fake_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "fake_server/connection.hpp"

namespace vantrel::fake_server {

namespace {

using ordered_json = nlohmann::ordered_json;

// Requests below this path steer the server itself; they match no route, so faults do not touch
// them, and they are not recorded.
const std::string control_prefix = "/_control/";

bool is_success(int status) { return status >= 200 && status <= 299; }

// Records become arrays of their members' values, in the order the replies write them.
ordered_json to_array_form(const ordered_json& value) {
    // Iterating over an object gives its values without the keys, and ordered_json keeps insertion
    // order: {"used":1,"limit":2} becomes [1,2]. Nested values are converted the same way.
    if (value.is_object()) {
        ordered_json array = ordered_json::array();
        for (const auto& member : value) array.push_back(to_array_form(member));
        return array;
    }
    if (value.is_array()) {
        ordered_json array = ordered_json::array();
        for (const auto& element : value) array.push_back(to_array_form(element));
        return array;
    }
    return value;
}

// The route of an interface request, matched below any path that the base address adds
// ("/base/api/quota" is the quota too). The id of a deletion comes back decoded.
struct Match {
    // With a route set, the request is served. Without one, wrong_method separates a known path
    // with the wrong verb (405) from an unknown path (404).
    std::optional<Route> route;
    bool wrong_method = false;
    std::string id;
};

bool is_file_or_page(const Request& request) {
    return request.method == "GET" && (request.path.starts_with("/f/") || request.path.starts_with("/v/"));
}

Match match_route(const Request& request) {
    // These are answered before routing in exchange(). Excluding them here too keeps a file path
    // that happens to contain "/api/" from using up a route's fault.
    if (request.path.starts_with(control_prefix) || is_file_or_page(request)) return {};
    auto api = request.path.find("/api/");
    if (api == std::string::npos) return {};
    // The 5 is the length of "/api/", so "/base/api/quota" leaves "quota", which must then match
    // in full.
    std::string_view rest = std::string_view(request.path).substr(api + 5);
    const std::string& method = request.method;
    auto expect = [&](Route route, std::string_view wanted) {
        return method == wanted ? Match{route, false, {}} : Match{std::nullopt, true, {}};
    };
    if (rest == "quota") return expect(Route::quota, "GET");
    if (rest == "uploads") return expect(Route::uploads, "GET");
    if (rest == "upload") return expect(Route::upload, "POST");
    if (rest == "account") return expect(Route::account, "DELETE");
    if (rest == "login") return expect(Route::login, "POST");
    if (rest == "register") return expect(Route::register_account, "POST");
    // The search starts at 7, just past "upload/", so an id containing a slash matches no route.
    // An id that cannot be decoded gives an empty match, hence a 404.
    if (rest.starts_with("upload/") && rest.find('/', 7) == std::string_view::npos) {
        Match match = expect(Route::delete_upload, "DELETE");
        auto id = percent_decode(rest.substr(7));
        if (!id) return {};
        match.id = std::move(*id);
        return match;
    }
    return {};
}

std::string oversized_body() {
    const std::string head = R"({"used":0,"limit":0,"padding":")";
    const std::string tail = "\"}";
    // The padding fills what head and tail leave, so the body is valid JSON of exactly
    // oversized_body_size bytes. That constant must not be smaller than the two together, or the
    // subtraction would wrap.
    return head + std::string(oversized_body_size - head.size() - tail.size(), 'x') + tail;
}

bool send_response(Connection& connection, const Response& response) {
    std::string head = format_head(response, response.body.size());
    // For a status that carries no body the head goes out alone, though it was formatted with the
    // body's size.
    return connection.send(carries_body(response.status) ? head + response.body : head);
}

ordered_json request_summary(const Request& request) {
    ordered_json headers = ordered_json::array();
    for (const auto& h : request.headers) headers.push_back({h.name, h.value});
    ordered_json parts = ordered_json::array();
    for (const auto& p : request.parts) {
        parts.push_back({{"name", p.name},
                         {"filename", p.filename ? ordered_json(*p.filename) : ordered_json(nullptr)},
                         {"content_type", p.content_type},
                         {"size", p.data.size()}});
    }
    ordered_json summary = {{"method", request.method}, {"target", request.target}, {"headers", headers},
                            {"body_size", request.body.size()}, {"parts", parts}};
    // The raw body is listed when there are no parsed parts, which includes a multipart body that
    // failed to parse. Otherwise each part is described by its size, not its data.
    if (request.parts.empty()) summary["body"] = request.body;
    return summary;
}

}  // namespace

FakeServer::FakeServer(Options options) : options_(options) {}

// Joins the threads, which use this object's members, before those members are destroyed.
FakeServer::~FakeServer() { stop(); }

Result<void> FakeServer::start() {
    // listen_fd_ doubles as the running mark: -1 means stopped, both here and in stop().
    if (listen_fd_ >= 0) return fail("the fake server is already running");
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    auto give_up = [this](std::string what) {
        // The message is built before the close calls, which could overwrite errno.
        std::string message = what + ": " + std::strerror(errno);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
        // Back to the stopped state, so that start() can be tried again and stop() has nothing to
        // do.
        listen_fd_ = stop_pipe_[0] = stop_pipe_[1] = -1;
        return fail(std::move(message));
    };
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return give_up("socket");
    // Lets the server take a fixed port again while connections from an earlier run still linger
    // in TIME_WAIT.
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(options_.port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return give_up("bind 127.0.0.1:" + std::to_string(options_.port));
    }
    if (::listen(listen_fd_, 128) != 0) return give_up("listen");
    socklen_t length = sizeof address;
    // With port 0 in the options the system picks a free port at bind; this reads back the one in
    // use.
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return give_up("getsockname");
    }
    port_ = ntohs(address.sin_port);
    // Started last, so no failure path above has a thread to join, and the thread finds the
    // descriptors and port ready.
    acceptor_ = std::thread([this] { accept_loop(); });
    return {};
}

void FakeServer::stop() {
    if (listen_fd_ < 0) return;
    // The stop pipe stays readable from here on: every wait of every connection sees it.
    [[maybe_unused]] auto written = ::write(stop_pipe_[1], "x", 1);
    // The acceptor goes first: it alone adds to and prunes workers_ while it runs, so after this
    // join the list can be walked without a lock. The descriptors are closed after all the joins,
    // since a thread still polling one could otherwise meet a reused number.
    acceptor_.join();
    for (auto& worker : workers_) worker.thread.join();
    workers_.clear();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    listen_fd_ = stop_pipe_[0] = stop_pipe_[1] = -1;
}

std::uint16_t FakeServer::port() const { return port_; }

// Meaningful once start() has succeeded, as the port may be chosen there. stop() leaves the port
// number as it was.
std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_.load()); }

void FakeServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors, the pending connection stays queued and poll() would report it
            // again at once. The short sleep keeps the loop from spinning until other connections
            // close theirs.
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Finished threads are collected when the next connection arrives, so the list does not
        // grow with each request served. A std::thread must be joined before it is destroyed, and
        // a set flag means that this join hardly waits.
        std::erase_if(workers_, [](Worker& worker) {
            if (!*worker.done) return false;
            worker.thread.join();
            return true;
        });
        // The flag is owned jointly by the thread and its list entry, so it stays valid while
        // entries move within the vector.
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, fd, done] {
                                serve(fd);
                                *done = true;
                            }),
                            done});
    }
}

void FakeServer::serve(int fd) {
    Connection connection(fd, stop_pipe_[0], options_.max_request);
    auto request = connection.read_head();
    std::optional<Fault> fault;
    if (request) {
        // Taken before the body is read, which a drip slows down.
        fault = take_fault(*request);
        if (fault && fault->kind == Fault::Kind::drip) connection.drip(fault->bytes, fault->delay);
        if (auto body = connection.read_body(*request); !body) request = std::unexpected(body.error());
    }
    if (!request) {
        if (request.error() == Connection::ReadError::malformed) {
            send_response(connection, error_response(400, "Malformed request"));
        } else if (request.error() == Connection::ReadError::too_large) {
            send_response(connection, error_response(413, "Request too large"));
        }
        return;
    }
    std::string outcome = exchange(connection, *request, fault);
    if (options_.log) {
        std::string line = "[fake_server] " + request->method + " " + request->target + " " + outcome + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

std::optional<Fault> FakeServer::take_fault(const Request& request) {
    auto route = match_route(request).route;
    if (!route) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = faults_.find(*route);
    if (it == faults_.end()) return std::nullopt;
    // Copied before the entry may be erased. With a count of 2, the first request leaves 1, the
    // second leaves 0 and removes the fault, and the third is answered normally. Without a count
    // the fault stays until it is cleared or replaced.
    Fault fault = it->second;
    if (it->second.count && --*it->second.count == 0) faults_.erase(it);
    return fault;
}

// Sends the reply itself and returns a short text on the outcome, which serve() puts in the log.
std::string FakeServer::exchange(Connection& connection, const Request& request, const std::optional<Fault>& fault) {
    auto reply = [&](const Response& response) {
        send_response(connection, response);
        return std::to_string(response.status);
    };
    if (request.path.starts_with(control_prefix)) return reply(answer_control(request));
    {
        std::lock_guard lock(mutex_);
        // Recorded before any answer, so a test can see a request whose reply is still delayed or
        // stalled. Requests that could not be read in full do not get this far.
        requests_.push_back(request);
    }
    if (request.method == "GET" && request.path.starts_with("/f/")) return reply(answer_file(request));
    if (request.method == "GET" && request.path.starts_with("/v/")) return reply(answer_page(request));
    Match match = match_route(request);
    if (!match.route) {
        return reply(match.wrong_method ? error_response(405, "Method not allowed") : error_response(404, "Not found"));
    }
    const Route route = *match.route;
    // Deferred because running it can change the stored data: scripted, redirected, oversized and
    // stalled replies leave the route's work undone.
    auto respond = [&] {
        return route == Route::delete_upload ? delete_upload(request, match.id) : answer(request, route);
    };

    if (!fault) return reply(respond());
    switch (fault->kind) {
        case Fault::Kind::reply:
            return reply({fault->status, fault->content_type, fault->body, {}}) + " (scripted)";
        case Fault::Kind::redirect:
            return reply({fault->status, "", "", {{"Location", fault->location}}}) + " to " + fault->location;
        case Fault::Kind::oversized:
            return reply({200, "application/json", oversized_body(), {}}) + " (oversized)";
        case Fault::Kind::stall:
            connection.hold();
            return "stalled";
        case Fault::Kind::delay:
            // The wait comes before the route's work, so a request cut off by the stop changes
            // nothing.
            if (!connection.pause(fault->delay)) return "stopped while delayed";
            return reply(respond()) + " (delayed)";
        // The slowness was already set on the connection in serve(); the reply itself is the
        // normal one.
        case Fault::Kind::drip:
            return reply(respond()) + " (dripped)";
        // The changed behaviour applies to uploads; other routes answer as usual.
        case Fault::Kind::no_poster:
            return reply(route == Route::upload ? store_upload(request, false) : respond());
        case Fault::Kind::array_form: {
            Response response = respond();
            auto value = ordered_json::parse(response.body, nullptr, false);
            // Error replies and bodies that are not JSON go out unchanged. The head is formatted
            // in send_response(), so it gets the size of the rewritten body.
            if (is_success(response.status) && !value.is_discarded()) {
                response.body = to_array_form(value).dump();
            }
            return reply(response) + " (array form)";
        }
        case Fault::Kind::stall_after_head: {
            Response response = respond();
            // The route's work is done and the head announces the full body, but no byte of it
            // follows. If the head cannot be sent, there is nobody to hold for.
            if (connection.send(format_head(response, response.body.size()))) connection.hold();
            return std::to_string(response.status) + " head, then stalled";
        }
        case Fault::Kind::cut_body: {
            Response response = respond();
            // The head is formatted for the full size while half the body follows, 50 bytes of 101
            // for instance. The connection then closes on return from serve(), so the client sees
            // the body end early.
            connection.send(format_head(response, response.body.size()) +
                            response.body.substr(0, response.body.size() / 2));
            return std::to_string(response.status) + " cut short";
        }
    }
    return "unanswered";
}

void FakeServer::set_fault(Route route, Fault fault) {
    std::lock_guard lock(mutex_);
    // A count of 0 means no requests at all, so it removes the route's fault; take_fault() thus
    // does not meet a 0 that its decrement would wrap. An absent count is not equal to 0 and is
    // stored as unlimited.
    if (fault.count == 0u) {
        faults_.erase(route);
    } else {
        faults_.insert_or_assign(route, std::move(fault));
    }
}

void FakeServer::clear_fault(Route route) {
    std::lock_guard lock(mutex_);
    faults_.erase(route);
}

void FakeServer::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<Request> FakeServer::requests() const {
    // The copy is made under the lock, so callers can go through it while connections keep adding
    // requests.
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

Response FakeServer::answer_control(const Request& request) {
    std::string what = request.path.substr(control_prefix.size());
    if (what == "fault" && request.method == "POST") {
        auto spec = parse_fault_spec(request.body);
        if (!spec) return error_response(400, spec.error());
        if (spec->fault) {
            set_fault(spec->route, std::move(*spec->fault));
        } else {
            clear_fault(spec->route);
        }
        return json_response(200, {{"ok", true}});
    }
    if (what == "faults" && request.method == "DELETE") {
        clear_faults();
        return json_response(200, {{"ok", true}});
    }
    if (what == "account" && request.method == "POST") {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("email") || !body.contains("password") ||
            !body["email"].is_string() || !body["password"].is_string()) {
            return error_response(400, "email and password are required");
        }
        return json_response(200, {{"api_key", add_account(body["email"], body["password"])}});
    }
    if (what == "copies" && request.method == "POST") {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("api_key") || !body["api_key"].is_string() || !body.contains("id") ||
            !body["id"].is_string() || !body.contains("count") || !body["count"].is_number_unsigned()) {
            return error_response(400, "api_key, id and count are required");
        }
        if (!copy_upload(body["api_key"], body["id"], body["count"])) return error_response(404, "Upload not found");
        return json_response(200, {{"ok", true}});
    }
    if (what == "requests" && request.method == "GET") {
        ordered_json list = ordered_json::array();
        for (const auto& r : requests()) list.push_back(request_summary(r));
        return json_response(200, list);
    }
    if (what == "requests" && request.method == "DELETE") {
        clear_requests();
        return json_response(200, {{"ok", true}});
    }
    return error_response(404, "Not found");
}

std::uint16_t unused_port() {
    // Chosen on the first call and the same for the rest of the process. The socket is bound but
    // does not listen, so connections to the port are refused while the system gives it to no one
    // else.
    static const std::uint16_t port = [] {
        // The socket is never closed: its port stays ours.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The zeroed address asks for port 0, which lets the system choose; getsockname() then
        // tells which port it was.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        return ntohs(address.sin_port);
    }();
    return port;
}

}  // namespace vantrel::fake_server
