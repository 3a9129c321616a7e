/*
 * Checks the conversion of clock times to whole milliseconds and the recording state that threads
 * share. The state is first driven from one thread, to show that its two fields don't disturb each
 * other, and then from four at once.
 */
#include "main/app_state.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantrel {
namespace {

using std::chrono::system_clock;

TEST(UnixMillis, CountsWholeMillisecondsAndGivesZeroBeforeTheEpoch) {
    const auto epoch = system_clock::time_point{};
    EXPECT_EQ(unix_millis(epoch), 0u);
    EXPECT_EQ(unix_millis(epoch + std::chrono::nanoseconds(999'999)), 0u);
    // The 123.999999 ms past the full second count as 123, since fractions are cut off and not
    // rounded.
    EXPECT_EQ(unix_millis(epoch + std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'999'999)),
              1'700'000'000'123u);
    // The result is unsigned, so a time before the epoch must give 0 instead of wrapping to a huge
    // number.
    EXPECT_EQ(unix_millis(epoch - std::chrono::nanoseconds(1)), 0u);
    EXPECT_EQ(unix_millis(epoch - std::chrono::hours(24 * 365)), 0u);
    const uint64_t before = unix_millis_now();
    EXPECT_GT(before, 1'600'000'000'000u);
    EXPECT_LE(before, unix_millis_now());
}

TEST(AppState, StartsIdleAndKeepsEachFieldOnItsOwn) {
    AppState state;
    EXPECT_FALSE(state.is_recording());
    EXPECT_FALSE(state.started_at());

    // A write to one field leaves the other as it was.
    state.set_recording(true);
    EXPECT_FALSE(state.started_at());
    state.set_started_at(1234);
    state.set_recording(false);
    EXPECT_EQ(state.started_at(), 1234u);
    state.set_recording(true);
    state.set_started_at(std::nullopt);
    EXPECT_TRUE(state.is_recording());
}

// Without its locks, the ThreadSanitizer build of this test reports the data race.
TEST(AppState, ConcurrentWritersAndReadersSeeWholeValues) {
    AppState state;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Threads 0 and 2 write while 1 and 3 read.
        threads.emplace_back([&state, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t % 2 == 0) {
                    state.set_recording(true);
                    state.set_started_at(42);
                    state.set_recording(false);
                    state.set_started_at(std::nullopt);
                } else {
                    // One copy is taken and then tested. Calling started_at() twice could see 42
                    // first and an empty value next, as a writer may clear it in between.
                    const auto started = state.started_at();
                    EXPECT_TRUE(!started || *started == 42u);
                    (void)state.is_recording();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace vantrel
