// The holding engine. While the user is connected, a second run of the
// engine keeps a TUN interface with automatic routes and refuses everything.
// Its rules sit right after the engine's, so while the engine runs they
// catch nothing; the moment the engine is gone (a crash, a restart, the
// switch to a new configuration) they catch everything, so nothing leaves
// over the machine's own network and no connection opened meanwhile binds
// to it. It ends with the connection.
#include <chrono>

#include "app/app.h"
#include "engine/hold_config.h"
#include "engine/singbox_manager.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kestrelon::app {
namespace {

// The engine's interface and routes are up within a fraction of a second;
// a hold that takes longer is left to come up on its own.
constexpr std::chrono::milliseconds kHoldStartLimit{5000};

}  // namespace

namespace {

// With wintun, two adapters with automatic routes compete by route metric
// rather than by rule order, and the engine's routes go with its adapter;
// until the hold is shown to stay behind the engine there, it runs only
// where the order is the kernel's rule priority.
bool HoldRunsHere() { return platform::TunDriverFile().empty(); }

engine::RoutePlace PlaceOf(const std::string& configPath) {
  // Large configurations exist; the place is read from the whole text.
  auto text = platform::ReadFile(configPath, std::size_t{64} << 20);
  return text.ok() ? engine::engineRoutePlace(*text) : engine::RoutePlace{};
}

}  // namespace

bool App::startHold(const std::stop_token& stop) {
  if (!HoldRunsHere()) return false;
  const engine::RoutePlace place = engine::holdRoutePlace(PlaceOf(sb_->configPath()));
  // Asked before the lock: no supervisor is called under mu_.
  const bool running = hold_->Running();
  {
    MutexLock lock(mu_);
    if (!holdWanted_) return false;
    if (running && holdPlace_ == place) return true;
    holdPlace_ = place;
  }
  // A hold in the wrong place would come before the next engine's rules;
  // the old engine still carries the traffic while it moves.
  if (!hold_->WriteConfig(engine::holdConfig(place)).ok() || !hold_->Start().ok()) return false;
  bool wanted = false;
  {
    MutexLock lock(mu_);
    wanted = holdWanted_;
  }
  // A teardown that came meanwhile stopped before this launch existed.
  if (!wanted) {
    hold_->Stop();
    return false;
  }
  return hold_->WaitStarted(kHoldStartLimit, stop);
}

void App::stopHold() {
  {
    MutexLock lock(mu_);
    holdWanted_ = false;
  }
  hold_->Stop();
}

void App::sweepEngineLeftovers() {
  {
    MutexLock lock(mu_);
    if (!engineLeftovers_) return;
  }
  // A running engine owns that range; sweeping it would take its rules.
  if (!HoldRunsHere() || sb_->Running()) return;
  const engine::RoutePlace place = PlaceOf(sb_->configPath());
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
