// A ShellContext for tests: records every event and counts quit and
// minimise requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell_context.h"

namespace kestrelon::app {

class RecordingShell : public ShellContext {
 public:
  struct Event {
    std::string name;
    json::Value data;
  };

  void PostEvent(std::string_view name, const json::Value& payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({std::string(name), payload});
    cv_.notify_all();
  }
  void Quit() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++quits_;
  }
  void Minimise() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++minimises_;
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<json::Value> statuses() {
    std::vector<json::Value> out;
    for (auto& e : events())
      if (e.name == "status") out.push_back(e.data);
    return out;
  }
  // Waits until some status event satisfies `pred`.
  bool WaitForStatus(const std::function<bool(const json::Value&)>& pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto& e : events_)
        if (e.name == "status" && pred(e.data)) return true;
      return false;
    });
  }
  bool WaitForMessage(const std::string& message, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return WaitForStatus([&](const json::Value& s) { return s["message"] == message; }, limit);
  }
  int quits() {
    std::lock_guard<std::mutex> lock(mu_);
    return quits_;
  }
  int minimises() {
    std::lock_guard<std::mutex> lock(mu_);
    return minimises_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  int quits_ = 0;
  int minimises_ = 0;
};

}  // namespace kestrelon::app
