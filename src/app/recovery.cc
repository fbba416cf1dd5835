// Keeping a connection up by itself: an engine that ends unasked, or a
// tunnel that no longer carries traffic, is restarted with the configuration
// in force, with a growing pause between tries, while the status says so and
// the meter and the poller run on. A connection that cannot be brought back
// ends as it would without recovery.
//
// A recovery is one task, registered in keep_.recovery; every teardown path
// stops it before it stops the engine, and the task tests its stop token
// after each launch, so no engine outlives a disconnect or a quit.
#include <chrono>

#include "app/app.h"
#include "app/engine_exit.h"
#include "app/messages.h"
#include "base/sleep.h"
#include "base/text.h"
#include "engine/singbox_manager.h"
#include "net/http_client.h"
#include "net/ip_address.h"

namespace kestrelon::app {
namespace {

using Clock = std::chrono::steady_clock;

// Pauses before the tries, in units of AppOptions::recoveryUnit. Tries are
// counted over a sliding minute, so a crash loop that recovers each time
// still ends.
constexpr int kBackoff[] = {1, 2, 4, 8};
constexpr int kMaxTries = 4;
constexpr auto kTryWindow = std::chrono::seconds(60);

}  // namespace

std::string App::engineExitText() { return engineExitMessage(sb_->LogPath()); }

void App::confirmEngine() {
  // Read before the lock: the supervisor is never called under mu_.
  const bool running = sb_->Running();
  MutexLock lock(mu_);
  keep_.confirmed = running && connected_;
  // A running engine cleared its rule range when it started.
  if (running) engineLeftovers_ = false;
}

std::optional<Clock::duration> App::nextTryPause() {
  const auto now = Clock::now();
  while (!keep_.tries.empty() && now - keep_.tries.front() >= kTryWindow) keep_.tries.pop_front();
  if (keep_.tries.size() >= static_cast<std::size_t>(kMaxTries)) return std::nullopt;
  return opts_.recoveryUnit * kBackoff[keep_.tries.size()];
}

bool App::beginRecovery(Fault fault) {
  std::stop_source run, switchedOff;
  bool triesLeft = true;
  bool held = false;
  {
    MutexLock lock(mu_);
    held = held_ && settings_.AutoRecover && connected_ && keep_.confirmed && !keep_.recovery && !keep_.trial &&
           !quitting_ && !keep_.closing;
  }
  // The stream has broken anyway, and the version held back for it may be
  // the cure: it goes on trial now, and a roll-back restarts the old one.
  if (held && applyHeld()) return true;
  {
    MutexLock lock(mu_);
    // An engine restarted by a recovery under way is that recovery's to judge.
    // So is an engine on trial with a new configuration.
    if (keep_.recovery || keep_.trial) return true;
    if (!settings_.AutoRecover || quitting_ || keep_.closing || !connected_ || !keep_.confirmed) return false;
    triesLeft = nextTryPause().has_value();
  }
  // The last minute used every try: the connection ends at once, without a
  // moment of "recovering" that has nothing behind it.
  if (!triesLeft) {
    if (fault == Fault::kEngineExit) return false;
    failRecovery(fault);
    return true;
  }
  {
    MutexLock lock(mu_);
    if (keep_.recovery || keep_.trial) return true;
    if (!settings_.AutoRecover || !connected_ || !keep_.confirmed || quitting_ || keep_.closing) return false;
    connected_ = false;
    connecting_ = true;
    keep_.confirmed = false;
    message_ = fault == Fault::kEngineExit ? msg::kRecoveringExit : msg::kRecoveringNetwork;
    keep_.recovery = run;
    keep_.switchedOff = switchedOff;
  }
  if (!tasks_
           .Spawn([this, fault, off = switchedOff.get_token()](std::stop_token stop)
                      EXCLUDES(mu_) { recover(fault, stop, off); },
                  run)
           .ok()) {
    // Without a thread to recover on, the fault ends the connection as it
    // would with recovery off.
    MutexLock lock(mu_);
    keep_.recovery.reset();
    keep_.switchedOff.reset();
    connected_ = true;
    connecting_ = false;
    return false;
  }
  emit();
  return true;
}

// Ends a recovery and a configuration trial under way; every teardown path
// calls it before it stops the engine.
void App::stopRecovery() {
  std::optional<std::stop_source> run, trial;
  {
    MutexLock lock(mu_);
    run.swap(keep_.recovery);
    keep_.switchedOff.reset();
    trial.swap(keep_.trial);
  }
  if (run) run->request_stop();
  if (trial) trial->request_stop();
}

// Switching recovery off ends a recovery between its tries: what is down
// then stays down, as it would have without recovery. A try under way (an
// engine restarted and its probe out) is left to its probe.
void App::switchOffRecovery() {
  std::optional<std::stop_source> off;
  {
    MutexLock lock(mu_);
    off = keep_.switchedOff;
  }
  if (off) off->request_stop();
}

void App::recover(Fault fault, std::stop_token stop, std::stop_token switchedOff) {
  // The pauses end early for either: a stop, or the switch turned off.
  std::stop_source pauseEnd;
  std::stop_callback onStop(stop, [&pauseEnd] { pauseEnd.request_stop(); });
  std::stop_callback onOff(switchedOff, [&pauseEnd] { pauseEnd.request_stop(); });
  // The hold has run beside the engine since the connection was confirmed,
  // and takes everything the moment the engine is gone; should it be down,
  // it is brought back for the pause and the restart.
  startHold(stop);
  for (;;) {
    Clock::duration pause{};
    {
      MutexLock lock(mu_);
      if (switchedOff.stop_requested()) break;
      const auto next = nextTryPause();
      if (!next) break;
      pause = *next;
    }
    if (!SleepFor(pauseEnd.get_token(), pause)) {
      if (stop.stop_requested()) return;
      break;
    }
    {
      MutexLock lock(mu_);
      if (stop.stop_requested()) return;
      if (switchedOff.stop_requested()) break;
      keep_.tries.push_back(Clock::now());
    }
    // Start stops a running engine first (a dead tunnel's) without a report.
    const kestrelon::Status started = sb_->Start();
    // Whoever stopped us asked for the stop before stopping the engine; a
    // launch that came after that stop is ours to undo.
    if (stop.stop_requested()) {
      sb_->Stop();
      return;
    }
    if (!started.ok()) continue;
    freshConnections();
    // As at connect: a probe before the engine's inbounds are up leaves over
    // the machine's own network and would pass for a recovered tunnel.
    if (ownControllerConfigured()) waitEngineReady(stop);
    auto res = recoverProbe_->Do(net::Request{.method = "GET", .url = opts_.echoURL}, stop);
    if (stop.stop_requested()) {
      sb_->Stop();
      return;
    }
    std::string ip = res.ok() ? std::string(text::TrimSpace(res->body)) : std::string();
    if (ip.empty() || !net::ParseIPAddress(ip) || !sb_->Running()) continue;
    {
      MutexLock lock(mu_);
      if (stop.stop_requested()) return;
      keep_.recovery.reset();
      keep_.switchedOff.reset();
      connected_ = true;
      connecting_ = false;
      exitIP_ = ip;
      message_ = msg::kConnected;
      keep_.watchdogFails = 0;
    }
    emit();
    confirmEngine();
    // An engine that ended between the probe and the status change was seen
    // by its watcher while this recovery still ran, and so not reported.
    if (!sb_->Running()) onEngineExit(kestrelon::Status::OK());
    return;
  }

  // Out of tries, or switched off: the connection ends as it would have
  // without recovery.
  {
    MutexLock lock(mu_);
    if (stop.stop_requested() || !keep_.recovery || keep_.recovery->get_token() != stop) return;
    keep_.recovery.reset();
    keep_.switchedOff.reset();
  }
  failRecovery(fault);
}

// The engine is stopped too, so that a dead tunnel does not keep the machine.
void App::failRecovery(Fault fault) {
  endConnection(
      [this, fault] { return fault == Fault::kEngineExit ? engineExitText() : std::string(msg::kNetworkLost); },
      Poller::kKeep);
}

}  // namespace kestrelon::app
