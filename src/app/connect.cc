// The connect sequence: Redeem and the connect task it starts.
#include <chrono>
#include <utility>

#include "app/app.h"
#include "app/messages.h"
#include "base/sleep.h"
#include "base/text.h"
#include "engine/singbox_manager.h"
#include "engine/tune_config.h"
#include "net/http_client.h"
#include "panel/panel_api.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "net/ip_address.h"
#include "store/state.h"

namespace kestrelon::app {

StatusInfo App::Redeem(const std::string& raw) {
  std::string code(text::TrimSpace(raw));
  if (code.empty()) {
    setMessage(msg::kEnterCode);
    emit();
    return Status();
  }
  std::stop_source stop;
  {
    MutexLock lock(mu_);
    // One connect task at a time: two would write the configuration and start
    // the engine concurrently. Nothing starts once quitting has begun.
    // A recovery under way shows connecting and owns the engine; so does a
    // new configuration on trial.
    if (connectTaskRunning_ || quitting_ || keep_.recovery || keep_.trial) return statusLocked();
    connectTaskRunning_ = true;
    connectStop_ = stop;
    connecting_ = true;
    connected_ = false;
    keep_.confirmed = false;
    message_ = msg::kConnecting;
  }
  emit();
  kestrelon::Status started = tasks_.Spawn(
      [this, code](std::stop_token token) EXCLUDES(mu_) {
        doRedeemAndConnect(code, token);
        MutexLock lock(mu_);
        connectTaskRunning_ = false;
      },
      stop);
  if (!started.ok()) {
    {
      MutexLock lock(mu_);
      connectTaskRunning_ = false;
    }
    endConnection(msg::kStartFailed + started.message());
  }
  return Status();
}

void App::doRedeemAndConnect(const std::string& code, std::stop_token stop) {
  {
    // A call can come before the shell's startup has run (a quick caller, a
    // loaded machine); startup's leftover removal would then end the engine
    // this task starts, and the saved state would overwrite its status.
    MutexLock lock(mu_);
    if (!startedCv_.wait(lock, stop, [this]() REQUIRES(mu_) { return started_; })) return;
  }
  setMessage(msg::kRedeeming);
  emit();

  auto answer = panel::redeem(*http_, panelURL(), code, deviceID_, deviceName_, stop);
  // A stop means the client is quitting: leave everything to the quit path.
  if (stop.stop_requested()) return;
  if (!answer.ok()) {
    endConnection(answer.status().message());
    return;
  }
  const panel::redeemResp& r = *answer;
  {
    MutexLock lock(mu_);
    code_ = code;
    exitName_ = r.ExitName;
    exitIP_ = r.ExitIP;
    version_ = r.Version;
    if (r.PollInterval > 0) poll_ = r.PollInterval;
  }

  auto tuned =
      engine::windowsTuneConfig(r.Config, controllerSecret_, platform::JoinPath(dataDir_, engine::kCacheFileName));
  if (!tuned.ok()) {
    endConnection(tuned.status().message());
    return;
  }
  std::string config = besideHold(std::move(*tuned));
  if (kestrelon::Status s = sb_->WriteConfig(config); !s.ok()) {
    endConnection(msg::kWriteConfigFailed + s.message());
    return;
  }
  {
    MutexLock lock(mu_);
    keep_.configInForce = config;
  }

  setMessage(msg::kBuildingTunnel);
  emit();
  if (stop.stop_requested()) return;
  // Before the engine: from its first packet nothing may leave outside it.
  // A missing engine is the start's to report, in its own words.
  if (platform::CanStat(sb_->binPath())) {
    if (kestrelon::Status s = guard_.On(sb_->binPath(), TunnelAdapterNames(config)); !s.ok()) {
      endConnection(msg::kLeakGuardFailed + s.message());
      return;
    }
  }
  if (kestrelon::Status s = sb_->Start(); !s.ok()) {
    endConnection(s.message());
    return;
  }
  // Quitting may have stopped the engine just before this launch.
  if (stop.stop_requested()) {
    sb_->Stop();
    return;
  }

  setMessage(msg::kCheckingNetwork);
  emit();
  // The secret is in the text only when the adjustment added our control
  // interface, which the engine opens right after its inbounds.
  if (config.find(controllerSecret_) != std::string::npos) waitEngineReady(stop);
  // The redeem call's connection runs over the machine's own network.
  freshConnections();
  auto [ip, reachable] = waitConnectivity(opts_.probeAttempts, opts_.probePause, stop);
  if (stop.stop_requested()) return;
  if (!reachable) {
    endConnection(msg::kNoInternet + sb_->LogPath());
    return;
  }

  (void)store::saveState(dataDir_, store::State{code, r.ExitName, r.Version});
  {
    MutexLock lock(mu_);
    holdWanted_ = !quitting_;
  }
  // Beside the engine from now on, so that the moment it is gone nothing
  // leaves outside the tunnel: no gap to find it gone and start a hold.
  // Up before the status says connected, when the page may disconnect.
  startHold(stop);
  // Both adapters are up now. A connect whose filters cannot follow them
  // is refused like one whose filters cannot be applied at all.
  if (kestrelon::Status s = guard_.Refresh(); !s.ok()) {
    endConnection(msg::kLeakGuardFailed + s.message());
    return;
  }
  {
    MutexLock lock(mu_);
    // QuitApp sets quitting before it stops anything: once it has begun, no
    // poller or meter may start behind its back.
    if (quitting_) return;
    if (!ip.empty()) exitIP_ = ip;
    connected_ = true;
    connecting_ = false;
    since_ = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
    message_ = msg::kConnected;
    keep_.tries.clear();
  }
  emit();
  // Confirmed before anything that reports on the connection starts, so that
  // whoever sees its first traffic event also sees an engine worth recovering.
  confirmEngine();
  startPoller();
  // Watching before the first figures go out: whoever sees them knows a wake
  // from now on brings a probe.
  startWatchdog();
  meter_->Start();
  // An engine that ended while the probes ran found the client still
  // connecting and changed nothing; the probes then went out over the
  // machine's own network. Report it now instead of showing a tunnel that is
  // not there (running twice with the watcher's report is harmless).
  if (!sb_->Running()) onEngineExit(kestrelon::Status::OK());
}

std::pair<std::string, bool> App::waitConnectivity(int attempts, std::chrono::milliseconds pause,
                                                   std::stop_token stop) {
  for (; attempts > 0; --attempts) {
    auto [answer, ok] = checkEgress(stop);
    if (ok) return {answer, true};
    // The pause follows every failed attempt, the last one included.
    if (!SleepFor(stop, pause)) break;
  }
  return {"", false};
}

// The engine routes the machine's traffic through the tunnel only once its
// inbounds are up; a probe sent before that leaves over the machine's own
// network and reports the machine's own address as the exit. Any answer of
// the control interface, which opens after the inbounds, means they are up.
// No secret is sent: it is not needed to see that the engine listens.
void App::waitEngineReady(std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.engineReadyTimeout;
  const net::Request request{.method = "GET", .url = std::string("http://") + engine::kControllerAddress + "/"};
  while (sb_->Running() && std::chrono::steady_clock::now() < deadline) {
    if (probe_->Do(request, stop).ok()) {
      // Its adapter is up: let it through before the probes, not at the
      // guard's next look. A failure keeps the last list; the guard retries.
      (void)guard_.Refresh();
      return;
    }
    if (!SleepFor(stop, std::chrono::milliseconds(50))) return;
  }
}

void App::freshConnections() {
  http_->DropConnections();
  probe_->DropConnections();
  recoverProbe_->DropConnections();
}

bool App::ownControllerConfigured() { return sb_->Config().find(controllerSecret_) != std::string::npos; }

std::pair<std::string, bool> App::checkEgress(std::stop_token stop) { return checkEgress(*probe_, stop); }

std::pair<std::string, bool> App::checkEgress(net::HttpClient& client, std::stop_token stop) {
  auto res = client.Do(net::Request{.method = "GET", .url = opts_.echoURL}, stop);
  if (!res.ok()) return {"", false};
  // The status is not looked at: an address is an address.
  std::string answer(text::TrimSpace(res->body));
  if (answer.empty() || !net::ParseIPAddress(answer)) return {"", false};
  return {answer, true};
}

}  // namespace kestrelon::app
