/*
 * Accepts connections on a loopback port, notes the first line of each request and answers CONNECT
 * with the reply its mode selects, then closes the connection. start() opens the sockets and
 * launches one thread that runs serve(), which handles clients one after another; the destructor
 * ends it through a pipe. The list of request lines is shared between that thread and callers of
 * requests(), and a mutex guards it.
 */
#include "fake_server/tunnel_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace vantrel::fake_server {

TunnelProxy::~TunnelProxy() {
    if (thread_.joinable()) {
        // The byte is never read, so the pipe stays readable and wakes whichever poll serve() is
        // in, or reaches next. The descriptors are closed only after the join, when the thread no
        // longer uses them.
        [[maybe_unused]] auto written = ::write(stop_pipe_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

Result<void> TunnelProxy::start() {
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, so the system picks a free one, and getsockname reads it back.
    // On failure the descriptors opened so far are left to the destructor.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(std::string("proxy socket: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the descriptors and the port are set and no longer change, so serve()
    // reads them without the lock.
    thread_ = std::thread([this] { serve(); });
    return {};
}

std::string TunnelProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TunnelProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// One client at a time: each exchange is a single head and a single answer.
void TunnelProxy::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string head;
        char chunk[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd client[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            // The stop pipe is watched here too, or a client that connects and sends nothing would
            // block the destructor.
            if (::poll(client, 2, -1) < 0 || client[1].revents != 0) break;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            head.append(chunk, static_cast<std::size_t>(n));
        }
        std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
        {
            std::lock_guard lock(mutex_);
            // Noted before the answer goes out, so a client that has its reply will find its
            // request in requests(). If no line end arrived, this is whatever was received,
            // possibly nothing.
            requests_.emplace_back(line);
        }
        std::string_view answer = mode_ == Mode::close_after_connect
                                      ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                      : "HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\nno way\n";
        // Other methods get no answer, just the close. MSG_NOSIGNAL keeps a client that has
        // already gone from raising SIGPIPE in the test process.
        if (line.starts_with("CONNECT ")) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

}  // namespace vantrel::fake_server
