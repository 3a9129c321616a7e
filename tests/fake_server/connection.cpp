/*
 * Reads HTTP requests from one socket and sends bytes back, with each wait also watching a stop
 * descriptor so that a blocked connection can be ended from outside. A caller takes the head
 * first, then passes the same request on for its body. Both draw on one buffer, which fill()
 * extends and the parsers cut from the front, so bytes received past one part stay for the next.
 * Setting a drip slows reading and sending alike.
 */
#include "fake_server/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace vantrel::fake_server {

namespace {

constexpr std::size_t max_head_size = 64 * 1024;

}  // namespace

Connection::Connection(int fd, int stop_fd, std::size_t max_body) : fd_(fd), stop_fd_(stop_fd), max_body_(max_body) {}

// The connection owns the client socket only; the stop descriptor is left open.
Connection::~Connection() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
}

Connection::Wait Connection::wait_for(short events, int timeout_ms) {
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, 2, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        // The stop is checked before readiness, so it wins even when the socket has data waiting.
        if (n < 0 || fds[1].revents != 0) return Wait::stopped;
        if (n == 0) return Wait::timeout;
        return Wait::ready;
    }
}

// Zero bytes, tested by fill() and send(), turns the slowing off.
void Connection::drip(std::size_t bytes, std::chrono::milliseconds every) {
    drip_bytes_ = bytes;
    drip_every_ = every;
}

// False stands for the stop, the peer's end and a socket error alike; callers choose the error
// from what they were reading.
bool Connection::fill() {
    if (drip_bytes_ > 0 && !pause(drip_every_)) return false;
    if (wait_for(POLLIN, -1) != Wait::ready) return false;
    char chunk[64 * 1024];
    const std::size_t size = drip_bytes_ > 0 ? std::min(drip_bytes_, sizeof chunk) : sizeof chunk;
    for (;;) {
        ssize_t n = ::recv(fd_, chunk, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The pause precedes each piece: with a drip of 10, 25 bytes go out as 10, 10 and 5 after
        // three pauses.
        if (drip_bytes_ > 0 && !pause(drip_every_)) return false;
        if (wait_for(POLLOUT, -1) != Wait::ready) return false;
        const std::size_t size = drip_bytes_ > 0 ? std::min(drip_bytes_, bytes.size()) : bytes.size();
        // Without MSG_DONTWAIT a full socket buffer could block here, out of the stop's reach;
        // instead the loop goes back to waiting. MSG_NOSIGNAL turns a closed peer into an error
        // return rather than a SIGPIPE.
        ssize_t n = ::send(fd_, bytes.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Connection::hold() {
    // Whatever the client still sends is read and dropped; its end or the stop ends the hold.
    while (fill()) buffer_.clear();
}

bool Connection::pause(std::chrono::milliseconds duration) {
    // A fixed deadline keeps an interrupted poll from lengthening the pause, as each round waits
    // only for what is left.
    auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd stop = {stop_fd_, POLLIN, 0};
        int n = ::poll(&stop, 1, static_cast<int>(left.count()));
        if (n > 0) return false;
    }
}

std::expected<Request, Connection::ReadError> Connection::read_head() {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (buffer_.size() > max_head_size) return std::unexpected(ReadError::too_large);
        // An end before any byte is a client that is done; an end after some bytes is a broken
        // head.
        if (!fill()) return std::unexpected(buffer_.empty() ? ReadError::closed : ReadError::malformed);
    }
    auto request = parse_head(std::string_view(buffer_).substr(0, head_end));
    if (!request) return std::unexpected(ReadError::malformed);
    // Erased only after parsing, since the parser reads a view into this buffer. The 4 is the
    // blank line's CRLF CRLF; what follows it is the body's start.
    buffer_.erase(0, head_end + 4);
    return std::move(*request);
}

std::expected<void, Connection::ReadError> Connection::read_body(Request& request) {
    if (auto expect = request.header("Expect"); expect && equals_ignoring_case(*expect, "100-continue")) {
        // Such a client may hold its body back until this reply, so it must go out before the
        // first body read.
        if (!send("HTTP/1.1 100 Continue\r\n\r\n")) return std::unexpected(ReadError::closed);
    }
    auto body = read_body_bytes(request);
    if (!body) return std::unexpected(body.error());
    request.body = std::move(*body);

    if (auto type = request.header("Content-Type"); type && type->starts_with("multipart/")) {
        // A malformed form stays unparsed; the route answers it as a bad request.
        if (auto parts = parse_multipart(*type, request.body)) request.parts = std::move(*parts);
    }
    return {};
}

std::expected<std::string, Connection::ReadError> Connection::read_body_bytes(const Request& request) {
    auto take = [this](std::size_t size) -> std::expected<std::string, ReadError> {
        // Checked before reading, so an oversized length is refused without buffering its data.
        if (size > max_body_) return std::unexpected(ReadError::too_large);
        while (buffer_.size() < size) {
            if (!fill()) return std::unexpected(ReadError::closed);
        }
        std::string bytes = buffer_.substr(0, size);
        buffer_.erase(0, size);
        return bytes;
    };
    auto take_line = [this]() -> std::expected<std::string, ReadError> {
        std::size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
            if (buffer_.size() > max_head_size) return std::unexpected(ReadError::malformed);
            if (!fill()) return std::unexpected(ReadError::closed);
        }
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
    };

    // Transfer-Encoding is looked at first: when it is present, Content-Length is never consulted.
    auto encoding = request.header("Transfer-Encoding");
    if (encoding && equals_ignoring_case(*encoding, "chunked")) {
        std::string body;
        for (;;) {
            auto line = take_line();
            if (!line) return std::unexpected(line.error());
            // Chunk sizes are hexadecimal and may carry an extension after a semicolon: "1a;x=1"
            // leaves "1a", 26 bytes. With no semicolon, substr takes the whole line.
            std::string_view digits = std::string_view(*line).substr(0, line->find(';'));
            std::size_t size = 0;
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
            // from_chars stops quietly at the first character that is no digit, so the end is
            // compared too: "1g" is malformed, not 1.
            if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty()) {
                return std::unexpected(ReadError::malformed);
            }
            if (size == 0) break;
            if (body.size() + size > max_body_) return std::unexpected(ReadError::too_large);
            auto data = take(size);
            if (!data) return std::unexpected(data.error());
            body += *data;
            // Chunk data is followed by its own CRLF, read here as an empty line; anything else
            // means the size was wrong.
            auto crlf = take_line();
            if (!crlf) return std::unexpected(crlf.error());
            if (!crlf->empty()) return std::unexpected(ReadError::malformed);
        }
        for (;;) {  // trailer lines up to the blank line
            auto trailer = take_line();
            if (!trailer) return std::unexpected(trailer.error());
            if (trailer->empty()) return body;
        }
    }
    if (encoding) return std::unexpected(ReadError::malformed);

    auto length_text = request.header("Content-Length");
    // With neither header the body is empty, and nothing is read that could belong to a next
    // request.
    if (!length_text) return std::string{};
    std::size_t length = 0;
    auto [end, error] = std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
    if (error != std::errc{} || end != length_text->data() + length_text->size()) {
        // A number too big for size_t is still a valid length, hence too_large; "12x" is
        // malformed.
        return std::unexpected(error == std::errc::result_out_of_range ? ReadError::too_large : ReadError::malformed);
    }
    return take(length);
}

}  // namespace vantrel::fake_server
