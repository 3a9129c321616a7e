#pragma once
// What the server call tests share: a running fake server with one account, an
// address on 127.0.0.1 where nothing listens, and time limits for tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_server/fake_server.hpp"
#include "upload/http_client.hpp"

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

// An address on 127.0.0.1 that refuses connections.
inline std::string closed_address() {
    return "http://127.0.0.1:" + std::to_string(fake_server::unused_port());
}

// Every limit a minute: a test lowers the one it is about, and the call then
// ends by that limit long before any other could end it.
inline constexpr HttpLimits minute_limits{.connect = std::chrono::minutes(1),
                                          .stall = std::chrono::minutes(1),
                                          .answer_wait = std::chrono::minutes(1),
                                          .total = std::chrono::minutes(1),
                                          .min_send_rate = 16 * 1024};

// Well below every limit of minute_limits.
inline constexpr auto well_before_a_minute = std::chrono::seconds(30);

// The call's result and the time it took.
template <class Call>
auto timed(Call call) {
    auto start = std::chrono::steady_clock::now();
    auto result = call();
    return std::pair{std::move(result), std::chrono::steady_clock::now() - start};
}

// Environment variables set for one test and put back after it.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
        for (auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) set(name, value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vantrel::testing
