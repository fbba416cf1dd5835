// Keeping a connection up by itself: an engine that ends unasked, or a
// tunnel that no longer carries traffic, is restarted with the configuration
// in force, with a growing pause between tries, while the status says so and
// the meter and the poller run on. A connection that cannot be brought back
// ends as it would without recovery.
//
// A recovery is one task, registered in recoverCancel_; every teardown path
// stops it before it stops the engine, and the task tests its stop token
// after each launch, so no engine outlives a disconnect or a quit.
#include <algorithm>
#include <chrono>

#include "app/app.h"
#include "app/engine_exit.h"
#include "app/messages.h"
#include "base/sleep.h"
#include "base/text.h"
#include "engine/singbox_manager.h"
#include "net/http_client.h"
#include "net/ip_address.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/state.h"

namespace kestrelon::app {
namespace {

using Clock = std::chrono::steady_clock;

// Pauses before the tries, in units of AppOptions::recoveryUnit. Tries are
// counted over a sliding minute, so a crash loop that recovers each time
// still ends.
constexpr int kBackoff[] = {1, 2, 4, 8};
constexpr int kMaxTries = 4;
constexpr auto kTryWindow = std::chrono::seconds(60);
// Consecutive failed watchdog probes that mean the tunnel is dead.
constexpr int kWatchdogFailures = 3;

}  // namespace

std::string App::engineExitText() { return engineExitMessage(sb_->LogPath()); }

void App::confirmEngine() {
  // Read before the lock: the supervisor is never called under mu_.
  const bool running = sb_->Running();
  std::lock_guard<std::mutex> lock(mu_);
  confirmed_ = running && connected_;
  // A running engine cleared its rule range when it started.
  if (running) engineLeftovers_ = false;
}

bool App::beginRecovery(Fault fault) {
  std::stop_source run, switchedOff;
  bool triesLeft = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An engine restarted by a recovery under way is that recovery's to judge.
    // So is an engine on trial with a new configuration.
    if (recoverCancel_ || trialCancel_) return true;
    if (!settings_.AutoRecover || quitting_ || closing_ || !connected_ || !confirmed_) return false;
    const auto now = Clock::now();
    while (!recoveryTries_.empty() && now - recoveryTries_.front() >= kTryWindow) recoveryTries_.pop_front();
    triesLeft = recoveryTries_.size() < static_cast<std::size_t>(kMaxTries);
  }
  // The last minute used every try: the connection ends at once, without a
  // moment of "recovering" that has nothing behind it.
  if (!triesLeft) {
    if (fault == Fault::kEngineExit) return false;
    failRecovery(fault);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (recoverCancel_ || trialCancel_) return true;
    if (!settings_.AutoRecover || !connected_ || !confirmed_ || quitting_ || closing_) return false;
    connected_ = false;
    connecting_ = true;
    confirmed_ = false;
    message_ = fault == Fault::kEngineExit ? msg::kRecoveringExit : msg::kRecoveringNetwork;
    recoverCancel_ = run;
    recoverSwitch_ = switchedOff;
  }
  if (!tasks_
           .Spawn([this, fault, off = switchedOff.get_token()](std::stop_token stop) { recover(fault, stop, off); },
                  run)
           .ok()) {
    // Without a thread to recover on, the fault ends the connection as it
    // would with recovery off.
    std::lock_guard<std::mutex> lock(mu_);
    recoverCancel_.reset();
    recoverSwitch_.reset();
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
    std::lock_guard<std::mutex> lock(mu_);
    run.swap(recoverCancel_);
    recoverSwitch_.reset();
    trial.swap(trialCancel_);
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
    std::lock_guard<std::mutex> lock(mu_);
    off = recoverSwitch_;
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
      std::lock_guard<std::mutex> lock(mu_);
      if (switchedOff.stop_requested()) break;
      const auto now = Clock::now();
      while (!recoveryTries_.empty() && now - recoveryTries_.front() >= kTryWindow) recoveryTries_.pop_front();
      if (recoveryTries_.size() >= static_cast<std::size_t>(kMaxTries)) break;
      pause = opts_.recoveryUnit * kBackoff[recoveryTries_.size()];
    }
    if (!SleepFor(pauseEnd.get_token(), pause)) {
      if (stop.stop_requested()) return;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop.stop_requested()) return;
      if (switchedOff.stop_requested()) break;
      recoveryTries_.push_back(Clock::now());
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
      std::lock_guard<std::mutex> lock(mu_);
      if (stop.stop_requested()) return;
      recoverCancel_.reset();
      recoverSwitch_.reset();
      connected_ = true;
      connecting_ = false;
      exitIP_ = ip;
      message_ = msg::kConnected;
      watchdogFails_ = 0;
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
    std::lock_guard<std::mutex> lock(mu_);
    if (stop.stop_requested() || !recoverCancel_ || recoverCancel_->get_token() != stop) return;
    recoverCancel_.reset();
    recoverSwitch_.reset();
  }
  failRecovery(fault);
}

