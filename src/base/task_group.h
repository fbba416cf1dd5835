// Background tasks that belong to one object. Each task gets a stop token;
// the group's destructor asks every task to stop and joins it, so no task
// outlives the object whose fields it touches.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kestrelon {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { StopAndJoin(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own. The token it gets is `source`'s, so the
  // caller can keep the source as the task's cancel handle. Tasks that have
  // finished are joined here, so the list stays short.
  void Spawn(std::function<void(std::stop_token)> fn, std::stop_source source = {});

  // Asks every task to stop and waits for all of them. Must not be called
  // from one of the group's own tasks.
  void StopAndJoin();

 private:
  struct Task {
    std::stop_source source;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked(std::list<Task>& out);

  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace kestrelon
