#include "fake_server/fake_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "fake_server/connection.hpp"

namespace vantrel::fake_server {

namespace {

using ordered_json = nlohmann::ordered_json;

const std::string control_prefix = "/_control/";

std::string hex(std::uint64_t value, int digits) {
    char text[17];
    std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

Response json_reply(int status, const ordered_json& value) {
    return {status, "application/json", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
}

Response error_reply(int status, std::string_view message) {
    return json_reply(status, ordered_json{{"error", message}});
}

bool is_success(int status) { return status >= 200 && status <= 299; }

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Records become arrays of their members' values, in the order the replies write them.
ordered_json to_array_form(const ordered_json& value) {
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

std::string lower_extension(const std::optional<std::string>& filename) {
    if (!filename) return {};
    auto dot = filename->rfind('.');
    if (dot == std::string::npos) return {};
    std::string extension = filename->substr(dot + 1);
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension;
}

// The route of an interface request, matched below any path that the base address adds
// ("/base/api/quota" is the quota too). The id of a deletion comes back decoded.
struct Match {
    std::optional<Route> route;
    bool wrong_method = false;
    std::string id;
};

Match match_route(const Request& request) {
    auto api = request.path.find("/api/");
    if (api == std::string::npos) return {};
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
    return head + std::string(oversized_body_size - head.size() - tail.size(), 'x') + tail;
}

bool send_response(Connection& connection, const Response& response) {
    std::string head = format_head(response, response.body.size());
    bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    return connection.send(bodiless ? head : head + response.body);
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
    if (request.parts.empty()) summary["body"] = request.body;
    return summary;
}

}  // namespace

FakeServer::FakeServer(Options options) : options_(options) {}

FakeServer::~FakeServer() { stop(); }

Result<void> FakeServer::start() {
    if (listen_fd_ >= 0) return fail("the fake server is already running");
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    auto give_up = [this](std::string what) {
        std::string message = what + ": " + std::strerror(errno);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
        listen_fd_ = stop_pipe_[0] = stop_pipe_[1] = -1;
        return fail(std::move(message));
    };
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return give_up("socket");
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
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return give_up("getsockname");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
    return {};
}

void FakeServer::stop() {
    if (listen_fd_ < 0) return;
    // The stop pipe stays readable from here on: every wait of every connection sees it.
    [[maybe_unused]] auto written = ::write(stop_pipe_[1], "x", 1);
    acceptor_.join();
    for (auto& worker : workers_) worker.thread.join();
    workers_.clear();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    listen_fd_ = stop_pipe_[0] = stop_pipe_[1] = -1;
}

std::uint16_t FakeServer::port() const { return port_; }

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
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::erase_if(workers_, [](Worker& worker) {
            if (!*worker.done) return false;
            worker.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, fd, done] {
                                serve(fd);
                                *done = true;
                            }),
                            done});
    }
}

