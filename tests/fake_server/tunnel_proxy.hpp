#pragma once
// An HTTP proxy on 127.0.0.1 that takes CONNECT requests, as clients use for
// https, and fails the tunnel in a scripted way. It never reaches the target.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace vantrel::fake_server {

class TunnelProxy {
public:
    enum class Mode {
        close_after_connect,  // "200 Connection established", then the connection closes
        refuse,               // "403 Forbidden" with a short body
    };

    explicit TunnelProxy(Mode mode) : mode_(mode) {}
    ~TunnelProxy();
    TunnelProxy(const TunnelProxy&) = delete;
    TunnelProxy& operator=(const TunnelProxy&) = delete;

    Result<void> start();
    std::string url() const;  // "http://127.0.0.1:PORT", for https_proxy

    // The request lines received, "CONNECT host:port HTTP/1.1", in order.
    std::vector<std::string> requests() const;

private:
    void serve();

    Mode mode_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace vantrel::fake_server
