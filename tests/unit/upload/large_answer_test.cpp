// The memory of a large answer from the server goes back to the system once the
// answer is dropped, whichever thread of a pool it was read on.

#include <malloc.h>

#include <latch>
#include <mutex>
#include <thread>

#include "common/allocator.hpp"
#include "unit/upload/server_test_support.hpp"
#include "upload/server_calls.hpp"

namespace vantrel {
namespace {

using fake_server::Fault;
using fake_server::Route;

class LargeAnswers : public testing::ServerTest {};

// What the allocator holds from the system, in use or not.
size_t held_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.arena + info.hblkhd;
}

TEST_F(LargeAnswers, LeaveNothingHeldOnTheThreadsThatReadThem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's";
#endif
    return_large_blocks_to_system();
    // Near the client's cap of 16 MiB.
    server.set_fault(Route::uploads, Fault::reply(200, R"({"uploads":[],"used":0,"limit":0,"padding":")" +
                                                           std::string(15u << 20, 'x') + R"("})"));
    // A pool's threads, alive together so that each has an arena of its own, take
    // one answer each in turn.
    constexpr int kThreads = 6;
    std::mutex one_at_a_time;
    std::latch answered(kThreads), measured(1);
    std::vector<std::string> failures(kThreads);
    const size_t before = held_bytes();
    std::vector<std::jthread> pool;
    for (int i = 0; i < kThreads; ++i)
        pool.emplace_back([&, i] {
            {
                std::lock_guard lock(one_at_a_time);
                auto list = server_list_uploads(base(), key);
                if (!list) failures[i] = list.error();
            }
            answered.count_down();
            measured.wait();
        });
    answered.wait();
    const size_t after = held_bytes();
    measured.count_down();
    pool.clear();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    EXPECT_LT(after, before + (8u << 20)) << "held before " << before << " bytes, after " << after;
}

}  // namespace
}  // namespace vantrel