// The engine is stopped too, so that a dead tunnel does not keep the machine.
void App::failRecovery(Fault fault) {
  stopWatchdog();
  stopTraffic();
  sb_->Stop();
  stopHold();
  sweepEngineLeftovers();
  const std::string text = fault == Fault::kEngineExit ? engineExitText() : std::string(msg::kNetworkLost);
  {
    std::lock_guard<std::mutex> lock(mu_);
    connected_ = false;
    connecting_ = false;
    confirmed_ = false;
    since_ = 0;
    message_ = text;
  }
  emit();
}

void App::startWatchdog() {
  stopWatchdog();
  std::stop_source run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    watchdogCancel_ = run;
    watchdogFails_ = 0;
  }
  // Without a thread the tunnel goes unwatched; a crash is still reported.
  (void)tasks_.Spawn([this](std::stop_token stop) { watchdogLoop(stop); }, run);
}

void App::stopWatchdog() {
  std::optional<std::stop_source> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    run.swap(watchdogCancel_);
  }
  // Cuts short a probe in flight: it must not run on while the user
  // disconnects or quits.
  if (run) run->request_stop();
}

void App::nudgeWatchdog() {
  {
    std::lock_guard<std::mutex> lock(wakeMu_);
    ++wakeSeq_;
  }
  wakeCv_.notify_all();
}

void App::watchdogLoop(std::stop_token stop) {
  std::uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(wakeMu_);
    seen = wakeSeq_;
  }
  auto next = Clock::now() + opts_.watchdogPeriod;
  // After a wake or a network change, failed probes are repeated quickly
  // rather than a period apart: the tunnel most likely broke just then.
  bool quick = false;
  // A burst of route changes must not become a burst of probes: a nudged
  // probe still comes at least the probe pause after the last one.
  Clock::time_point lastProbe{};
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wakeMu_);
      const bool nudged = wakeCv_.wait_until(lock, stop, next, [&] { return wakeSeq_ != seen; });
      if (stop.stop_requested()) return;
      if (nudged) {
        quick = true;
        const auto earliest = lastProbe + std::chrono::duration_cast<Clock::duration>(opts_.probePause);
        if (Clock::now() < earliest) wakeCv_.wait_until(lock, stop, earliest, [] { return false; });
        if (stop.stop_requested()) return;
      }
      seen = wakeSeq_;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Nothing to watch: switched off, not (yet, or no longer) connected,
      // or a recovery under way.
      if (!settings_.AutoRecover || !connected_ || recoverCancel_) {
        watchdogFails_ = 0;
        quick = false;
        next = Clock::now() + opts_.watchdogPeriod;
        continue;
      }
    }
    lastProbe = Clock::now();
    auto [ip, ok] = checkEgress(stop);
    if (stop.stop_requested()) return;
    int fails = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!watchdogCancel_ || watchdogCancel_->get_token() != stop) return;
      fails = ok ? 0 : ++watchdogFails_;
      if (ok) watchdogFails_ = 0;
    }
    if (ok) quick = false;
    if (fails >= kWatchdogFailures) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        watchdogFails_ = 0;
      }
      quick = false;
      beginRecovery(Fault::kDeadTunnel);
    }
    next = Clock::now() + (quick ? std::chrono::duration_cast<Clock::duration>(opts_.probePause)
                                 : std::chrono::duration_cast<Clock::duration>(opts_.watchdogPeriod));
  }
}

std::string App::keptConfigPath() const { return platform::JoinPath(dataDir_, "config.prev.json"); }

std::optional<std::string> App::keepConfig() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    text = configInForce_;
  }
  if (text.empty()) return std::nullopt;
  // The copy on disk only matters if the client ends mid-trial; the trial
  // itself rolls back from memory.
  (void)platform::WriteFileAtomic(keptConfigPath(), text, 0600);
  return text;
}

void App::dropKeptConfig() { (void)platform::RemoveFile(keptConfigPath()); }

