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
  // Refused (the snapshot as it is) while a connect task, a recovery, an
  // apply or a quit owns the engine.
  dispatch({connectionEventKind::kRedeem, code});
  return Status();
}

void App::progress(const char* message) {
  {
    MutexLock lock(mu_);
    if (conn_.phase != connectionPhase::kConnecting) return;
    message_ = message;
  }
  emit();
}

void App::doRedeemAndConnect(const std::string& code, std::stop_token stop) {
  using Kind = connectionEventKind;
  {
    // A call can come before the shell's startup has run (a quick caller, a
    // loaded machine); startup's leftover removal would then end the engine
    // this task starts, and the saved state would overwrite its status.
    MutexLock lock(mu_);
    if (!startedCv_.wait(lock, stop, [this]() REQUIRES(mu_) { return started_; })) return;
  }
  progress(msg::kRedeeming);

  auto answer = panel::redeem(*http_, panelURL(), code, deviceID_, deviceName_, stop);
  // A stop means a quit or a disconnect: it has ended the connection already.
  if (stop.stop_requested()) return;
  if (!answer.ok()) {
    dispatch({Kind::kFailed, answer.status().message()});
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
    dispatch({Kind::kFailed, tuned.status().message()});
    return;
  }
  std::string config = besideHold(std::move(*tuned));
  if (kestrelon::Status s = sb_->WriteConfig(config); !s.ok()) {
    dispatch({Kind::kFailed, msg::kWriteConfigFailed + s.message()});
    return;
  }
  {
    MutexLock lock(mu_);
    keep_.configInForce = config;
  }

  progress(msg::kBuildingTunnel);
  if (stop.stop_requested()) return;
  // Before the engine: from its first packet nothing may leave outside it.
  // A missing engine is the start's to report, in its own words.
  if (platform::CanStat(sb_->binPath())) {
    if (kestrelon::Status s = guard_.On(sb_->binPath(), TunnelAdapterNames(config)); !s.ok()) {
      dispatch({Kind::kFailed, msg::kLeakGuardFailed + s.message()});
      return;
    }
  }
  if (kestrelon::Status s = sb_->Start(); !s.ok()) {
    dispatch({Kind::kFailed, s.message()});
    return;
  }
  // A quit or a disconnect may have stopped the engine just before this
  // launch.
  if (stop.stop_requested()) {
    sb_->Stop();
    return;
  }
  dispatch({Kind::kLaunched});

  progress(msg::kCheckingNetwork);
  // The secret is in the text only when the adjustment added our control
  // interface, which the engine opens right after its inbounds.
  if (config.find(controllerSecret_) != std::string::npos) waitEngineReady(stop);
  // The redeem call's connection runs over the machine's own network.
  freshConnections();
  const std::string ip = waitConnectivity(opts_.probeAttempts, opts_.probePause, stop);
  if (stop.stop_requested()) return;
  if (ip.empty()) {
    dispatch({Kind::kFailed, msg::kNoInternet + sb_->LogPath()});
    return;
  }

  (void)store::saveState(dataDir_, store::State{code, r.ExitName, r.Version});
  // The hold goes up beside the engine, so that the moment it is gone
  // nothing leaves outside the tunnel; up before the status says connected,
  // when the page may disconnect.
  if (dispatch({Kind::kProbed}, stop).action.refused) return;
  // Both adapters are up now. A connect whose filters cannot follow them
  // is refused like one whose filters cannot be applied at all.
  if (kestrelon::Status s = guard_.Refresh(); !s.ok()) {
    dispatch({Kind::kFailed, msg::kLeakGuardFailed + s.message()});
    return;
  }
  // An engine that ended while the probes ran is judged here rather than
  // shown as a tunnel that is not there.
  connectionEvent confirmed{Kind::kConfirmed};
  confirmed.engineRunning = sb_->Running();
  if (!confirmed.engineRunning) confirmed.text = engineExitText();
  confirmed.ip = ip;
  dispatch(std::move(confirmed), stop);
}

std::string App::waitConnectivity(int attempts, std::chrono::milliseconds pause, const std::stop_token& stop) {
  for (; attempts > 0; --attempts) {
    std::string ip = probeEgress(*probe_, stop);
    if (!ip.empty()) return ip;
    // The pause follows every failed attempt, the last one included.
    if (!SleepFor(stop, pause)) break;
  }
  return "";
}

// The engine routes the machine's traffic through the tunnel only once its
// inbounds are up; a probe sent before that leaves over the machine's own
// network and reports the machine's own address as the exit. Any answer of
// the control interface, which opens after the inbounds, means they are up.
// No secret is sent: it is not needed to see that the engine listens.
void App::waitEngineReady(const std::stop_token& stop) {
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

std::string App::configInForce() {
  MutexLock lock(mu_);
  return keep_.configInForce;
}

bool App::ownControllerConfigured() { return configInForce().find(controllerSecret_) != std::string::npos; }

std::string App::probeEgress(net::HttpClient& client, const std::stop_token& stop) {
  auto res = client.Do(net::Request{.method = "GET", .url = opts_.echoURL}, stop);
  if (!res.ok()) return "";
  // The status is not looked at: an address is an address.
  std::string answer(text::TrimSpace(res->body));
  if (answer.empty() || !net::ParseIPAddress(answer)) return "";
  return answer;
}

}  // namespace kestrelon::app
