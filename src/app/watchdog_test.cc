// A wake from sleep, against the devpanel and the stand-in engine: the
// watchdog looks at the tunnel at once instead of at its next round, and a
// tunnel that no longer answers is recovered as a dead one.
#include <atomic>

#include <gtest/gtest.h>

#include "app/test_connection.h"

namespace kestrelon::app {
namespace {

using namespace testing;

TEST(Watchdog, WakeFromSleepProbesAtOnce) {
  for (bool slept : {false, true}) {
    SCOPED_TRACE(slept ? "the machine slept" : "no sleep");
    Panel panel(Json{{"W", Json{{"version", 1}, {"poll_interval", 3600}, {"config", EngineConfig()}}}});
    auto offset = std::make_shared<std::atomic<int>>(0);
    // A watchdog round an hour away: only the wake can bring a probe.
    Connection c(panel, [&](AppOptions& o) {
      o.watchdogPeriod = std::chrono::hours(1);
      o.recoveryUnit = 500ms;
      o.systemEvents.clockCheck = 50ms;
      o.systemEvents.wallClock = [offset] { return std::chrono::system_clock::now() + std::chrono::minutes(*offset); };
    });
    ASSERT_TRUE(c.Connect("W"));
    // The status says connected a moment before the watchdog listens; the
    // first traffic figures come after it does.
    ASSERT_TRUE(Eventually([&] { return !c.Events("traffic").empty(); }, 10s));
    const std::int64_t since = c.app->Status().Since;
    Echo(panel, "silent");
    const std::size_t from = c.shell.events().size();
    if (slept) *offset = 45;  // the wall clock ran on while the machine slept
    const bool recovering = c.WaitStatus(
        from, [](const json::Value& s) { return s["message"] == "网络异常，正在自动恢复…"; }, 3s);
    EXPECT_EQ(recovering, slept);
    if (!slept) continue;
    Echo(panel, nullptr);
    ASSERT_TRUE(c.WaitStatus(from, [&](const json::Value& s) {
      return s["message"] == "已连接" && s["since"] == since;
    }));
  }
}

}  // namespace
}  // namespace kestrelon::app
