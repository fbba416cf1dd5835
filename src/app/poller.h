// The version poller's task: at most one at a time, ticking at the poll
// interval. What a tick does is the owner's (App::pollOnce); this is the
// task's life.
//
// Contract: `mu_` guards the current task's handle and is held only to
// swap it; Start, Stop and TakeOver come from any thread, the tick runs on
// the task, which runs on the owner's task group because the tick touches
// the owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/mutex.h"
#include "base/task_group.h"

namespace kestrelon::app {

class VersionPoller {
 public:
  // The poll interval: `seconds` units (the default interval when less than
  // one), capped at about a century so that the ticker's deadlines stay
  // within the clock's range.
  static std::chrono::steady_clock::duration Interval(std::int64_t seconds, std::chrono::milliseconds unit);

  // A new task that calls `tick` every `interval`; the one before ends.
  // A poller that cannot start fails silently, as its polls would.
  void Start(std::chrono::steady_clock::duration interval, std::function<void(const std::stop_token&)> tick,
             TaskGroup& tasks) EXCLUDES(mu_);
  // Ends the current task: a request in flight is cut short, and a tick
  // under way tests its token before every step with an effect.
  void Stop() EXCLUDES(mu_);
  // The task whose token is `stop`, taken out of service if it is still
  // the current one (a poller that was replaced must not stop its
  // successor); the caller then ends it. No source when it is not current.
  std::optional<std::stop_source> TakeOver(const std::stop_token& stop) EXCLUDES(mu_);
  // The current task's source, for work done on its behalf elsewhere that
  // must end with it; none while stopped.
  std::optional<std::stop_source> Current() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::optional<std::stop_source> current_ GUARDED_BY(mu_);
};

}  // namespace kestrelon::app
