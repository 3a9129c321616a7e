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

    Connection(int fd, int stop_fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads one whole request: its head, then a Content-Length or chunked body (after
    // answering "Expect: 100-continue"), then its multipart parts.
    std::expected<Request, ReadError> read_request();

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
    std::expected<std::string, ReadError> read_body(const Request& request);

    int fd_;
    int stop_fd_;
    std::string buffer_;
};

}  // namespace vantrel::fake_server
