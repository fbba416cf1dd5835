// The watchdog's wake-up: wakes from sleep and network changes reach the
// watchdog through it. It has its own lock, never held with another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <stop_token>

#include "base/mutex.h"

namespace kestrelon::app {

// The watchdog's wake-up: a count that Nudge moves on and the watchdog
// waits on, so that a nudge between two waits is not lost.
class WakeSignal {
 public:
  void Nudge() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      ++seq_;
    }
    cv_.notify_all();
  }
  std::uint64_t Seen() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return seq_;
  }
  // Waits until `until`, a stop, or (with `seen`) a nudge after `seen`;
  // true for a nudge. `seen` moves on to the latest nudge.
  bool WaitUntil(std::uint64_t& seen, std::chrono::steady_clock::time_point until, const std::stop_token& stop)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const bool nudged = cv_.wait_until(lock, stop, until, [&]() REQUIRES(mu_) { return seq_ != seen; });
    seen = seq_;
    return nudged;
  }
  // Waits until `until` or a stop, whatever nudges come; they are taken
  // as seen.
  void PauseUntil(std::uint64_t& seen, std::chrono::steady_clock::time_point until, const std::stop_token& stop)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.wait_until(lock, stop, until, [] { return false; });
    seen = seq_;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace kestrelon::app
