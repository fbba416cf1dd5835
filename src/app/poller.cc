// The version poller: while connected, asks the panel at a fixed interval
// which configuration version is in force, reloads the engine when it
// differs, and ends the connection when the panel refuses the code.
//
// A poller that has been stopped has no further effect: its requests are
// cancelled through its stop token, and the token is tested before every
// step that starts the engine, writes a file or changes the status.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/messages.h"
#include "app/ticker.h"
#include "base/sleep.h"
#include "engine/singbox_manager.h"
#include "engine/tune_config.h"
#include "net/http_client.h"
#include "panel/panel_api.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/state.h"

namespace kestrelon::app {
namespace {

constexpr std::int64_t kDefaultPollSeconds = 20;

}  // namespace

std::chrono::steady_clock::duration VersionPoller::Interval(std::int64_t seconds, std::chrono::milliseconds unit) {
  using std::chrono::milliseconds;
  if (seconds < 1) seconds = kDefaultPollSeconds;
  const std::int64_t kMaxMs = std::int64_t{100} * 366 * 24 * 3600 * 1000;
  const std::int64_t unitMs = unit.count() > 0 ? unit.count() : 1;
  if (seconds > kMaxMs / unitMs) return milliseconds(kMaxMs);
  return milliseconds(seconds * unitMs);
}

void VersionPoller::Start(std::chrono::steady_clock::duration interval,
                          std::function<void(const std::stop_token&)> tick, TaskGroup& tasks) {
  Stop();
  std::stop_source poller;
  {
    MutexLock lock(mu_);
    current_ = poller;
  }
  (void)tasks.Spawn(
      [interval, tick = std::move(tick)](std::stop_token stop) {
        Ticker ticker(interval);
        while (ticker.Wait(stop)) tick(stop);
      },
      poller);
}

void VersionPoller::Stop() {
  std::optional<std::stop_source> poller;
  {
    MutexLock lock(mu_);
    poller.swap(current_);
  }
  if (poller) poller->request_stop();
}

std::optional<std::stop_source> VersionPoller::TakeOver(const std::stop_token& stop) {
  MutexLock lock(mu_);
  if (stop.stop_requested() || !current_ || current_->get_token() != stop) return std::nullopt;
  std::optional<std::stop_source> own;
  own.swap(current_);
  return own;
}

std::optional<std::stop_source> VersionPoller::Current() {
  MutexLock lock(mu_);
  return current_;
}

void App::startPoller() {
  std::int64_t seconds = 0;
  {
    MutexLock lock(mu_);
    seconds = poll_;
  }
  poller_.Start(VersionPoller::Interval(seconds, opts_.pollUnit), [this](const std::stop_token& stop) { pollOnce(stop); },
                tasks_);
}

void App::pollOnce(const std::stop_token& stop) {
  std::string code;
  std::int64_t version = 0;
  {
    MutexLock lock(mu_);
    code = code_;
    version = version_;
  }
  if (code.empty()) return;
  auto res = http_->Do(net::Request{.method = "GET", .url = panel::versionURL(panelURL(), code, deviceID_)}, stop);
  if (!res.ok() || stop.stop_requested()) return;

  if (res->status == 403) {
    // Only the lower-case word counts: that is how the panel names the
    // device refusal. A body cut short is used as far as it was read.
    const bool otherDevice = res->body.find("device") != std::string::npos;
    std::optional<std::stop_source> own = poller_.TakeOver(stop);
    if (!own) return;
    own->request_stop();
    dispatch({connectionEventKind::kRefused, otherDevice ? msg::kOtherDevice : msg::kDisabled});
    return;
  }
  // A version cut short could read as another number.
  if (res->status != 200 || !res->bodyComplete) return;
  auto latest = panel::parseVersion(res->body);
  if (!latest || *latest == version) return;
  bool streaming = false;
  {
    MutexLock lock(mu_);
    // A connect, a recovery, a configuration on trial or one being applied
    // owns the engine; the new version waits for a later tick.
    const connectionPhase phase = conn_.phase;
    const bool mayApply = phase == connectionPhase::kConnected || phase == connectionPhase::kInterrupted ||
                          (phase == connectionPhase::kIdle && conn_.pollerKept);
    if (!mayApply || reloading_) return;
    // After versions that could not run, the next reload waits its turn.
    if (!reloadAllowed(keep_.reloads, *latest, std::chrono::steady_clock::now())) return;
    // Already waiting for the stream's gap.
    if (held_ && held_->version == *latest) return;
    // Restarting the engine resets every connection through it, and so the
    // user's live stream; outside a stream a reload costs nothing.
    streaming = conn_.connected && stream_.Streaming() && settings_.StreamHoldSeconds > 0;
    reloading_ = true;
  }
  if (streaming) {
    holdConfig(*latest, stop);
  } else {
    reloadConfig(*latest, stop);
  }
  MutexLock lock(mu_);
  reloading_ = false;
}

std::optional<std::string> App::fetchConfig(const std::stop_token& stop) {
  std::string code;
  {
    MutexLock lock(mu_);
    code = code_;
  }
  auto res = http_->Do(net::Request{.method = "GET", .url = panel::configURL(panelURL(), code, deviceID_)}, stop);
  // A configuration cut short is no configuration: the version stays, so the
  // next tick tries again instead of running the engine on half a file.
  if (!res.ok() || res->status != 200 || !res->bodyComplete || res->body.empty()) return std::nullopt;
  auto tuned =
      engine::windowsTuneConfig(res->body, controllerSecret_, platform::JoinPath(dataDir_, engine::kCacheFileName));
  // A version the client cannot check is not run; the connection goes on
  // with the one in force, and the next tick asks again.
  if (!tuned.ok()) return std::nullopt;
  return besideHold(std::move(*tuned));
}

void App::reloadConfig(std::int64_t newVersion, const std::stop_token& stop) {
  auto config = fetchConfig(stop);
  if (!config) return;
  applyConfig(newVersion, *config, stop);
}

void App::holdConfig(std::int64_t newVersion, const std::stop_token& stop) {
  auto config = fetchConfig(stop);
  if (!config) return;
  {
    MutexLock lock(mu_);
    if (stop.stop_requested() || conn_.phase != connectionPhase::kConnected) return;
    // A newer version takes the place of the one held, but the bound runs
    // from the first: an operator who keeps publishing must not keep the
    // stream on an old configuration for ever.
    const auto bound = std::chrono::seconds(std::min<std::int64_t>(settings_.StreamHoldSeconds, 366LL * 24 * 3600));
    const auto until = held_ ? held_->until : std::chrono::steady_clock::now() + bound;
    held_ = heldConfig{newVersion, std::move(*config), until};
    message_ = msg::kConfigHeld;
  }
  emit();
}

void App::onUploadRate(std::int64_t upBps) {
  const auto now = std::chrono::steady_clock::now();
  bool stalled = false;
  bool release = false;
  {
    MutexLock lock(mu_);
    const StreamDetector::Event e = stream_.Sample(upBps, now);
    stalled = e == StreamDetector::Event::kStalled && conn_.connected;
    release = held_ && conn_.phase == connectionPhase::kConnected && (!stream_.Streaming() || now >= held_->until);
  }
  if (stalled) urgeWatchdog();
  if (release) applyHeld();
}

bool App::applyHeld() {
  std::optional<std::stop_source> poll = poller_.Current();
  if (!poll) return false;
  std::optional<heldConfig> held;
  {
    MutexLock lock(mu_);
    if (!held_ || reloading_ || conn_.phase != connectionPhase::kConnected) return false;
    held.swap(held_);
    reloading_ = true;
  }
  kestrelon::Status started = tasks_.Spawn(
      [this, held = std::move(*held)](std::stop_token stop) EXCLUDES(mu_) {
        applyConfig(held.version, held.config, stop);
        MutexLock lock(mu_);
        reloading_ = false;
      },
      *poll);
  if (started.ok()) return true;
  // Without a thread the version is forgotten; the next poll finds it again.
  MutexLock lock(mu_);
  reloading_ = false;
  return false;
}

StatusInfo App::ApplyConfigNow() {
  applyHeld();
  return Status();
}

void App::applyConfig(std::int64_t newVersion, const std::string& config, const std::stop_token& stop) {
  using Kind = connectionEventKind;
  if (stop.stop_requested()) return;
  std::string code;
  std::string exitName;
  std::int64_t oldVersion = 0;
  bool connected = false;
  {
    MutexLock lock(mu_);
    code = code_;
    exitName = exitName_;
    connected = conn_.phase == connectionPhase::kConnected;
    oldVersion = version_;
  }
  // A running connection keeps its configuration until the new one has
  // proved itself (with recovery on), so a bad version can be undone.
  std::string kept;
  if (connected) {
    auto text = keepConfig();
    // A version that could not be undone is not tried; the next tick asks
    // again.
    if (!text) return;
    kept = std::move(*text);
  }
  // A failed write keeps the old version, so the next tick retries.
  if (!sb_->WriteConfig(config).ok()) {
    if (connected) dropKeptConfig();
    return;
  }
  {
    MutexLock lock(mu_);
    keep_.configInForce = config;
  }
  // Between the old engine's stop and the new one's routes, the hold keeps
  // the connection's traffic from leaving outside the tunnel: the state's
  // answer moves it to the new configuration's place, or brings it back
  // after an interruption or a failed recovery.
  const connectionStep step =
      stop.stop_requested() ? connectionStep{{}, {.refused = true}} : dispatch({Kind::kApplyBegin}, stop);
  const applyKind kind = step.state.apply;
  bool trial = !step.action.refused && kind == applyKind::kTrial && connected;
  if (connected && !trial) dropKeptConfig();
  if (step.action.refused) return;
  if (stop.stop_requested()) {
    if (trial) dropKeptConfig();
    return;
  }
  // The new configuration may name its adapter otherwise; and after a
  // failed recovery the filters went with the connection, while this brings
  // the engine back. A missing engine is the start's to report.
  if (platform::CanStat(sb_->binPath())) {
    if (kestrelon::Status s = guard_.On(sb_->binPath(), TunnelAdapterNames(config)); !s.ok()) {
      if (trial) dropKeptConfig();
      if (!stop.stop_requested()) dispatch({Kind::kFailed, msg::kLeakGuardFailed + s.message()}, stop);
      return;
    }
  }
  if (kestrelon::Status s = sb_->Start(); !s.ok()) {
    if (trial) dropKeptConfig();
    // A poller that is already stopped has been overtaken by a teardown
    // that reports for itself.
    if (!stop.stop_requested()) dispatch({Kind::kFailed, s.message()}, stop);
    return;
  }
  freshConnections();
  if (stop.stop_requested()) {
    if (trial) dropKeptConfig();
    // Stopped while the engine was being launched: whoever stopped the
    // poller has stopped the engine already or is about to; this launch
    // must not outlive that.
    sb_->Stop();
    return;
  }
  dispatch({Kind::kLaunched});
  if (kind == applyKind::kRevive) return reviveWith(code, exitName, newVersion, stop);
  if (kind == applyKind::kTrial) {
    // The status says "applying" until the new engine is confirmed, and the
    // version counts once the trial is over: on a task of its own, so that
    // polls (and a refusal) go on meanwhile.
    std::optional<std::stop_source> run;
    {
      MutexLock lock(mu_);
      run = keep_.trial;
    }
    if (!run) return;  // a teardown ended the trial already
    kestrelon::Status started = tasks_.Spawn(
        [this, code, exitName, oldVersion, newVersion, kept = std::move(kept)](std::stop_token token) EXCLUDES(mu_) {
          runTrial(code, exitName, oldVersion, newVersion, kept, token);
        },
        *run);
    if (started.ok()) return;
    // Without a thread for the trial, the new version is kept untried.
    dropKeptConfig();
    sb_->WaitStarted(opts_.engineReadyTimeout, stop);
    connectionEvent shown{Kind::kTrialProbed};
    shown.version = newVersion;
    if (stop.stop_requested() || dispatch(std::move(shown), stop).action.refused) return;
    connectionEvent passed{Kind::kTrialPassed};
    passed.engineRunning = sb_->Running();
    if (!passed.engineRunning) passed.text = engineExitText();
    if (!dispatch(std::move(passed), stop).action.refused) {
      (void)store::saveState(dataDir_, store::State{code, exitName, newVersion});
    }
    return;
  }
  // Untried, the new engine is taken once its routes are up.
  sb_->WaitStarted(opts_.engineReadyTimeout, stop);
  if (stop.stop_requested()) return;
  connectionEvent up{Kind::kUntriedUp};
  up.engineRunning = sb_->Running();
  if (!up.engineRunning) up.text = engineExitText();
  up.version = newVersion;
  if (dispatch(std::move(up), stop).action.refused) return;
  (void)store::saveState(dataDir_, store::State{code, exitName, newVersion});
}

void App::reviveWith(const std::string& code, const std::string& exitName, std::int64_t newVersion,
                     const std::stop_token& stop) {
  using Kind = connectionEventKind;
  // The version counts once its engine is launched, as an untried one does:
  // a version that cannot run waits for the panel's next instead of being
  // launched again at every tick.
  {
    MutexLock lock(mu_);
    if (stop.stop_requested()) return;
    version_ = newVersion;
  }
  (void)store::saveState(dataDir_, store::State{code, exitName, newVersion});
  // The engine that ended left nothing to compare with: the new one is
  // probed as a connect's is, before anything shows it as connected, and
  // no longer than it runs.
  if (ownControllerConfigured()) waitEngineReady(stop);
  std::string ip;
  for (int attempt = 0; attempt < opts_.probeAttempts && sb_->Running(); ++attempt) {
    ip = probeEgress(*probe_, stop);
    if (!ip.empty() || !SleepFor(stop, opts_.probePause)) break;
  }
  if (stop.stop_requested()) return;
  const bool running = sb_->Running();
  if (ip.empty() && running) {
    dispatch({Kind::kFailed, msg::kNoInternet + sb_->LogPath()}, stop);
    return;
  }
  if (kestrelon::Status s = guard_.Refresh(); running && !s.ok()) {
    dispatch({Kind::kFailed, msg::kLeakGuardFailed + s.message()}, stop);
    return;
  }
  // An engine that ended meanwhile is judged by the state: interrupted
  // again, the hold still refusing.
  connectionEvent back{Kind::kConfirmed};
  back.engineRunning = running;
  if (!running) back.text = engineExitText();
  back.ip = ip;
  dispatch(std::move(back), stop);
}

}  // namespace kestrelon::app
