#include "base/task_group.h"

#include <atomic>

namespace kestrelon {

void TaskGroup::ReapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load(std::memory_order_acquire) && it->thread.get_id() != std::this_thread::get_id()) {
      out.splice(out.end(), tasks_, it++);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Spawn(std::function<void(std::stop_token)> fn, std::stop_source source) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ReapLocked(finished);
    std::stop_token token = source.get_token();
    tasks_.push_back(Task{source, std::thread([fn = std::move(fn), token, done] {
                            fn(token);
                            done->store(true, std::memory_order_release);
                          }),
                          done});
  }
  // Joined outside the lock: a finished task may still be unwinding.
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::StopAndJoin() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& t : all) t.source.request_stop();
    for (auto& t : all) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
  }
}

}  // namespace kestrelon
