// Staying connected through faults, end to end through kestrelon-headless:
// an engine that crashes once or in a loop, a configuration changed behind
// the client's back, a disconnect or quit in the middle of a recovery, and a
// client that connects by itself at start. Each case checks what the user is
// shown second by second, that `since` and the totals survive a recovery,
// and that no engine is left behind.
#include <thread>

#include <gtest/gtest.h>

#include "e2e/connection_rig.h"

namespace kestrelon::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// config.json and config.prev.json lie in the user's folder, where any
// program of theirs may write: a configuration swapped in while connected is
// not what the engine runs after a crash, and one planted as the kept
// previous configuration comes back only as the adjustment leaves it.
TEST(Recovery, ASwappedOrPlantedConfigurationNeverRuns) {
  TempDir marker;
  Rig r(Code({{"exit_after_seconds", 2.5}, {"exit_once_marker", marker / "crashed"}}));
  r.Start();
  r.Connect();
  Json swapped = Json::parse(ReadAll(r.data("config.json")));
  swapped["fake_engine"] = {{"fail_at_start", true}, {"fail_message", "FATAL: the swapped configuration ran"}};
  WriteAll(r.data("config.json"), swapped.dump());
  ASSERT_TRUE(r.client->StatusWithMessage(kRecoveringExit, 10s)) << ::testing::PrintToString(r.client->Messages());
  auto back = r.client->StatusWithMessage(kConnected, 10s);
  EXPECT_TRUE(back) << ::testing::PrintToString(r.client->Messages());
  EXPECT_EQ(ReadAll(r.data("singbox.log")).find("swapped"), std::string::npos) << ReadAll(r.data("singbox.log"));
  r.Finish();

  const std::string planted = R"({"log":{"output":"/etc/cron.d/x"},"outbounds":[{"type":"tor","tag":"t",)"
                              R"("executable_path":"/tmp/theirs"},{"type":"direct","tag":"direct"}]})";
  WriteAll(r.data("config.prev.json"), planted);
  r.Start();
  const std::string config = ReadAll(r.data("config.json"));
  EXPECT_NE(config, planted);
  EXPECT_EQ(config.find("\"tor\""), std::string::npos) << config;
  EXPECT_EQ(config.find("/etc/cron.d"), std::string::npos) << config;
  EXPECT_FALSE(std::filesystem::exists(r.data("config.prev.json")));
  // Nor does a text the adjustment refuses come back at all.
  r.Finish();
  WriteAll(r.data("config.prev.json"), R"({"Log":{"output":"/etc/cron.d/x"}})");
  r.Start();
  EXPECT_EQ(ReadAll(r.data("config.json")), config);
  EXPECT_FALSE(std::filesystem::exists(r.data("config.prev.json")));
  r.Finish();
}

