// Where the connection's state changes (dispatch) and the one way a
// connection ends (teardown): disconnect, failure, refusal, a failed
// recovery, quit and close all come through here.
#include "app/app.h"
#include "app/engine_exit.h"
#include "app/messages.h"
#include "base/sleep.h"
#include "engine/singbox_manager.h"

namespace kestrelon::app {

// What a step hands from under the lock to the actions outside it.
struct App::actionHandles {
  std::stop_source connect;                       // the connect task's, to start or to stop
  std::stop_source recovery, switchedOff;         // the recovery task's, to start
  std::string code;                               // what the connect task redeems
};

connectionStep App::dispatch(connectionEvent e, const std::stop_token& stop) {
  connectionStep step;
  actionHandles handles;
  {
    MutexLock lock(mu_);
    e.autoRecover = settings_.AutoRecover;
    e.held = held_.has_value();
    e.triesLeft = nextTryPause().has_value();
    const connectionState from = conn_;
    step = nextConnectionState(from, e);
    conn_ = step.state;
    handles = applyStepLocked(from, e, step);
  }
  carryOut(step, e, std::move(handles), stop);
  return step;
}

App::actionHandles App::applyStepLocked(const connectionState& from, const connectionEvent& e,
                                        const connectionStep& step) {
  const connectionAction& a = step.action;
  actionHandles h;
  if (a.refused) return h;
  if (a.setMessage) message_.Set(a.message, a.messageKind);
  if (e.kind == connectionEventKind::kRolledBack && a.setMessage) rollBackNotice_ = message_.serial;
  if (a.stampSince) {
    since_ = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  }
  if (a.clearSince) since_ = 0;
  if (a.clearHeld) held_.reset();
  if (a.resetTries) keep_.tries.clear();
  if (a.teardown && !a.closing) stream_.Reset();
  if (!e.ip.empty()) exitIP_ = e.ip;
  if (e.version) version_ = *e.version;
  // A running engine cleared its rule range when it started.
  if (step.state.confirmed && !from.confirmed) engineLeftovers_ = false;
  if (e.kind == connectionEventKind::kRecovered) keep_.watchdogFails = 0;
  if (a.stopConnectTask) h.connect = connectStop_;
  if (a.spawnConnect) {
    connectStop_ = std::stop_source();
    h.connect = connectStop_;
    h.code = e.text;
  }
  if (a.spawnRecovery) {
    keep_.recovery = h.recovery;
    keep_.switchedOff = h.switchedOff;
  }
  const connectionPhase to = step.state.phase;
  if (to == connectionPhase::kApplying && from.phase != connectionPhase::kApplying &&
      step.state.apply == applyKind::kTrial) {
    keep_.trial = std::stop_source();
  }
  // A task that reported its own end needs no stop; a teardown stops it.
  if (!a.teardown) {
    if (from.phase == connectionPhase::kRecovering && to != connectionPhase::kRecovering) {
      keep_.recovery.reset();
      keep_.switchedOff.reset();
    }
    if (from.phase == connectionPhase::kApplying && to != connectionPhase::kApplying) keep_.trial.reset();
  }
  return h;
}

void App::carryOut(const connectionStep& step, const connectionEvent& e, actionHandles h,
                   const std::stop_token& stop) {
  const connectionAction& a = step.action;
  if (a.refused) return;
  if (a.stopConnectTask) h.connect.request_stop();
  if (a.teardown) teardown({.keepPoller = a.keepPoller, .keepMeter = a.keepMeter, .closing = a.closing});
  if (a.stopMeter) meter_->Stop();
  if (a.startHold) startHold(stop);
  // The page learns of the change before anything that reports on the new
  // state starts: whoever sees its first traffic event has seen it.
  if (a.emit) emit();
  if (a.spawnConnect) {
    kestrelon::Status started = tasks_.Spawn(
        [this, code = h.code](std::stop_token token) EXCLUDES(mu_) {
          doRedeemAndConnect(code, token);
          dispatch({connectionEventKind::kConnectTaskEnded});
        },
        h.connect);
    if (!started.ok()) {
      dispatch({connectionEventKind::kConnectTaskEnded});
      dispatch({connectionEventKind::kFailed, msg::kStartFailed + started.message()});
      return;
    }
  }
  if (a.spawnRecovery) {
    const Fault fault = step.state.fault;
    kestrelon::Status started = tasks_.Spawn(
        [this, fault, off = h.switchedOff.get_token()](std::stop_token token)
            EXCLUDES(mu_) { recover(fault, token, off); },
        h.recovery);
    if (!started.ok()) {
      // Without a thread to recover on, the fault ends the connection as a
      // recovery out of tries would.
      dispatch({connectionEventKind::kRecoveryFailed, recoveryFailedText(fault)});
      return;
    }
  }
  if (a.applyHeld && !applyHeld()) {
    // No poller to apply it on: the fault is handled as if nothing were held.
    connectionEvent again = e;
    {
      MutexLock lock(mu_);
      held_.reset();
    }
    dispatch(again, stop);
    return;
  }
  if (a.startPoller) startPoller();
  // Watching before the first figures go out: whoever sees them knows a
  // wake from now on brings a probe.
  if (a.startWatchdog) startWatchdog();
  if (a.startMeter) meter_->Start();
}

StatusInfo App::Disconnect() {
  dispatch({connectionEventKind::kDisconnect});
  return Status();
}

void App::teardown(teardownOptions o) {
  // A recovery or a trial under way ends here, before the engine is stopped.
  stopRecovery();
  stopWatchdog();
  if (!o.keepPoller) poller_.Stop();
  if (!o.keepMeter) meter_->Stop();
  stopEngineAndHold();
  // Only once neither the engine nor the hold runs.
  guard_.Off();
  // The network comes back as it was, even after an engine that crashed.
  sweepEngineLeftovers();
  // A configuration on trial is over with the connection; at a close it
  // stays, for the next start to put back.
  if (!o.closing) dropKeptConfig();
}

// Runs on the supervisor's exit watcher, only for an end nobody asked for.
void App::onEngineExit() {
  // The log is read before the lock is taken: it is a file, not a field.
  dispatch({connectionEventKind::kEngineExit, engineExitText()});
}

void App::QuitApp() {
  if (dispatch({connectionEventKind::kQuit}).action.refused) return;
  // The connect task was stopped before the teardown, so it starts no
  // engine behind it; one started earlier by a killed client goes too.
  sb_->KillOrphans();
  // Quitting always finishes: if the shell has not ended the process in time,
  // this does. Destroying the App (a normal end) cancels it. Without a thread
  // for it, the shell's own end is all there is.
  (void)tasks_.Spawn([this](std::stop_token stop) {
    if (SleepFor(stop, opts_.quitFailsafe)) opts_.exitProcess(0);
  });
  ShellContext* ctx = ctx_.load(std::memory_order_acquire);
  if (ctx == nullptr) {
    opts_.exitProcess(0);
    return;
  }
  ctx->Quit();
}

bool App::minimizeOnClose() {
  MutexLock lock(mu_);
  return conn_.quitting ? false : settings_.MinimizeOnClose;
}

bool App::beforeClose(ShellContext& ctx) {
  if (Quitting()) return false;
  if (!minimizeOnClose()) return false;
  ctx.Minimise();
  return true;
}

}  // namespace kestrelon::app
