#include "base/task_group.h"

#include <atomic>
#include <chrono>
#include <system_error>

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

Status TaskGroup::Spawn(std::function<void(std::stop_token)> fn, std::stop_source source) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  Status result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ReapLocked(finished);
    std::stop_token token = source.get_token();
    try {
      std::thread thread([fn = std::move(fn), token, done] {
        fn(token);
        done->store(true, std::memory_order_release);
      });
      tasks_.push_back(Task{source, std::move(thread), done});
    } catch (const std::system_error& e) {
      result = Status::Error(e.what());
    }
  }
  // Joined outside the lock: a finished task may still be unwinding.
  for (auto& t : finished) t.thread.join();
  return result;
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

namespace {
constexpr auto kIdleLimit = std::chrono::seconds(1);
}  // namespace

Status CallPool::Post(std::function<void()> fn) {
  std::vector<std::thread> retired;
  // Joined outside the lock: a retired thread still releases it on its way out.
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (auto& t : threads) t.join();
    }
  } join{retired};
  std::lock_guard<std::mutex> lock(mu_);
  retired.swap(retired_);
  if (stopping_) return Status::Error("shutting down");
  queue_.push_back(std::move(fn));
  if (queue_.size() > idle_ && threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error& e) {
      if (threads_.empty()) {
        queue_.pop_back();
        return Status::Error(e.what());
      }
    }
  }
  cv_.notify_one();
  return Status::OK();
}

void CallPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, kIdleLimit, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) {
      if (stopping_) return;  // and nothing left to run
      if (woken) continue;
      // Idle for a while: hand our thread to the next Post or StopAndJoin.
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() == std::this_thread::get_id()) {
          retired_.push_back(std::move(*it));
          threads_.erase(it);
          return;
        }
      }
      continue;  // StopAndJoin has taken it
    }
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

void CallPool::StopAndJoin() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    for (auto& t : retired_) threads.push_back(std::move(t));
    retired_.clear();
    cv_.notify_all();
  }
  for (auto& t : threads) t.join();
}

}  // namespace kestrelon
