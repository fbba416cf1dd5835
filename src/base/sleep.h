// Waiting that a stop request cuts short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kestrelon {

// Sleeps for `d` unless `stop` is requested first; true when it slept fully.
inline bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace kestrelon
