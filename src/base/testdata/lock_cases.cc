// Cases for the lock annotations: LOCK_CASE picks one; the build's check
// must pass the sound ones and refuse each misuse with its own complaint.
#include <condition_variable>
#include <stop_token>

#include "base/mutex.h"

namespace {

class Counter {
 public:
  void Sound(std::stop_token stop) EXCLUDES(mu_) {
    kestrelon::MutexLock lock(mu_);
    ++count_;
    // The wait lets go of the lock and takes it back before it returns.
    cv_.wait(lock, stop, [this]() REQUIRES(mu_) { return count_ > 1; });
    addLocked();
  }
  void Misuse() {
#if LOCK_CASE == 1
    ++count_;  // unguarded write
#elif LOCK_CASE == 2
    addLocked();  // its caller must hold the lock
#elif LOCK_CASE == 3
    kestrelon::MutexLock lock(mu_);
    callOut();  // the lock held across a call out
#elif LOCK_CASE == 4
    mu_.lock();  // taken and never let go
#endif
  }

 private:
  void addLocked() REQUIRES(mu_) { ++count_; }
  void callOut() EXCLUDES(mu_) {}

  kestrelon::Mutex mu_;
  std::condition_variable_any cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Counter c;
  c.Misuse();
}
