// The holding engine. While the user is connected, a second run of the
// engine keeps a TUN interface with automatic routes and refuses everything.
// Its rules sit right after the engine's (under wintun: its routes are
// shorter than the engine's), so while the engine runs they catch nothing;
// the moment the engine is gone (a crash, a restart, the switch to a new
// configuration) they catch everything, so nothing leaves over the
// machine's own network and no connection opened meanwhile binds to it. It
// ends with the connection.
#include <algorithm>
#include <chrono>

#include "app/app.h"
#include "base/sleep.h"
#include "engine/hold_config.h"
#include "engine/singbox_manager.h"
#include "platform/files.h"
#include "platform/interface_addresses.h"
#include "platform/paths.h"

namespace kestrelon::app {
namespace {

// The engine's interface and routes are up within a fraction of a second;
// a hold that takes longer is left to come up on its own.
constexpr std::chrono::milliseconds kHoldStartLimit{5000};
// A hold that ends within this time of its last restart is ending again
// and again; its next restart waits, twice as long each time, up to a limit.
constexpr std::chrono::milliseconds kHoldQuickEnd{5000};
constexpr std::chrono::milliseconds kHoldRestartPauseMin{250};
constexpr std::chrono::milliseconds kHoldRestartPauseMax{5000};

// Where the kernel orders routes by rule priority, the hold's rules simply
// come after the engine's. With wintun, routes compete by prefix length and
// then metric, both adapters get metric 0, and the hold yields only to an
// engine whose routes are longer than its own (see hold_config.h).
bool RuleOrdered() { return platform::TunDriverFile().empty(); }

// The machine's own IPv4 addresses, as they are now: an address the
// network hands out later is caught from the next engine start on.
std::vector<std::string> OwnSources() {
  std::vector<std::string> out;
  for (const platform::InterfaceAddress& a : platform::InterfaceAddresses()) {
    if (!a.ipv6 && !a.tunnel) out.push_back(a.address);
  }
  return out;
}

}  // namespace

std::string App::besideHold(std::string config) {
  if (!RuleOrdered()) return engine::halveEngineRoutes(config);
  return engine::catchOwnSources(config, OwnSources());
}

bool App::startHold(const std::stop_token& stop) {
  const std::string engineConfig = configInForce();
  // A hold the engine cannot outrank would take a share of what the engine
  // should carry, or refuse what it leaves outside on purpose: none at all.
  if (!RuleOrdered() && !engine::holdYieldsTo(engineConfig)) {
    hold_->Stop();
    return false;
  }
  const engine::RoutePlace place =
      RuleOrdered() ? engine::holdRoutePlace(engine::engineRoutePlace(engineConfig)) : engine::RoutePlace{};
  std::vector<std::string> sources = OwnSources();
  for (std::string& a : engine::tunIPv4Sources(engineConfig)) sources.push_back(std::move(a));
  const std::string config = RuleOrdered() ? engine::holdConfig(place, sources) : engine::wintunHoldConfig();
  // Asked before the lock: no supervisor is called under mu_.
  const bool running = hold_->Running();
  {
    MutexLock lock(mu_);
    if (!conn_.holdWanted) return false;
    // A hold in the wrong place would come before the next engine's rules,
    // and one with other sources refuses the wrong ones; the old engine
    // still carries the traffic while it moves.
    if (running && holdText_ == config) return true;
    holdText_ = config;
  }
  if (!hold_->WriteConfig(config).ok() || !hold_->Start().ok()) return false;
  bool wanted = false;
  {
    MutexLock lock(mu_);
    wanted = conn_.holdWanted;
  }
  // A teardown that came meanwhile stopped before this launch existed.
  if (!wanted) {
    hold_->Stop();
    return false;
  }
  const bool started = hold_->WaitStarted(kHoldStartLimit, stop);
  // Its adapter is new: let it through now (a failure keeps the last list).
  if (started) (void)guard_.Refresh();
  return started;
}

void App::onHoldExit() {
  std::chrono::milliseconds pause{0};
  {
    MutexLock lock(mu_);
    if (!conn_.holdWanted || conn_.phase == connectionPhase::kEnding) return;
    // At once the first time; a hold that keeps ending soon after its start
    // is restarted ever more slowly, not in a loop.
    const auto now = std::chrono::steady_clock::now();
    if (now - holdRestartedAt_ > kHoldQuickEnd) {
      holdRestartPause_ = std::chrono::milliseconds(0);
    } else {
      holdRestartPause_ = std::min(kHoldRestartPauseMax, std::max(kHoldRestartPauseMin, holdRestartPause_ * 2));
    }
    pause = holdRestartPause_;
    holdRestartedAt_ = now + pause;
  }
  // Not on the watcher's own thread: a launch joins finished watchers. Its
  // start clears the rules the ended hold left in its range before it sets
  // its own; startHold gives up when a teardown came meanwhile.
  (void)tasks_.Spawn([this, pause](std::stop_token stop) EXCLUDES(mu_) {
    if (SleepFor(stop, pause)) startHold(stop);
  });
}

// The state no longer wants the hold when a teardown gets here, so no hold
// start under way outlives this.
void App::stopEngineAndHold() {
  engine::StopTogether({sb_.get(), hold_.get()});
}

void App::sweepEngineLeftovers() {
  {
    MutexLock lock(mu_);
    if (!engineLeftovers_) return;
  }
  // A running engine owns that range; sweeping it would take its rules.
  // Under wintun there are no rules: routes go with the engine's adapter.
  if (!RuleOrdered() || sb_->Running()) return;
  const engine::RoutePlace place = engine::engineRoutePlace(configInForce());
  // The engine clears its rule range before it sets its own, and removes
  // its own when it stops: a run to its start and a stop leave the range
  // empty.
  bool swept = hold_->WriteConfig(engine::holdConfig(place)).ok() && hold_->Start().ok() &&
               hold_->WaitStarted(kHoldStartLimit, std::stop_token());
  hold_->Stop();
  if (!swept) return;
  MutexLock lock(mu_);
  engineLeftovers_ = false;
}

}  // namespace kestrelon::app
