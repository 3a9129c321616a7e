#pragma once
// What the server call tests share: a running fake server with one account, and
// an address on 127.0.0.1 where nothing listens.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "fake_server/fake_server.hpp"

namespace vantrel::testing {

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = server.start();
        ASSERT_TRUE(started) << started.error();
        key = server.add_account("user@example.com", "secret1");
    }

    std::string base() const { return server.base_url(); }

    fake_server::FakeServer server;
    std::string key;
};

// A port on 127.0.0.1 that was free a moment ago and has no listener.
inline std::string closed_address() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace vantrel::testing
