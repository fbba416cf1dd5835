// A periodic ticker that keeps at most one pending tick, for the background
// loops of App (version poller, traffic meter). Ticks fall due at start +
// k × period. A tick that falls due while its owner is busy waits for it; the
// ones after it are dropped, so after a slow round at most one more round
// follows at once and then the regular rhythm resumes.
//
// Owned by one thread; not for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kestrelon::app {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick falls due one full period after `start`.
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now())
      : period_(period > Clock::duration::zero() ? period : Clock::duration(1)), next_(start + period_) {}

  // Waits for the next tick, or returns at once when one is pending. False
  // when `stop` was requested first (or already).
  bool Wait(std::stop_token stop) {
    if (Clock::now() < next_) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(m);
      cv.wait_until(lock, stop, next_, [] { return false; });
    }
    if (stop.stop_requested()) return false;
    next_ = Following(next_, Clock::now(), period_);
    return true;
  }

  // When the tick after one that fell due at `due` and was taken at `taken`
  // falls due: the first k × period boundary after `taken`.
  static Clock::time_point Following(Clock::time_point due, Clock::time_point taken, Clock::duration period) {
    if (taken < due + period) return due + period;
    return due + period * ((taken - due) / period + 1);
  }

 private:
  const Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace kestrelon::app
