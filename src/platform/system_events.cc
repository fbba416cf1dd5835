#include "platform/system_events.h"

#include <algorithm>

namespace kestrelon::platform {

bool ClockJumped(std::chrono::system_clock::time_point wallBefore, std::chrono::steady_clock::time_point monoBefore,
                 std::chrono::system_clock::time_point wallNow, std::chrono::steady_clock::time_point monoNow,
                 std::chrono::milliseconds jump) {
  // Only forward: a clock set back is no sleep, and the next reading starts
  // from the new setting anyway.
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(wallNow - wallBefore);
  const auto mono = std::chrono::duration_cast<std::chrono::milliseconds>(monoNow - monoBefore);
  return wall - mono >= jump;
}

ClockCheck::ClockCheck(const SystemEventOptions& options)
    : options_(options),
      wall_(options.wallClock()),
      mono_(std::chrono::steady_clock::now()),
      next_(mono_ + options.clockCheck) {}

std::chrono::milliseconds ClockCheck::TimeLeft() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool ClockCheck::Resumed() {
  const auto monoNow = std::chrono::steady_clock::now();
  if (monoNow < next_) return false;
  const auto wallNow = options_.wallClock();
  const bool jumped = ClockJumped(wall_, mono_, wallNow, monoNow, options_.clockJump);
  wall_ = wallNow;
  mono_ = monoNow;
  next_ = monoNow + options_.clockCheck;
  return jumped;
}

}  // namespace kestrelon::platform
