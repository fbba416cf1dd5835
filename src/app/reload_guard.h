// When the poller may try a new configuration version again after trials
// that failed. A panel that keeps publishing versions that cannot run
// (the same one, or several in turn) must not restart the engine in a loop:
// every roll-back in a row doubles the pause before the next reload, from
// one poll interval up to sixteen, whatever the version; and the version
// that just failed waits its own, longer retry time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrelon::app {

struct reloadGuard {
  int rollBacks = 0;  // roll-backs since the last trial that passed
  std::chrono::steady_clock::time_point notBefore{};
  std::optional<std::int64_t> badVersion;  // the version last rolled back
  std::chrono::steady_clock::time_point badUntil{};
};

// A trial of `version` failed and was rolled back at `now`.
void noteRollBack(reloadGuard& g, std::int64_t version, std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::duration pollInterval, std::chrono::steady_clock::duration badRetry);
// A trial passed: the next failure starts the pauses afresh.
void noteTrialPassed(reloadGuard& g);
// Whether a reload to `version` may start at `now`.
bool reloadAllowed(const reloadGuard& g, std::int64_t version, std::chrono::steady_clock::time_point now);

}  // namespace kestrelon::app
