#include "app/reload_guard.h"

#include <algorithm>

namespace kestrelon::app {
namespace {

constexpr int kMaxDoublings = 4;  // 1, 2, 4, 8, 16 poll intervals

}  // namespace

void noteRollBack(reloadGuard& g, std::int64_t version, std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::duration pollInterval, std::chrono::steady_clock::duration badRetry) {
  if (g.rollBacks < kMaxDoublings + 1) ++g.rollBacks;
  const int doublings = std::min(g.rollBacks - 1, kMaxDoublings);
  g.notBefore = now + pollInterval * (1 << doublings);
  g.badVersion = version;
  g.badUntil = now + badRetry;
}

void noteTrialPassed(reloadGuard& g) {
  g.rollBacks = 0;
  g.notBefore = {};
}

bool reloadAllowed(const reloadGuard& g, std::int64_t version, std::chrono::steady_clock::time_point now) {
  if (now < g.notBefore) return false;
  return !(g.badVersion && *g.badVersion == version && now < g.badUntil);
}

}  // namespace kestrelon::app