void FakeServer::serve(int fd) {
    Connection connection(fd, stop_pipe_[0]);
    auto request = connection.read_request();
    if (!request) {
        if (request.error() == Connection::ReadError::malformed) {
            send_response(connection, error_reply(400, "Malformed request"));
        } else if (request.error() == Connection::ReadError::too_large) {
            send_response(connection, error_reply(413, "Request too large"));
        }
        return;
    }
    std::string outcome = exchange(connection, *request);
    if (options_.log) {
        std::string line = "[fake_server] " + request->method + " " + request->target + " " + outcome + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

std::string FakeServer::exchange(Connection& connection, const Request& request) {
    auto reply = [&](const Response& response) {
        send_response(connection, response);
        return std::to_string(response.status);
    };
    if (request.path.starts_with(control_prefix)) return reply(answer_control(request));
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    if (request.method == "GET" && request.path.starts_with("/f/")) return reply(answer_file(request));
    if (request.method == "GET" && request.path.starts_with("/v/")) return reply(answer_page(request));
    Match match = match_route(request);
    if (!match.route) {
        return reply(match.wrong_method ? error_reply(405, "Method not allowed") : error_reply(404, "Not found"));
    }
    const Route route = *match.route;
    auto respond = [&] {
        return route == Route::delete_upload ? delete_upload(request, match.id) : answer(request, route);
    };

    std::optional<Fault> fault;
    {
        std::lock_guard lock(mutex_);
        if (auto it = faults_.find(route); it != faults_.end()) {
            fault = it->second;
            if (it->second.count && --*it->second.count == 0) faults_.erase(it);
        }
    }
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
            if (!connection.pause(fault->delay)) return "stopped while delayed";
            return reply(respond()) + " (delayed)";
        case Fault::Kind::no_poster:
            return reply(route == Route::upload ? store_upload(request, false) : respond());
        case Fault::Kind::array_form: {
            Response response = respond();
            auto value = ordered_json::parse(response.body, nullptr, false);
            if (is_success(response.status) && !value.is_discarded()) {
                response.body = to_array_form(value).dump();
            }
            return reply(response) + " (array form)";
        }
        case Fault::Kind::stall_after_head: {
            Response response = respond();
            if (connection.send(format_head(response, response.body.size()))) connection.hold();
            return std::to_string(response.status) + " head, then stalled";
        }
        case Fault::Kind::cut_body: {
            Response response = respond();
            connection.send(format_head(response, response.body.size()) +
                            response.body.substr(0, response.body.size() / 2));
            return std::to_string(response.status) + " cut short";
        }
    }
    return "unanswered";
}

Response FakeServer::answer(const Request& request, Route route) {
    switch (route) {
        case Route::quota: return quota(request);
        case Route::uploads: return list_uploads(request);
        case Route::account: return delete_account(request);
        case Route::login: return login(request);
        case Route::register_account: return register_account(request);
        case Route::upload: return store_upload(request, true);
        case Route::delete_upload: break;  // needs its id: see serve()
    }
    return error_reply(404, "Not found");
}

std::string FakeServer::add_account(const std::string& email, const std::string& password) {
    std::lock_guard lock(mutex_);
    return add_account_locked(email, password);
}

std::string FakeServer::add_account_locked(const std::string& email, const std::string& password) {
    for (auto& account : accounts_) {
        if (account.email == email) {
            account.password = password;
            return account.api_key;
        }
    }
    accounts_.push_back({email, password, new_key(), {}});
    return accounts_.back().api_key;
}

std::string FakeServer::new_key() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return "vk_" + hex(generator(), 16) + hex(generator(), 16);
}

void FakeServer::set_fault(Route route, Fault fault) {
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::vector<Upload> FakeServer::uploads(const std::string& api_key) const {
    std::lock_guard lock(mutex_);
    for (const auto& account : accounts_) {
        if (account.api_key == api_key) return account.uploads;
    }
    return {};
}

FakeServer::Account* FakeServer::account_for(const Request& request) {
    auto key = request.header("X-API-Key");
    if (!key) return nullptr;
    for (auto& account : accounts_) {
        if (account.api_key == *key) return &account;
    }
    return nullptr;
}

void FakeServer::erase_files(const std::string& upload_id) {
    std::erase_if(files_, [&](const auto& entry) {
        return entry.first.starts_with(upload_id + ".") || entry.first.starts_with(upload_id + "-");
    });
}

std::uint64_t FakeServer::used(const Account& account) const {
    std::uint64_t total = 0;
    for (const auto& upload : account.uploads) total += upload.size;
    return total;
}

namespace {

struct Credentials {
    std::string email;
    std::string password;
};

std::optional<Credentials> read_credentials(const Request& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("email") || !body.contains("password") || !body["email"].is_string() ||
        !body["password"].is_string()) {
        return std::nullopt;
    }
    Credentials credentials{body["email"].get<std::string>(), body["password"].get<std::string>()};
    if (credentials.email.empty() || credentials.password.empty()) return std::nullopt;
    return credentials;
}

ordered_json auth_record(const std::string& api_key, const std::string& email) {
    return {{"api_key", api_key}, {"email", email}};
}

}  // namespace

Response FakeServer::login(const Request& request) {
    auto credentials = read_credentials(request);
    if (!credentials) return error_reply(400, "Email and password are required");
    std::lock_guard lock(mutex_);
    for (const auto& account : accounts_) {
        if (account.email == credentials->email && account.password == credentials->password) {
            return json_reply(200, auth_record(account.api_key, account.email));
        }
    }
    return error_reply(401, "Invalid email or password");
}

