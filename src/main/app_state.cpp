/*
 * Converts clock times to epoch milliseconds and guards the two recording fields, each access
 * taking only its own field's lock and copying the value.
 */
#include "main/app_state.hpp"

namespace vantrel {

uint64_t unix_millis(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    // Without this a negative count would wrap to a huge unsigned number. Later times are
    // truncated, so 1.9 ms gives 1.
    if (since_epoch.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

uint64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

bool AppState::is_recording() const {
    std::lock_guard lock(recording_lock_);
    return is_recording_;
}

std::optional<uint64_t> AppState::started_at() const {
    std::lock_guard lock(started_at_lock_);
    return started_at_;
}

void AppState::set_recording(bool recording) {
    std::lock_guard lock(recording_lock_);
    is_recording_ = recording;
}

void AppState::set_started_at(std::optional<uint64_t> started_at) {
    std::lock_guard lock(started_at_lock_);
    started_at_ = started_at;
}

}  // namespace vantrel
