#pragma once
// The program's one piece of shared in-memory state: whether a recording runs and
// since when. Each field has its own lock, held for one read or one write; no access
// ever holds both. Starting writes is_recording, then started_at; finishing clears
// is_recording, then started_at. Readers may therefore see the states in between.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vantrel {

// Milliseconds since the Unix epoch, truncated; a time before the epoch gives 0.
uint64_t unix_millis(std::chrono::system_clock::time_point time);
uint64_t unix_millis_now();

class AppState {
  public:
    bool is_recording() const;
    std::optional<uint64_t> started_at() const;

    void set_recording(bool recording);
    void set_started_at(std::optional<uint64_t> started_at);

  private:
    mutable std::mutex recording_lock_;
    bool is_recording_ = false;
    mutable std::mutex started_at_lock_;
    std::optional<uint64_t> started_at_;
};

}  // namespace vantrel
