#pragma once
// What the server call tests share: a running fake server with one account, and
// an address on 127.0.0.1 where nothing listens.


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
    return "http://127.0.0.1:" + std::to_string(fake_server::unused_port());
}

}  // namespace vantrel::testing
