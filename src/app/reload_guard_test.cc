#include "app/reload_guard.h"

#include <gtest/gtest.h>

namespace kestrelon::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A panel that alternates two versions that cannot run: each roll-back
// doubles the pause, whichever version failed, up to sixteen intervals; the
// version that just failed waits its own retry time on top.
TEST(ReloadGuard, RollBacksInARowBackOffWhateverTheVersion) {
  const auto poll = 20s, badRetry = 300s;
  const Clock::time_point t0{};
  struct Step {
    std::int64_t failed;   // the version rolled back at `at`
    Clock::duration at;
    Clock::duration pause;  // earliest next reload of another version
  } steps[] = {
      {2, 0s, 20s}, {3, 20s, 40s}, {2, 60s, 80s}, {3, 140s, 160s}, {2, 300s, 320s}, {3, 620s, 320s},
  };
  reloadGuard g;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.failed);
    noteRollBack(g, s.failed, t0 + s.at, poll, badRetry);
    const std::int64_t other = s.failed == 2 ? 3 : 2;
    EXPECT_FALSE(reloadAllowed(g, other, t0 + s.at + s.pause - 1ms));
    EXPECT_TRUE(reloadAllowed(g, other, t0 + s.at + s.pause));
    // The same version waits the longer of its retry time and the pause.
    EXPECT_FALSE(reloadAllowed(g, s.failed, t0 + s.at + std::min<Clock::duration>(s.pause, badRetry) - 1ms));
    EXPECT_TRUE(reloadAllowed(g, s.failed, t0 + s.at + std::max<Clock::duration>(s.pause, badRetry)));
  }

  // A trial that passed starts the pauses afresh; the bad version's own
  // retry time still stands.
  noteTrialPassed(g);
  EXPECT_TRUE(reloadAllowed(g, 4, t0 + 620s));
  EXPECT_FALSE(reloadAllowed(g, 3, t0 + 620s + 299s));
  noteRollBack(g, 4, t0 + 700s, poll, badRetry);
  EXPECT_TRUE(reloadAllowed(g, 5, t0 + 720s));
}

TEST(ReloadGuard, NothingFailedNothingWaits) {
  reloadGuard g;
  EXPECT_TRUE(reloadAllowed(g, 7, Clock::time_point{}));
  EXPECT_TRUE(reloadAllowed(g, -1, Clock::now()));
}

}  // namespace
}  // namespace kestrelon::app
