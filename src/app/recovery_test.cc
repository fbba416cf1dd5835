// Recovery switched off while it runs, against the devpanel and the
// stand-in engine.
#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "app/test_connection.h"
#include "engine/singbox_manager.h"

namespace kestrelon::app {
namespace {

using namespace testing;

// Turning recovery off in the middle of one. Between tries the connection
// ends at once as it would have without recovery, with the engine stopped
// and nothing restarted later; a try whose probe is already out is left to
// that probe.
TEST(Recovery, SwitchedOffDuringARecovery) {
  constexpr char kExit[] = "连接已中断（隧道进程退出）";
  const struct {
    const char* name;
    bool deadTunnel;        // the echo goes silent; else the engine is killed
    bool probeOut;          // switched off while the first try's probe waits
    const char* probeBody;  // what that probe gets (null: the address)
    const char* end;        // the status that stands at the end
  } cases[] = {
      {"engine ended, switched off in the pause", false, false, nullptr, kExit},
      {"dead tunnel, switched off in the pause", true, false, nullptr, "网络异常，无法恢复连接"},
      {"switched off while the probe is out; it answers", false, true, nullptr, "已连接"},
      {"switched off while the probe is out; it fails", false, true, "silent", kExit},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Panel panel(Json{{"W", Json{{"version", 1}, {"poll_interval", 3600}, {"config", EngineConfig()}}}});
    Connection c(panel, [&](AppOptions& o) {
      o.watchdogPeriod = tc.deadTunnel ? 200ms : std::chrono::hours(1);
      // A pause long enough to switch off in; a short one to reach the probe.
      o.recoveryUnit = tc.probeOut ? 200ms : 3s;
    });
    ASSERT_TRUE(c.Connect("W"));
    // The connection is confirmed before the meter starts and reports; only
    // a confirmed engine is recovered.
    ASSERT_TRUE(Eventually([&] { return !c.Events("traffic").empty(); }, 10s));
    const std::int64_t since = c.app->Status().Since;
    const std::int64_t engine = c.app->supervisor().Pid();
    ASSERT_GT(engine, 0);
    const std::size_t from = c.shell.events().size();

    if (tc.deadTunnel) {
      Echo(panel, "silent");
    } else {
      if (tc.probeOut) Echo(panel, tc.probeBody ? Json(tc.probeBody) : Json(nullptr), 1500);
      ASSERT_EQ(::kill(static_cast<pid_t>(engine), SIGKILL), 0);
    }
    const char* recovering = tc.deadTunnel ? "网络异常，正在自动恢复…" : "隧道中断，正在自动恢复…";
    ASSERT_TRUE(c.WaitStatus(from, [&](const json::Value& s) { return s["message"] == recovering; }, 10s))
        << c.app->Status().Message;
    std::int64_t restarted = 0;
    if (tc.probeOut) {
      const int probes = panel.Count("/ip");
      ASSERT_TRUE(Eventually([&] { return panel.Count("/ip") > probes; }, 5s)) << "the first try sent no probe";
      restarted = c.app->supervisor().Pid();
      ASSERT_GT(restarted, 0) << "the restarted engine runs while its probe is out";
    }

    const std::size_t off = c.shell.events().size();
    // Every try probes the echo; the watchdog rests while a recovery runs.
    const int probes = panel.Count("/ip");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.app->SetAutoRecover(false).AutoRecover);
    ASSERT_TRUE(c.WaitStatus(off, [&](const json::Value& s) { return s["message"] == tc.end; }, 5s))
        << c.app->Status().Message;
    if (!tc.probeOut) {
      // Less than the pause; a dead tunnel's engine is stopped first.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << "ended at once, not after the pause";
    }

    const StatusInfo st = c.app->Status();
    const bool up = std::string(tc.end) == "已连接";
    EXPECT_EQ(st.Connected, up);
    EXPECT_FALSE(st.Connecting);
    EXPECT_EQ(st.Since, up ? since : 0);
    EXPECT_EQ(c.app->supervisor().Running(), up);
    // Past every pause the recovery would have taken: nothing comes back.
    std::this_thread::sleep_for(tc.probeOut ? 1s : 3500ms);
    EXPECT_EQ(c.app->Status().Message, tc.end);
    EXPECT_EQ(c.app->supervisor().Running(), up);
    EXPECT_EQ(panel.Count("/ip"), probes) << "a try ran after the switch was turned off";
    // Nor is anything else shown once the connection has ended.
    const auto shown = c.Events("status", off);
    const auto end = std::find_if(shown.begin(), shown.end(), [&](const json::Value& s) { return s["message"] == tc.end; });
    ASSERT_NE(end, shown.end());
    for (auto it = end; it != shown.end(); ++it) EXPECT_EQ((*it)["message"], tc.end) << it->dump();
    if (!up) {
      for (std::int64_t pid : {engine, restarted}) {
        if (pid > 0) {
          EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "engine " << pid << " left running";
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrelon::app
