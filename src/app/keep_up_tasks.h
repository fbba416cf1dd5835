// The handles and counters of the tasks that keep a connection up: the
// recovery's (restarting an engine that ended unasked or a tunnel that
// carries nothing) with its tries, the watchdog's with its failed probes,
// the trial's with the pauses after roll-backs, and the configuration in
// force. Which of them runs is the connection state's to decide
// (connection_state.h); this only holds them.
//
// Contract: `keepUpTasks` is guarded as a whole by the App's connection
// lock; the tasks run on the App's task group.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>

#include "app/reload_guard.h"

namespace kestrelon::app {

struct keepUpTasks {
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

}  // namespace kestrelon::app
