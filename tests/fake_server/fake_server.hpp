#pragma once
// A stateful stand-in for the upload server on 127.0.0.1: accounts with their API keys,
// each account's uploads and quota, every request recorded, and faults scripted per route.
// One thread accepts, one thread serves each connection; every accessor is thread-safe.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "fake_server/fault.hpp"
#include "fake_server/http.hpp"

namespace vantrel::fake_server {

class Connection;

inline constexpr std::uint64_t default_limit = 1024ull * 1024 * 1024;
inline constexpr std::size_t default_max_request = 256 * 1024 * 1024;

struct Options {
    std::uint16_t port = 0;  // 0: any free port
    std::uint64_t limit = default_limit;  // storage limit of every account, in bytes
    std::size_t max_request = default_max_request;  // a longer request body gets 413
    bool log = false;  // one line per exchange on standard error
};

// One stored upload as the list reports it.
struct Upload {
    std::string id;
    std::string file_type;  // "mp4", "gif" or "png"
    std::uint64_t size = 0;  // bytes of the stored capture files
    std::uint64_t created_at = 0;  // milliseconds since the Unix epoch
    std::string url;  // the main file: the MP4 (or screenshot), else the GIF
    std::string page_url;
    std::optional<std::string> gif_url;
    std::optional<std::string> thumb_url;
};

class FakeServer {
public:
    explicit FakeServer(Options options = {});
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    Result<void> start();
    void stop();  // ends every exchange under way, stalled ones included

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"

    // Creates the account (or replaces its password) and gives its API key.
    std::string add_account(const std::string& email, const std::string& password);

    void set_fault(Route route, Fault fault);
    void clear_fault(Route route);
    void clear_faults();

    std::vector<Request> requests() const;  // in the order they arrived; control requests left out
    void clear_requests();
    std::vector<Upload> uploads(const std::string& api_key) const;
    // Adds `count` copies of an upload of the account, each with its own id and its own
    // copies of the files, newer than the original: a long list without as many
    // uploads. False when there is no such account or upload.
    bool copy_upload(const std::string& api_key, const std::string& id, std::size_t count);

private:
    struct StoredFile {
        std::string content_type;
        std::string bytes;
    };
    struct Account {
        std::string email;
        std::string password;
        std::string api_key;
        std::vector<Upload> uploads;
    };

    void accept_loop();
    void serve(int fd);
    // The fault scripted for the request's route, counted as used.
    std::optional<Fault> take_fault(const Request& request);
    // What happened, for the log.
    std::string exchange(Connection& connection, const Request& request, const std::optional<Fault>& fault);
    Response answer(const Request& request, Route route);
    Response answer_control(const Request& request);
    Response answer_file(const Request& request);
    Response answer_page(const Request& request);
    Response login(const Request& request);
    Response register_account(const Request& request);
    Response delete_account(const Request& request);
    Response quota(const Request& request);
    Response list_uploads(const Request& request);
    Response delete_upload(const Request& request, const std::string& id);
    Response store_upload(const Request& request, bool takes_poster);

    // Callers hold mutex_.
    Account* account_for(const Request& request);
    std::uint64_t used(const Account& account) const;
    void erase_files(const std::string& upload_id);
    std::string new_key();
    std::string add_account_locked(const std::string& email, const std::string& password);

    Options options_;
    std::atomic<std::uint16_t> port_{0};
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread acceptor_;

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_;  // touched by the accepting thread, and by stop() once it has ended

    mutable std::mutex mutex_;
    std::vector<Account> accounts_;
    std::map<std::string, StoredFile> files_;  // by file name under /f/
    std::map<Route, Fault> faults_;
    std::vector<Request> requests_;
    std::uint64_t next_upload_ = 1;
};

// A port on 127.0.0.1 that refuses connections, for tests that need an address
// nobody answers on: it stays bound, without a listener, for the life of the
// program, so no server can take it in the meantime.
std::uint16_t unused_port();

}  // namespace vantrel::fake_server
