// What each platform's process code gives the part that all platforms share
// (process.cc). Internal to the platform layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "platform/process.h"

namespace kestrelon::platform::process_internal {

std::int64_t Pid(const Process::State& s);
// The child's end; nullopt when `deadline` passed or `stop` was requested
// first. Returns at once for a child already seen to end.
std::optional<ExitStatus> Wait(Process::State& s, std::optional<std::chrono::steady_clock::time_point> deadline,
                               const std::stop_token& stop);

}  // namespace kestrelon::platform::process_internal
