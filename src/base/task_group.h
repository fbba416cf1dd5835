// Background tasks that belong to one object. Each task gets a stop token;
// the group's destructor asks every task to stop and joins it, so no task
// outlives the object whose fields it touches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/status.h"

namespace kestrelon {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { StopAndJoin(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own. The token it gets is `source`'s, so the
  // caller can keep the source as the task's cancel handle. Tasks that have
  // finished are joined here, so the list stays short. An error (fn never
  // runs) when the system refuses another thread.
  Status Spawn(std::function<void(std::stop_token)> fn, std::stop_source source = {});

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

// Calls that arrive from outside (the page, the headless input): at most
// `maxThreads` run at once and the rest wait their turn in arrival order, so
// a flood of calls cannot take every thread the system grants. A thread
// with nothing to do for a second ends.
class CallPool {
 public:
  explicit CallPool(std::size_t maxThreads) : max_(maxThreads) {}
  ~CallPool() { StopAndJoin(); }
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues fn. An error (fn dropped) once StopAndJoin has begun, or when the
  // pool has no thread and the system refuses to start one. A refused extra
  // thread is no error: the calls wait for the threads there are.
  Status Post(std::function<void()> fn);

  // Runs every queued call to its end, then joins the threads. Must not be
  // called from one of the pool's own calls.
  void StopAndJoin();

 private:
  void Work();

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
  std::vector<std::thread> retired_;         // guarded by mu_; ended for want of work, to be joined
  std::size_t idle_ = 0;                     // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
};

}  // namespace kestrelon
