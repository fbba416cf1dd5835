// What keeps a confirmed connection up: recovery (restarting an engine that
// ended unasked or a tunnel that carries nothing), the watchdog that probes
// the tunnel, and the trial of a new configuration with its roll-back.
//
// Contract: `keeperState` is guarded as a whole by the App's connection lock,
// since every decision here reads and changes the connection's status with
// it; recovery and trials run on the App's tasks, the watchdog on its own
// task of the App's. `WakeSignal` has its own lock, never held with another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>

#include "app/reload_guard.h"
#include "base/mutex.h"

namespace kestrelon::app {

struct keeperState {
  // Present while a recovery runs.
  std::optional<std::stop_source> recovery;
  // Present with `recovery`; stopped when recovery is switched off
  // meanwhile, which cuts the recovery's pause short.
  std::optional<std::stop_source> switchedOff;
  std::deque<std::chrono::steady_clock::time_point> tries;  // restarts in the last minute

  std::optional<std::stop_source> watchdog;
  int watchdogFails = 0;

  std::optional<std::stop_source> trial;  // a new configuration is on trial
  reloadGuard reloads;                    // the pauses after failed trials
  // The configuration text last written for the engine: what a trial rolls
  // back to, whatever its size and whatever became of the file.
  std::string configInForce;
};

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