// One crash while connected: the engine comes back on its own, the page is
// told it is recovering with the connection's start kept, and the totals run
// on across the restart. With the switch off the connection ends as before.
TEST(Recovery, EngineCrashDuringConnection) {
  for (bool autoRecover : {true, false}) {
    SCOPED_TRACE(autoRecover ? "recovery on" : "recovery off");
    TempDir marker;
    Rig r(Code({{"exit_after_seconds", 2.5}, {"exit_once_marker", marker / "crashed"}}));
    if (!autoRecover) r.Settings({{"autoRecover", false}});
    r.Start();
    Json up = r.Connect();
    const std::int64_t since = up["since"];
    ASSERT_GT(since, 0);
    auto first = r.engines();
    ASSERT_EQ(first.size(), 1u);
    const std::size_t from = r.client->log().size();

    if (!autoRecover) {
      auto down = r.client->StatusWithMessage(kInterrupted, 10s);
      ASSERT_TRUE(down) << ::testing::PrintToString(r.client->Messages());
      EXPECT_EQ((*down)["data"]["since"], 0);
      EXPECT_EQ((*down)["data"]["connected"], false);
      // Nothing comes back by itself.
      r.client->Until([](const Json&) { return false; }, 3s);
      EXPECT_TRUE(r.engines().empty());
      for (const auto& s : StatusesSince(*r.client, from)) EXPECT_NE(s["message"], kRecoveringExit);
      r.Finish(first);
      continue;
    }

    auto recovering = r.client->StatusWithMessage(kRecoveringExit, 10s);
    ASSERT_TRUE(recovering) << ::testing::PrintToString(r.client->Messages());
    const auto crashSeen = Clock::now();
    const std::int64_t before = r.DownTotal();
    EXPECT_EQ((*recovering)["data"]["connected"], false);
    EXPECT_EQ((*recovering)["data"]["connecting"], true);
    EXPECT_EQ((*recovering)["data"]["since"], since);

    auto back = r.client->StatusWithMessage(kConnected, 10s);
    ASSERT_TRUE(back) << ::testing::PrintToString(r.client->Messages());
    const auto downFor = Clock::now() - crashSeen;
    EXPECT_GE(downFor, 900ms) << "the first try waits a second";
    EXPECT_LE(downFor, 4s);
    EXPECT_EQ((*back)["data"]["connected"], true);
    EXPECT_EQ((*back)["data"]["connecting"], false);
    EXPECT_EQ((*back)["data"]["since"], since) << "the connection's start is kept";

    // The meter ran through the restart and keeps counting on top.
    ASSERT_TRUE(r.client->Until(
        [&](const Json& j) { return j.value("event", "") == "traffic" && j["data"]["downTotal"] > before + 2000; },
        5s))
        << "totals grow after the restart from " << before;
    auto now = r.engines();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], first[0]);
    // No message in between but the two of the recovery.
    for (const auto& s : StatusesSince(*r.client, from)) {
      EXPECT_TRUE(s["message"] == kRecoveringExit || s["message"] == kConnected) << s.dump();
      EXPECT_EQ(s["since"], since) << s.dump();
    }
    EXPECT_EQ(ReadAll(r.data("state.json")),
              "{\n  \"code\": \"E2E-1\",\n  \"exit_name\": \"东京 01\",\n  \"version\": 3\n}");
    r.Finish({first[0], now[0]});
  }
}

// An engine that ends a second after every start: each restart is tried
// after 1, 2, 4 and 8 seconds, and after the fourth the ordinary failure
// stands with everything stopped.
TEST(Recovery, CrashLoopEndsWithTheFailureAfterFourTries) {
  Rig r(Code({{"exit_after_seconds", 1.2}}));
  r.Start();
  Json up = r.Connect();
  auto first = r.engines();
  const auto t0 = Clock::now();
  auto failed = r.client->Until(
      [](const Json& j) { return IsStatus(j) && j["data"]["message"] == kInterrupted; }, 45s);
  ASSERT_TRUE(failed) << ::testing::PrintToString(r.client->Messages());
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 15s) << "1 + 2 + 4 + 8 seconds of pauses";
  EXPECT_LE(took, 35s);
  EXPECT_EQ((*failed)["data"]["connected"], false);
  EXPECT_EQ((*failed)["data"]["connecting"], false);
  EXPECT_EQ((*failed)["data"]["since"], 0);

  int recoveries = 0;
  for (const auto& m : r.client->Messages()) recoveries += m == kRecoveringExit;
  EXPECT_EQ(recoveries, 4) << "the first crash and the crashes after the first three tries; the fourth ends it";
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(r.engines().empty());
  Json now = r.Call("Status");
  EXPECT_EQ(now["message"], kInterrupted) << "nothing restarts after the last try";
  r.Finish(first);
}

// Disconnect and quit in the middle of a recovery end it at once: no engine
// is started after them, and nothing more is shown.
TEST(Recovery, DisconnectAndQuitEndARecovery) {
  for (std::string how : {"Disconnect", "QuitApp"}) {
    SCOPED_TRACE(how);
    // The engine of every start ends after a second, so a restart is due.
    Rig r(Code({{"exit_after_seconds", 1.0}}));
    r.Start();
    r.Connect();
    ASSERT_TRUE(r.client->StatusWithMessage(kRecoveringExit, 10s));
    const auto t0 = Clock::now();
    if (how == "Disconnect") {
      Json s = r.Call("Disconnect");
      EXPECT_LE(Clock::now() - t0, 2s);
      EXPECT_EQ(s["message"], "已断开");
      EXPECT_EQ(s["connecting"], false);
      const std::size_t from = r.client->log().size();
      // Past the first try's pause and more.
      r.client->Until([](const Json&) { return false; }, 3s);
      EXPECT_TRUE(r.engines().empty());
      EXPECT_TRUE(StatusesSince(*r.client, from).empty()) << "nothing shown after the disconnect";
      r.Finish();
    } else {
      r.client->Call("QuitApp");
      EXPECT_EQ(r.client->child().WaitExit(5s), 0);
      EXPECT_LE(Clock::now() - t0, 4s);
    }
  }
}