Response FakeServer::register_account(const Request& request) {
    auto credentials = read_credentials(request);
    if (!credentials) return error_reply(400, "Email and password are required");
    if (credentials->password.size() < 6) return error_reply(400, "Password must be at least 6 characters");
    std::lock_guard lock(mutex_);
    for (const auto& account : accounts_) {
        if (account.email == credentials->email) return error_reply(409, "Email already registered");
    }
    std::string key = add_account_locked(credentials->email, credentials->password);
    return json_reply(200, auth_record(key, credentials->email));
}

Response FakeServer::delete_account(const Request& request) {
    std::lock_guard lock(mutex_);
    Account* account = account_for(request);
    if (account == nullptr) return error_reply(401, "Invalid API key");
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("password") || !body["password"].is_string()) {
        return error_reply(400, "Password is required");
    }
    if (body["password"].get<std::string>() != account->password) return error_reply(401, "Invalid password");
    for (const auto& upload : account->uploads) erase_files(upload.id);
    std::erase_if(accounts_, [&](const Account& a) { return &a == account; });
    return json_reply(200, {{"success", true}});
}

Response FakeServer::quota(const Request& request) {
    std::lock_guard lock(mutex_);
    Account* account = account_for(request);
    if (account == nullptr) return error_reply(401, "Invalid API key");
    return json_reply(200, {{"used", used(*account)}, {"limit", options_.limit}});
}

Response FakeServer::list_uploads(const Request& request) {
    std::lock_guard lock(mutex_);
    Account* account = account_for(request);
    if (account == nullptr) return error_reply(401, "Invalid API key");
    ordered_json entries = ordered_json::array();
    for (auto it = account->uploads.rbegin(); it != account->uploads.rend(); ++it) {  // newest first
        entries.push_back({{"id", it->id},
                           {"url", it->url},
                           {"page_url", it->page_url},
                           {"file_type", it->file_type},
                           {"size", it->size},
                           {"created_at", it->created_at},
                           {"thumb_url", it->thumb_url ? ordered_json(*it->thumb_url) : ordered_json(nullptr)}});
    }
    return json_reply(200, {{"uploads", entries}, {"used", used(*account)}, {"limit", options_.limit}});
}

Response FakeServer::delete_upload(const Request& request, const std::string& id) {
    std::lock_guard lock(mutex_);
    Account* account = account_for(request);
    if (account == nullptr) return error_reply(401, "Invalid API key");
    auto found = std::ranges::find(account->uploads, id, &Upload::id);
    if (found == account->uploads.end()) return error_reply(404, "Upload not found");
    erase_files(id);
    account->uploads.erase(found);
    return json_reply(200, {{"success", true}, {"used", used(*account)}, {"limit", options_.limit}});
}

Response FakeServer::store_upload(const Request& request, bool takes_poster) {
    std::lock_guard lock(mutex_);
    Account* account = account_for(request);
    if (account == nullptr) return error_reply(401, "Invalid API key");
    for (const auto& part : request.parts) {
        bool known = part.name == "mp4" || part.name == "gif" || (takes_poster && part.name == "thumb");
        bool repeated = &part != request.part(part.name);
        if (!known || repeated) {
            return json_reply(400, {{"error", "Unexpected field"}, {"code", "LIMIT_UNEXPECTED_FILE"},
                                    {"field", part.name}});
        }
    }
    const Part* main = request.part("mp4");
    const Part* gif = request.part("gif");
    const Part* thumb = request.part("thumb");
    if (main == nullptr && gif == nullptr) return error_reply(400, "No file uploaded");

    std::uint64_t size = (main ? main->data.size() : 0) + (gif ? gif->data.size() : 0);
    if (used(*account) + size > options_.limit) return error_reply(413, "Storage limit exceeded");

    Upload upload;
    upload.id = hex(next_upload_++, 8);
    upload.size = size;
    upload.created_at = now_ms();
    upload.page_url = base_url() + "/v/" + upload.id;
    auto store = [&](std::string name, const Part& part) {
        auto extension = name.substr(name.rfind('.') + 1);
        files_[name] = {std::string(content_type_for_extension(extension)), part.data};
        return base_url() + "/f/" + name;
    };
    if (main != nullptr) {
        // A screenshot arrives as the "mp4" part holding a PNG under its .png name.
        upload.file_type = lower_extension(main->filename) == "png" ? "png" : "mp4";
        upload.url = store(upload.id + "." + upload.file_type, *main);
    }
    if (gif != nullptr) {
        upload.gif_url = store(upload.id + ".gif", *gif);
        if (main == nullptr) {
            upload.file_type = "gif";
            upload.url = *upload.gif_url;
        }
    }
    if (thumb != nullptr) upload.thumb_url = store(upload.id + "-thumb.jpg", *thumb);
    account->uploads.push_back(upload);

    return json_reply(200, {{"mp4", upload.url},
                            {"gif", upload.gif_url ? ordered_json(*upload.gif_url) : ordered_json(nullptr)},
                            {"used", used(*account)},
                            {"limit", options_.limit}});
}

