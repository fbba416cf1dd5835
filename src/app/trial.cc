// The trial of a new configuration: with recovery on, a reload keeps the
// configuration in force until the new one has been confirmed through the
// tunnel and has run for a while; one that fails is rolled back, and the
// pauses before the next reload grow (reload_guard.h).
#include <algorithm>
#include <chrono>
#include <utility>

#include "app/app.h"
#include "app/messages.h"
#include "base/sleep.h"
#include "base/text.h"
#include "engine/singbox_manager.h"
#include "engine/tune_config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/state.h"

namespace kestrelon::app {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string App::keptConfigPath() const { return platform::JoinPath(dataDir_, "config.prev.json"); }

std::optional<std::string> App::keepConfig() {
  std::string text;
  {
    MutexLock lock(mu_);
    text = keep_.configInForce;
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
  // Any program of the user's may have written this file: it is a panel's
  // text like any other, and only what passes the adjustment comes back.
  auto tuned =
      engine::windowsTuneConfig(*kept, controllerSecret_, platform::JoinPath(dataDir_, engine::kCacheFileName));
  // state.json was never moved on to the version under trial, so the two
  // agree again once the configuration is back.
  if (!tuned.ok() || sb_->WriteConfig(besideHold(std::move(*tuned))).ok()) dropKeptConfig();
}

bool App::probeNewEngine(const std::stop_token& stop) {
  if (ownControllerConfigured()) waitEngineReady(stop);
  const std::string ip = probeEgress(*recoverProbe_, stop);
  if (stop.stop_requested()) return false;
  return !ip.empty() && sb_->Running();
}

bool App::surviveTrial(Clock::time_point until, const std::stop_token& stop) {
  // The engine's end reaches the state, which leaves it to us while the
  // trial runs; looking a few times a second is quick enough.
  while (Clock::now() < until) {
    if (!sb_->Running()) return false;
    if (!SleepFor(stop, std::chrono::milliseconds(100))) return false;
  }
  return sb_->Running();
}

void App::runTrial(const std::string& code, const std::string& exitName, std::int64_t oldVersion,
                   std::int64_t newVersion, const std::string& kept, const std::stop_token& stop) {
  using Kind = connectionEventKind;
  const auto until = Clock::now() + opts_.configTrial;
  if (!probeNewEngine(stop)) {
    if (stop.stop_requested()) return dropKeptConfig();
    return rollBackConfig(code, exitName, oldVersion, newVersion, kept, stop);
  }
  // Confirmed: the version is shown from here on, but counts only once the
  // trial is over.
  connectionEvent probed{Kind::kTrialProbed};
  probed.version = newVersion;
  if (stop.stop_requested() || dispatch(std::move(probed), stop).action.refused) return;
  if (!surviveTrial(until, stop)) {
    if (stop.stop_requested()) return dropKeptConfig();
    return rollBackConfig(code, exitName, oldVersion, newVersion, kept, stop);
  }
  {
    MutexLock lock(mu_);
    if (stop.stop_requested()) return;
    noteTrialPassed(keep_.reloads);
  }
  // The kept copy goes before the version is recorded. A client ended in
  // between then starts on the new configuration under the old version,
  // which the next poll applies again; the other way round, it would run
  // the old configuration under the new version for good.
  dropKeptConfig();
  (void)store::saveState(dataDir_, store::State{code, exitName, newVersion});
  // From here on an end is a crash to recover from.
  connectionEvent passed{Kind::kTrialPassed};
  passed.engineRunning = sb_->Running();
  if (!passed.engineRunning) passed.text = engineExitText();
  dispatch(std::move(passed), stop);
}

void App::rollBackConfig(const std::string& code, const std::string& exitName, std::int64_t oldVersion,
                         std::int64_t badVersion, const std::string& kept, const std::stop_token& stop) {
  kestrelon::Status s = sb_->WriteConfig(kept);
  if (s.ok()) {
    MutexLock lock(mu_);
    keep_.configInForce = kept;
  }
  // The hold covers the way back, if the configuration moved it; a
  // teardown meanwhile has stopped everything already.
  if (s.ok() && dispatch({connectionEventKind::kRollingBack}, stop).action.refused) return dropKeptConfig();
  // The state stays "applying" until the old engine is launched, so the bad
  // one's end meanwhile is not taken for a crash.
  if (s.ok()) s = sb_->Start();
  dropKeptConfig();
  if (stop.stop_requested()) {
    sb_->Stop();
    return;
  }
  if (!s.ok()) {
    dispatch({connectionEventKind::kFailed, s.message()}, stop);
    return;
  }
  freshConnections();
  {
    MutexLock lock(mu_);
    if (stop.stop_requested()) return;
    // Capped so that the doubling stays far inside the clock's range.
    const std::int64_t pollSeconds = std::clamp<std::int64_t>(poll_, 1, 366 * 24 * 3600);
    noteRollBack(keep_.reloads, badVersion, Clock::now(), opts_.pollUnit * pollSeconds, opts_.badVersionRetry);
  }
  // Already so, unless the file was lost meanwhile: the old version is the
  // one in force.
  (void)store::saveState(dataDir_, store::State{code, exitName, oldVersion});
  connectionEvent back{connectionEventKind::kRolledBack};
  back.engineRunning = sb_->Running();
  if (!back.engineRunning) back.text = engineExitText();
  back.version = oldVersion;
  if (dispatch(std::move(back), stop).action.refused) return;
  if (!SleepFor(stop, opts_.rollBackNotice)) return;
  bool changed = false;
  {
    MutexLock lock(mu_);
    // Only while nothing has been said since.
    if (conn_.phase == connectionPhase::kConnected && message_.serial == rollBackNotice_) {
      message_ = msg::kConnected;
      changed = true;
    }
  }
  if (changed) emit();
}

}  // namespace kestrelon::app
