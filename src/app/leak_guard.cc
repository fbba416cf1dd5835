#include "app/leak_guard.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/hold_config.h"

namespace kestrelon::app {
namespace {

// A new adapter's traffic is refused until the next look; adapters appear
// once per engine start, so a short look costs little.
constexpr std::chrono::milliseconds kLookEvery{500};

}  // namespace

std::vector<std::string> TunnelAdapterNames(const std::string& engineConfig) {
  std::vector<std::string> names;
  const nlohmann::json config = nlohmann::json::parse(engineConfig, nullptr, false);
  if (config.is_object() && config.contains("inbounds") && config["inbounds"].is_array()) {
    for (const auto& in : config["inbounds"]) {
      if (!in.is_object() || in.value("type", nlohmann::json()) != "tun") continue;
      const auto name = in.value("interface_name", nlohmann::json());
      // Unnamed, the engine takes "tun" and the first free number.
      names.push_back(name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>() : "tun*");
    }
  }
  names.emplace_back(engine::kHoldInterfaceName);
  return names;
}

LeakGuard::~LeakGuard() { Off(); }

Status LeakGuard::On(const std::string& engineProgram, const std::vector<std::string>& tunnelNames) {
  std::uint64_t gen = 0;
  {
    MutexLock lock(mu_);
    wanted_ = Wanted{true, engineProgram, tunnelNames};
    gen = ++gen_;
    forceNext_ = true;
  }
  Status s = settle(gen);
  MutexLock lock(mu_);
  if (s.ok() && active_ && wanted_.on && !watcher_.joinable())
    watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  return s;
}

Status LeakGuard::Refresh() {
  std::uint64_t gen = 0;
  {
    MutexLock lock(mu_);
    if (!wanted_.on) return Status::OK();
    gen = ++gen_;
  }
  return settle(gen);
}

void LeakGuard::Off() {
  std::jthread watcher;
  std::uint64_t gen = 0;
  {
    MutexLock lock(mu_);
    wanted_ = Wanted{};
    gen = ++gen_;
    watcher = std::move(watcher_);
  }
  // Joined outside the lock: the watcher may be waiting for it.
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
  (void)settle(gen);
}

Status LeakGuard::settle(std::uint64_t gen) {
  MutexLock lock(mu_);
  while (applying_ && settled_ < gen) cv_.wait(lock);
  if (settled_ >= gen) return lastStatus_;
  applying_ = true;
  while (settled_ < gen_) {
    const std::uint64_t target = gen_;
    const Wanted want = wanted_;
    const bool force = std::exchange(forceNext_, false);
    lock.unlock();
    Status s = applyNow(want, force);
    const bool active = filters_.Active();
    lock.lock();
    settled_ = target;
    lastStatus_ = std::move(s);
    active_ = active;
  }
  applying_ = false;
  cv_.notify_all();
  return lastStatus_;
}

Status LeakGuard::applyNow(const Wanted& want, bool force) {
  if (!want.on) {
    filters_.Remove();
    appliedOn_ = false;
    appliedIndexes_.clear();
    appliedSubnets_.clear();
    return Status::OK();
  }
  std::vector<std::uint32_t> indexes = platform::InterfaceIndexes(want.names);
  std::sort(indexes.begin(), indexes.end());
  std::vector<platform::IpPrefix> subnets = platform::LocalSubnets(indexes);
  if (!force && appliedOn_ && indexes == appliedIndexes_ && subnets == appliedSubnets_) return Status::OK();
  platform::LeakFilterInputs inputs{want.program, indexes, subnets};
  const std::vector<platform::FilterRule> rules = platform::LeakFilterList(inputs);
  if (rules.empty()) return Status::Error("no engine program to let through");
  Status s = filters_.Apply(rules, want.program);
  if (s.ok()) {
    appliedOn_ = true;
    appliedIndexes_ = std::move(indexes);
    appliedSubnets_ = std::move(subnets);
  }
  return s;
}

void LeakGuard::watch(std::stop_token stop) {
  for (;;) {
    {
      MutexLock lock(mu_);
      cv_.wait_for(lock, stop, kLookEvery, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // A failure leaves the last list in force; the next look tries again.
    (void)Refresh();
  }
}

}  // namespace kestrelon::app
