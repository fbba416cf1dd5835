// A stream of echo requests from the client namespace, to see whether
// anything reaches the Internet from the client's own address while engines
// come and go.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "tunnel_fixture.h"

namespace kestrelon::tunnel {

inline std::int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Echo requests from the client namespace, one after the other, each
// answered with the address the echo saw, or failed.
class Requests {
 public:
  explicit Requests(const Namespaces& ns) : ns_(ns), t0_(Clock::now()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        CommandResult r = RunCommand(ns_.InClient(std::string("curl -s -m 2 http://") + kInternet + "/ip"));
        std::string s = r.output;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        std::lock_guard lock(mu_);
        seen_.push_back({MsSince(t0_), r.code == 0 ? s : std::string()});
        if (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Requests() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  struct Answer {
    std::int64_t atMs;
    std::string ip;  // empty: failed
  };
  std::vector<Answer> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Clock::time_point start() const { return t0_; }

 private:
  const Namespaces& ns_;
  const Clock::time_point t0_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Answer> seen_;
  std::thread thread_;
};

}  // namespace kestrelon::tunnel
