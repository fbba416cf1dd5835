// The ways a connection ends: disconnect, failure, engine exit, quit, close.
#include "app/app.h"
#include "app/engine_exit.h"
#include "app/messages.h"
#include "base/sleep.h"
#include "engine/singbox_manager.h"

namespace kestrelon::app {

StatusInfo App::Disconnect() {
  endConnection([] { return std::string(msg::kDisconnected); }, Poller::kStop, MessageKind::kDisconnected);
  return Status();
}

void App::endConnection(const std::function<std::string()>& text, Poller poller, MessageKind kind) {
  // A recovery or a trial under way ends here, before the engine is stopped.
  stopRecovery();
  stopWatchdog();
  // A failed recovery leaves the poller on: a later version may bring the
  // engine back, as after an engine end without recovery.
  if (poller == Poller::kStop) poller_.Stop();
  meter_->Stop();
  stopEngineAndHold();
  // Only once neither the engine nor the hold runs.
  guard_.Off();
  // The network comes back as it was, even after an engine that crashed.
  sweepEngineLeftovers();
  // A configuration on trial is over with the connection.
  dropKeptConfig();
  const std::string shown = text();
  {
    MutexLock lock(mu_);
    connected_ = false;
    connecting_ = false;
    keep_.confirmed = false;
    held_.reset();
    stream_.Reset();
    since_ = 0;
    message_.Set(shown, kind);
  }
  emit();
}

// Runs on the supervisor's exit watcher, only for an end nobody asked for.
// With recovery on, a confirmed connection is restarted instead of ended.
// Otherwise the poller keeps running: a later version change may bring the
// engine back.
void App::onEngineExit(const kestrelon::Status& /*waitResult*/) {
  if (beginRecovery(Fault::kEngineExit)) return;
  // Not restarted: the machine gets its own network back, exactly.
  sweepEngineLeftovers();
  // The log is read before the lock is taken: it is a file, not a field.
  const std::string text = engineExitText();
  meter_->Stop();
  {
    MutexLock lock(mu_);
    keep_.confirmed = false;
    // The poller applies the panel's latest version when it brings the
    // engine back.
    held_.reset();
    if (connected_) {
      connected_ = false;
      since_ = 0;
      message_.Set(text, MessageKind::kFailure);
    }
  }
  emit();
}

void App::QuitApp() {
  std::stop_source connect;
  {
    MutexLock lock(mu_);
    if (quitting_) return;
    quitting_ = true;
    connect = connectStop_;
  }
  // A connect task under way must not start the engine after the stops below.
  connect.request_stop();
  shutdown();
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
  return quitting_ ? false : settings_.MinimizeOnClose;
}

bool App::beforeClose(ShellContext& ctx) {
  if (Quitting()) return false;
  if (!minimizeOnClose()) return false;
  ctx.Minimise();
  return true;
}

}  // namespace kestrelon::app
