// The holding engine. While the user is connected but no confirmed engine
// carries the traffic (a restart after a crash, the switch to a new
// configuration), a second run of the engine keeps a TUN interface with
// automatic routes and refuses everything, so that nothing leaves over the
// machine's own network and no connection opened meanwhile binds to it.
// Its rules sit right after the engine's: whenever an engine runs, the
// engine's take precedence, so the hold can be up before the old engine
// stops and stay up until the new one is confirmed.
#include <chrono>

#include "app/app.h"
#include "engine/hold_config.h"
#include "engine/singbox_manager.h"
#include "platform/files.h"

namespace kestrelon::app {
namespace {

// The engine's interface and routes are up within a fraction of a second;
// a hold that takes longer is left to come up on its own.
constexpr std::chrono::milliseconds kHoldStartLimit{5000};

}  // namespace

namespace {

engine::RoutePlace PlaceOf(const std::string& configPath) {
  // Large configurations exist; the place is read from the whole text.
  auto text = platform::ReadFile(configPath, std::size_t{64} << 20);
  return text.ok() ? engine::engineRoutePlace(*text) : engine::RoutePlace{};
}

}  // namespace

bool App::startHold(const std::stop_token& stop) {
  if (hold_->Running()) return true;
  const engine::RoutePlace place = engine::holdRoutePlace(PlaceOf(sb_->configPath()));
  if (!hold_->WriteConfig(engine::holdConfig(place)).ok()) return false;
  if (!hold_->Start().ok()) return false;
  return hold_->WaitStarted(kHoldStartLimit, stop);
}

void App::stopHold() { hold_->Stop(); }

void App::sweepEngineLeftovers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!engineLeftovers_) return;
  }
  // A running engine owns that range; sweeping it would take its rules.
  if (sb_->Running()) return;
  const engine::RoutePlace place = PlaceOf(sb_->configPath());
  // The engine clears its rule range before it sets its own, and removes
  // its own when it stops: a run to its start and a stop leave the range
  // empty.
  bool swept = hold_->WriteConfig(engine::holdConfig(place)).ok() && hold_->Start().ok() &&
               hold_->WaitStarted(kHoldStartLimit, std::stop_token());
  hold_->Stop();
  if (!swept) return;
  std::lock_guard<std::mutex> lock(mu_);
  engineLeftovers_ = false;
}

}  // namespace kestrelon::app
