// The client's own leak filters for the whole of a connection (Windows; a
// no-op elsewhere, see platform/leak_filters.h). The engine's filters end
// with its process and the hold has none, so these are in place from
// before the first engine start until the teardown, across restarts,
// reloads and recoveries. Each tunnel adapter appears only after its
// engine starts and a restarted engine's adapter may get a new index, so
// while on the guard looks at the adapters and applies the list again
// when their indexes change: until then the new adapter's traffic is
// refused, never let out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "platform/leak_filters.h"

namespace kestrelon::app {

// The adapter names the guard lets through for `engineConfig`: each TUN
// inbound's interface_name (the engine's default name pattern when it has
// none) and the hold's.
std::vector<std::string> TunnelAdapterNames(const std::string& engineConfig);

class LeakGuard {
 public:
  LeakGuard() = default;
  ~LeakGuard();
  LeakGuard(const LeakGuard&) = delete;
  LeakGuard& operator=(const LeakGuard&) = delete;

  // Puts the filters in place (or renews them) for the engine program and
  // the tunnel adapters named, as they are now. The result is that of the
  // application that covers this call; on an error the filters stay as
  // they were. Callable from any thread; no lock is held across the system.
  Status On(const std::string& engineProgram, const std::vector<std::string>& tunnelNames) EXCLUDES(mu_);
  // Applies again if the adapters' indexes changed; nothing when off.
  Status Refresh() EXCLUDES(mu_);
  // Removes the filters; the machine's own network is open again.
  void Off() EXCLUDES(mu_);

 private:
  struct Wanted {
    bool on = false;
    std::string program;
    std::vector<std::string> names;
  };
  // Brings the filters to what is wanted as of generation `gen`, or waits
  // for whoever is doing so. Returns the status of the application that
  // covered `gen`.
  Status settle(std::uint64_t gen) EXCLUDES(mu_);
  Status applyNow(const Wanted& want, bool force);
  void watch(std::stop_token stop) EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable_any cv_;
  Wanted wanted_ GUARDED_BY(mu_);
  std::uint64_t gen_ GUARDED_BY(mu_) = 0;
  std::uint64_t settled_ GUARDED_BY(mu_) = 0;
  Status lastStatus_ GUARDED_BY(mu_);
  bool applying_ GUARDED_BY(mu_) = false;
  bool forceNext_ GUARDED_BY(mu_) = false;
  bool active_ GUARDED_BY(mu_) = false;  // filters are in place

  // Only the thread that set applying_ touches these, so they need no lock
  // (the hand-over is through mu_).
  platform::LeakFilters filters_;
  std::vector<std::uint32_t> appliedIndexes_;
  std::vector<platform::IpPrefix> appliedSubnets_;
  bool appliedOn_ = false;

  std::jthread watcher_ GUARDED_BY(mu_);
};

}  // namespace kestrelon::app
