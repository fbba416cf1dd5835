// Notices that the tunnel may have broken without anyone noticing yet: the
// machine woke from sleep, or its default route changed. The watch runs on a
// thread of its own and calls back on it; the callback must be quick and
// must not destroy the watch.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kestrelon::platform {

enum class SystemEvent { kResumed, kRouteChanged };

struct SystemEventOptions {
  // How often the wall clock is compared with the monotonic one, and the
  // jump between them that counts as a sleep (a monotonic clock stands still
  // while the machine sleeps; the wall clock does not).
  std::chrono::milliseconds clockCheck{2000};
  std::chrono::milliseconds clockJump{10000};
  // The wall clock; tests replace it to simulate a sleep.
  std::function<std::chrono::system_clock::time_point()> wallClock;
};

class SystemEventWatch {
 public:
  // Starts watching. Facilities the system lacks (no route notices, say)
  // are left out silently; the clock comparison always runs.
  static std::unique_ptr<SystemEventWatch> Start(std::function<void(SystemEvent)> callback,
                                                 SystemEventOptions options = {});
  // Stops watching and joins the thread; no callback runs afterwards.
  virtual ~SystemEventWatch() = default;
};

// Whether the wall clock moved `jump` or more ahead of the monotonic clock
// between two readings: the machine slept in between.
bool ClockJumped(std::chrono::system_clock::time_point wallBefore, std::chrono::steady_clock::time_point monoBefore,
                 std::chrono::system_clock::time_point wallNow, std::chrono::steady_clock::time_point monoNow,
                 std::chrono::milliseconds jump);

// The clock comparison each platform's watch runs between its waits: it
// keeps the last pair of readings, so that one sleep is told once.
class ClockCheck {
 public:
  // `options.wallClock` must be set.
  explicit ClockCheck(const SystemEventOptions& options);
  // How long the watch may wait before the next comparison is due.
  std::chrono::milliseconds TimeLeft() const;
  // Compares once the comparison is due; true when the machine slept since
  // the last one.
  bool Resumed();

 private:
  const SystemEventOptions& options_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace kestrelon::platform