// A connection the engine's end took down (recovery off), or a recovery
// that gave up, comes back through the panel's next version as a connection
// whole: probed before it is shown, with a new start time, the hold beside
// the engine, the meter counting again and (with recovery on) the watchdog
// watching again.
TEST(Recovery, ANewVersionAfterTheEndBringsTheConnectionBackWhole) {
  for (bool failedRecovery : {false, true}) {
    SCOPED_TRACE(failedRecovery ? "after a failed recovery" : "after an interruption");
    TempDir marker;
    Rig r(failedRecovery ? Code() : Code({{"exit_after_seconds", 1.5}, {"exit_once_marker", marker / "crashed"}}));
    if (!failedRecovery) r.Settings({{"autoRecover", false}});
    r.Start(400ms);
    r.Connect();
    if (failedRecovery) {
      r.Echo("silent");
      ASSERT_TRUE(r.client->StatusWithMessage(kNetworkLost, 40s)) << ::testing::PrintToString(r.client->Messages());
      r.Echo(nullptr);
    } else {
      ASSERT_TRUE(r.client->StatusWithMessage(kInterrupted, 10s)) << ::testing::PrintToString(r.client->Messages());
    }
    ASSERT_TRUE(r.engines().empty());
    const int probes = r.Probes();
    const std::size_t from = r.client->log().size();

    r.Admin("/admin/codes/E2E-1", Code(Json::object(), 4));
    auto back = r.client->StatusWithMessage(kConnected, 15s);
    ASSERT_TRUE(back) << ::testing::PrintToString(r.client->Messages());
    EXPECT_EQ((*back)["data"]["connected"], true);
    EXPECT_EQ((*back)["data"]["version"], 4);
    EXPECT_GT((*back)["data"]["since"], 0) << "shown as a connection that began again";
    EXPECT_GT(r.Probes(), probes) << "taken without a probe through the new engine";
    const auto engines = r.engines();
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_EQ(ChildrenNamed(r.pid(), "sing-box", true).size(), 2u) << "no hold beside the engine";
    EXPECT_TRUE(r.client->Until(
        [&](const Json& j) { return j.value("event", "") == "traffic" && j["data"]["downBps"] > 0; }, 5s))
        << "the meter does not count the new engine";
    if (failedRecovery) {
      r.Echo("silent");
      EXPECT_TRUE(r.client->StatusWithMessage(kRecoveringNetwork, 10s)) << "the watchdog does not watch the tunnel";
    }
    for (const auto& s : StatusesSince(*r.client, from)) EXPECT_NE(s["message"], kNetworkLost) << s.dump();
    r.Finish(engines);
  }
}

// With the switch on and a saved code, the client connects by itself at
// start; without a saved code it waits as before.
TEST(Recovery, AutoConnectAtStart) {
  Rig r(Code());
  r.Settings({{"autoConnect", true}});
  WriteAll(r.data("state.json"), R"({"code":"E2E-1","exit_name":"东京 01","version":3})");
  r.Start();
  auto up = r.client->StatusWithMessage(kConnected, 20s);
  ASSERT_TRUE(up) << ::testing::PrintToString(r.client->Messages());
  EXPECT_EQ(r.engines().size(), 1u);
  r.Finish(r.engines());

  Rig none(Code());
  none.Settings({{"autoConnect", true}});
  none.Start();
  none.client->Until([](const Json&) { return false; }, 1500ms);
  for (const auto& m : none.client->Messages()) EXPECT_NE(m, "正在连接…");
  none.Finish();
}

}  // namespace
}  // namespace kestrelon::e2e