void App::restoreKeptConfig() {
  auto kept = platform::ReadFile(keptConfigPath(), std::size_t{64} << 20);
  if (!kept.ok() || kept->empty()) return;
  // state.json was never moved on to the version under trial, so the two
  // agree again once the configuration is back.
  if (sb_->WriteConfig(*kept).ok()) dropKeptConfig();
}

void App::endTrial(bool trial) {
  if (!trial) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    trialCancel_.reset();
  }
  dropKeptConfig();
}

bool App::probeNewEngine(const std::stop_token& stop) {
  if (ownControllerConfigured()) waitEngineReady(stop);
  auto res = recoverProbe_->Do(net::Request{.method = "GET", .url = opts_.echoURL}, stop);
  if (stop.stop_requested()) return false;
  const std::string ip = res.ok() ? std::string(text::TrimSpace(res->body)) : std::string();
  return !ip.empty() && net::ParseIPAddress(ip) && sb_->Running();
}

bool App::surviveTrial(Clock::time_point until, const std::stop_token& stop) {
  // The engine's end reaches the exit handler, which leaves it to us while
  // the trial runs; looking a few times a second is quick enough.
  while (Clock::now() < until) {
    if (!sb_->Running()) return false;
    if (!SleepFor(stop, std::chrono::milliseconds(100))) return false;
  }
  return sb_->Running();
}

void App::runTrial(const std::string& code, const std::string& exitName, std::int64_t oldVersion,
                   std::int64_t newVersion, const std::string& kept, const std::stop_token& stop) {
  const auto until = Clock::now() + opts_.configTrial;
  if (!probeNewEngine(stop)) {
    if (stop.stop_requested()) return endTrial(true);
    return rollBackConfig(code, exitName, oldVersion, newVersion, kept, stop);
  }
  // Confirmed: the version is shown from here on, but counts only once the
  // trial is over.
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop.stop_requested()) return;
    version_ = newVersion;
    connected_ = true;
    message_ = msg::kConnected;
  }
  emit();
  if (!surviveTrial(until, stop)) {
    if (stop.stop_requested()) return endTrial(true);
    return rollBackConfig(code, exitName, oldVersion, newVersion, kept, stop);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop.stop_requested()) return;
    noteTrialPassed(reloads_);
  }
  // The kept copy goes before the version is recorded. A client ended in
  // between then starts on the new configuration under the old version,
  // which the next poll applies again; the other way round, it would run
  // the old configuration under the new version for good.
  dropKeptConfig();
  (void)store::saveState(dataDir_, store::State{code, exitName, newVersion});
  // Confirmed before the trial ends, so an end from here on is a crash to
  // recover from.
  confirmEngine();
  endTrial(true);
  if (!sb_->Running()) onEngineExit(kestrelon::Status::OK());
}

void App::rollBackConfig(const std::string& code, const std::string& exitName, std::int64_t oldVersion,
                         std::int64_t badVersion, const std::string& kept, const std::stop_token& stop) {
  kestrelon::Status s = sb_->WriteConfig(kept);
  if (s.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    configInForce_ = kept;
  }
  // The hold covers the way back, if the configuration moved it.
  if (s.ok()) startHold(stop);
  // The trial stands until the old engine is launched, so the bad one's end
  // meanwhile is not taken for a crash.
  if (s.ok()) s = sb_->Start();
  endTrial(true);
  if (stop.stop_requested()) {
    sb_->Stop();
    return;
  }
  if (!s.ok()) {
    setConnFail(s.message());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop.stop_requested()) return;
    version_ = oldVersion;
    connected_ = true;
    connecting_ = false;
    message_ = msg::kConfigRolledBack;
    // Capped so that the doubling stays far inside the clock's range.
    const std::int64_t pollSeconds = std::clamp<std::int64_t>(poll_, 1, 366 * 24 * 3600);
    noteRollBack(reloads_, badVersion, Clock::now(), opts_.pollUnit * pollSeconds, opts_.badVersionRetry);
  }
  // Already so, unless the file was lost meanwhile: the old version is the
  // one in force.
  (void)store::saveState(dataDir_, store::State{code, exitName, oldVersion});
  emit();
  confirmEngine();
  if (!sb_->Running()) onEngineExit(kestrelon::Status::OK());
  if (!SleepFor(stop, opts_.rollBackNotice)) return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (connected_ && message_ == msg::kConfigRolledBack) {
      message_ = msg::kConnected;
      changed = true;
    }
  }
  if (changed) emit();
}

}  // namespace kestrelon::app
