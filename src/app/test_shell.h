// A ShellContext for tests: records every event and counts quit and
// minimise requests.
#pragma once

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
  std::vector<Event> events_;
  int quits_ = 0;
  int minimises_ = 0;
};

}  // namespace kestrelon::app
