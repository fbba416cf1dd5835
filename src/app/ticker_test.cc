#include "app/ticker.h"

#include <thread>

#include <gtest/gtest.h>

namespace kestrelon::app {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

TEST(Ticker, FollowingTickSkipsThoseThatFellDueWhileBusy) {
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  struct Case {
    const char* name;
    Clock::duration taken;  // after the tick that fell due at t0
    Clock::duration want;
  } cases[] = {
      {"taken on time", 0ms, 1000ms},
      {"taken late within the period", 999ms, 1000ms},
      {"taken exactly one period late", 1000ms, 2000ms},
      {"taken 3.5 periods late", 3500ms, 4000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ticker::Following(t0, t0 + c.taken, 1s), t0 + c.want);
  }
}

TEST(Ticker, KeepsAtMostOnePendingTick) {
  const auto period = 200ms;
  const Clock::time_point start = Clock::now();
  Ticker ticker(period, start);
  std::stop_source stop;
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_GE(Clock::now(), start + period) << "the first tick comes one period after the start";

  // A round that takes 2.5 periods: one tick is pending and comes at once...
  std::this_thread::sleep_until(start + 3 * period + period / 2);
  const Clock::time_point pending = Clock::now();
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_LT(Clock::now() - pending, period);
  // ...and the next falls on the regular rhythm again, not at once.
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_GE(Clock::now(), start + 4 * period);

  stop.request_stop();
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
}

TEST(Ticker, StopEndsTheWaitAtOnce) {
  Ticker ticker(1h);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const Clock::time_point before = Clock::now();
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
  EXPECT_LT(Clock::now() - before, 10s);
  stopper.join();
}

}  // namespace
}  // namespace kestrelon::app