Response FakeServer::answer_file(const Request& request) {
    std::string name = request.path.substr(3);
    std::lock_guard lock(mutex_);
    auto found = files_.find(name);
    if (found == files_.end()) return error_reply(404, "Not found");
    const StoredFile& file = found->second;
    const std::uint64_t size = file.bytes.size();
    auto range = request.header("Range");
    if (!range || !range->starts_with("bytes=") || range->find(',') != std::string::npos) {
        return {200, file.content_type, file.bytes, {{"Accept-Ranges", "bytes"}}};
    }
    // One range, "bytes=FIRST-[LAST]", as media players ask for them.
    std::string_view spec = std::string_view(*range).substr(6);
    auto dash = spec.find('-');
    std::uint64_t first = 0;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    auto parse = [](std::string_view text, std::uint64_t& out) {
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
        return error == std::errc{} && end == text.data() + text.size() && !text.empty();
    };
    if (dash == std::string_view::npos || !parse(spec.substr(0, dash), first) ||
        (dash + 1 < spec.size() && !parse(spec.substr(dash + 1), last))) {
        return {200, file.content_type, file.bytes, {{"Accept-Ranges", "bytes"}}};
    }
    if (first >= size || last < first) {
        return {416, "", "", {{"Content-Range", "bytes */" + std::to_string(size)}}};
    }
    last = std::min(last, size - 1);
    return {206, file.content_type, file.bytes.substr(first, last - first + 1),
            {{"Accept-Ranges", "bytes"}, {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)}}};
}

Response FakeServer::answer_page(const Request& request) {
    std::string id = request.path.substr(3);
    std::lock_guard lock(mutex_);
    for (const auto& account : accounts_) {
        for (const auto& upload : account.uploads) {
            if (upload.id != id) continue;
            std::string media = upload.file_type == "mp4"
                                    ? R"(<video src=")" + upload.url + R"(" controls autoplay loop></video>)"
                                    : R"(<img src=")" + upload.url + R"(" alt="">)";
            return {200, "text/html; charset=utf-8",
                    "<!doctype html><meta charset=utf-8><title>Upload " + id + "</title>" + media + "\n", {}};
        }
    }
    return {404, "text/plain", "Not found", {}};
}

Response FakeServer::answer_control(const Request& request) {
    std::string what = request.path.substr(control_prefix.size());
    if (what == "fault" && request.method == "POST") {
        auto spec = parse_fault_spec(request.body);
        if (!spec) return error_reply(400, spec.error());
        if (spec->fault) {
            set_fault(spec->route, std::move(*spec->fault));
        } else {
            clear_fault(spec->route);
        }
        return json_reply(200, {{"ok", true}});
    }
    if (what == "faults" && request.method == "DELETE") {
        clear_faults();
        return json_reply(200, {{"ok", true}});
    }
    if (what == "account" && request.method == "POST") {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("email") || !body.contains("password") ||
            !body["email"].is_string() || !body["password"].is_string()) {
            return error_reply(400, "email and password are required");
        }
        return json_reply(200, {{"api_key", add_account(body["email"], body["password"])}});
    }
    if (what == "requests" && request.method == "GET") {
        ordered_json list = ordered_json::array();
        for (const auto& r : requests()) list.push_back(request_summary(r));
        return json_reply(200, list);
    }
    if (what == "requests" && request.method == "DELETE") {
        clear_requests();
        return json_reply(200, {{"ok", true}});
    }
    return error_reply(404, "Not found");
}

}  // namespace vantrel::fake_server
