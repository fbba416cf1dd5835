// The watchdog: while connected with recovery on, it probes the tunnel every
// period (and at once after a wake or a network change), and hands a tunnel
// that no longer answers to recovery.
#include <chrono>

#include "app/app.h"

namespace kestrelon::app {
namespace {

using Clock = std::chrono::steady_clock;

// Consecutive failed watchdog probes that mean the tunnel is dead.
constexpr int kWatchdogFailures = 3;
// While the user's stream has stopped sending, two are enough, a second
// apart, each with the restart probe's shorter limit: every second the
// stream writes into a dead tunnel its viewers see, and a living tunnel
// answers the first probe anyway.
constexpr int kStalledFailures = 2;
constexpr auto kStalledPause = std::chrono::seconds(1);

}  // namespace

void App::startWatchdog() {
  stopWatchdog();
  std::stop_source run;
  {
    MutexLock lock(mu_);
    keep_.watchdog = run;
    keep_.watchdogFails = 0;
  }
  // Counted here, not on the new thread: a wake that comes before that
  // thread gets going still brings a probe.
  const std::uint64_t seen = wake_.Seen();
  // A stall told while no watchdog ran is no news to this one.
  urgent_.store(false);
  // Without a thread the tunnel goes unwatched; a crash is still reported.
  (void)tasks_.Spawn([this, seen](std::stop_token stop) EXCLUDES(mu_) { watchdogLoop(stop, seen); }, run);
}

void App::stopWatchdog() {
  std::optional<std::stop_source> run;
  {
    MutexLock lock(mu_);
    run.swap(keep_.watchdog);
  }
  // Cuts short a probe in flight: it must not run on while the user
  // disconnects or quits.
  if (run) run->request_stop();
}

void App::watchdogLoop(std::stop_token stop, std::uint64_t seen) {
  auto next = Clock::now() + opts_.watchdogPeriod;
  // After a wake or a network change, failed probes are repeated quickly
  // rather than a period apart: the tunnel most likely broke just then.
  bool quick = false;
  // A burst of route changes must not become a burst of probes: a nudged
  // probe still comes at least the probe pause after the last one.
  Clock::time_point lastProbe{};
  // The user's stream stopped sending (urgeWatchdog); until a probe answers.
  bool stalled = false;
  for (;;) {
    const bool nudged = wake_.WaitUntil(seen, next, stop);
    if (stop.stop_requested()) return;
    if (nudged) {
      quick = true;
      if (urgent_.exchange(false)) stalled = true;
      const auto pause = stalled ? std::chrono::duration_cast<Clock::duration>(kStalledPause)
                                 : std::chrono::duration_cast<Clock::duration>(opts_.probePause);
      const auto earliest = lastProbe + pause;
      if (Clock::now() < earliest) wake_.PauseUntil(seen, earliest, stop);
      if (stop.stop_requested()) return;
    }
    {
      MutexLock lock(mu_);
      // Nothing to watch: switched off, not (yet, or no longer) connected,
      // or a recovery under way.
      if (!settings_.AutoRecover || !conn_.connected) {
        keep_.watchdogFails = 0;
        quick = false;
        stalled = false;
        next = Clock::now() + opts_.watchdogPeriod;
        continue;
      }
    }
    lastProbe = Clock::now();
    const bool ok = !probeEgress(stalled ? *recoverProbe_ : *probe_, stop).empty();
    if (stop.stop_requested()) return;
    int fails = 0;
    {
      MutexLock lock(mu_);
      if (!keep_.watchdog || keep_.watchdog->get_token() != stop) return;
      fails = ok ? 0 : ++keep_.watchdogFails;
      if (ok) keep_.watchdogFails = 0;
    }
    if (ok) quick = stalled = false;
    if (fails >= (stalled ? kStalledFailures : kWatchdogFailures)) {
      {
        MutexLock lock(mu_);
        keep_.watchdogFails = 0;
      }
      quick = stalled = false;
      dispatch({connectionEventKind::kDeadTunnel}, stop);
    }
    Clock::duration pause = std::chrono::duration_cast<Clock::duration>(opts_.watchdogPeriod);
    if (quick) pause = std::chrono::duration_cast<Clock::duration>(opts_.probePause);
    if (stalled) pause = std::chrono::duration_cast<Clock::duration>(kStalledPause);
    next = Clock::now() + pause;
  }
}

}  // namespace kestrelon::app
