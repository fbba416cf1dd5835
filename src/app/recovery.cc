// Keeping a connection up by itself: an engine that ends unasked, or a
// tunnel that no longer carries traffic, is restarted with the configuration
// in force, with a growing pause between tries, while the status says so and
// the meter and the poller run on. A connection that cannot be brought back
// ends as it would without recovery.
//
// A recovery is one task, started by the state's answer to a crash or a dead
// tunnel and registered in keep_.recovery; the teardown stops it before it
// stops the engine, and the task tests its stop token after each launch, so
// no engine outlives a disconnect or a quit.
#include <chrono>

#include "app/app.h"
#include "app/engine_exit.h"
#include "app/messages.h"
#include "base/sleep.h"
#include "base/text.h"
#include "engine/singbox_manager.h"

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

std::optional<Clock::duration> App::nextTryPause() {
  const auto now = Clock::now();
  while (!keep_.tries.empty() && now - keep_.tries.front() >= kTryWindow) keep_.tries.pop_front();
  if (keep_.tries.size() >= static_cast<std::size_t>(kMaxTries)) return std::nullopt;
  return opts_.recoveryUnit * kBackoff[keep_.tries.size()];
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
    const std::string ip = probeEgress(*recoverProbe_, stop);
    if (stop.stop_requested()) {
      sb_->Stop();
      return;
    }
    if (ip.empty() || !sb_->Running()) continue;
    // An engine that ended between the probe and this report was seen by
    // its watcher while the recovery still ran; the state judges it now.
    connectionEvent back{connectionEventKind::kRecovered};
    back.engineRunning = sb_->Running();
    if (!back.engineRunning) back.text = engineExitText();
    back.ip = ip;
    dispatch(std::move(back), stop);
    return;
  }

  // Out of tries, or switched off: the connection ends as it would have
  // without recovery, with the poller kept.
  {
    MutexLock lock(mu_);
    if (stop.stop_requested() || !keep_.recovery || keep_.recovery->get_token() != stop) return;
  }
  dispatch({connectionEventKind::kRecoveryFailed, recoveryFailedText(fault)}, stop);
}

std::string App::recoveryFailedText(Fault fault) {
  return fault == Fault::kEngineExit ? engineExitText() : std::string(msg::kNetworkLost);
}

}  // namespace kestrelon::app
