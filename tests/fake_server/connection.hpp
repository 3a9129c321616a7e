#pragma once
// One accepted client socket. Every wait also watches the server's stop signal, so a
// stalled or slow exchange ends as soon as the server stops.

#include <chrono>
#include <string>
#include <string_view>

#include "fake_server/http.hpp"

namespace vantrel::fake_server {

class Connection {
public:
    enum class ReadError { closed, malformed, too_large };

    // A request body over `max_body` bytes is not read: too_large.
    Connection(int fd, int stop_fd, std::size_t max_body);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads a request head.
    std::expected<Request, ReadError> read_head();
    // Reads the request's Content-Length or chunked body (after answering "Expect:
    // 100-continue"), then its multipart parts.
    std::expected<void, ReadError> read_body(Request& request);

    // From here on the socket is read and written `bytes` at a time, `every` apart.
    void drip(std::size_t bytes, std::chrono::milliseconds every);

    // False once the client has gone or the server stops.
    bool send(std::string_view bytes);

    // Holds the connection open, sending nothing, until the client goes or the server stops.
    void hold();

    // False when the server stops during the wait.
    bool pause(std::chrono::milliseconds duration);

private:
    enum class Wait { ready, stopped, timeout };
    Wait wait_for(short events, int timeout_ms);
    bool fill();  // appends what the socket has to buffer_; false on end, error or stop
    std::expected<std::string, ReadError> read_body_bytes(const Request& request);

    int fd_;
    int stop_fd_;
    std::size_t max_body_;
    std::string buffer_;
    std::size_t drip_bytes_ = 0;  // 0: no drip
    std::chrono::milliseconds drip_every_{0};
};

}  // namespace vantrel::fake_server
