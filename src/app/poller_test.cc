// The version poller against the devpanel, with the stand-in engine.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/test_connection.h"
#include "engine/singbox_manager.h"
#include "store/settings.h"
#include "store/state.h"

namespace kestrelon::app {
namespace {

using namespace testing;

Json Code(std::int64_t pollInterval, const Json& fake = Json::object()) {
  return Json{{"version", 1},
              {"exit_name", "东京 01"},
              {"exit_ip", "203.0.113.7"},
              {"poll_interval", pollInterval},
              {"config", EngineConfig(fake)}};
}

// Patch that puts the code back as it was at the start.
Json Plain() {
  return Json{{"version", 1},           {"version_status", nullptr}, {"version_body", nullptr},
              {"config_status", nullptr}, {"delay_ms", nullptr},       {"bound_device", nullptr},
              {"disabled", nullptr}};
}

std::int64_t StateVersion(const Connection& c) {
  auto state = store::loadState(std::filesystem::path(c.data("state.json")).parent_path().string());
  return state.ok() ? state->Version : -999;
}

bool HasMessage(const std::vector<json::Value>& statuses, const std::string& message) {
  for (const auto& s : statuses)
    if (s["message"] == message) return true;
  return false;
}

TEST(Poller, FirstPollComesOneIntervalAfterConnecting) {
  Panel panel(Json{{"P", Code(1)}});
  Connection c(panel, [](AppOptions& o) { o.pollUnit = 400ms; });
  c.app->Redeem("P");
  ASSERT_TRUE(c.WaitStatus(0, [](const json::Value& s) { return s["connected"] == true; }));
  EXPECT_EQ(panel.Versions(), 0) << "the first poll must not come at once";
  ASSERT_TRUE(Eventually([&] { return panel.Versions() >= 2; }, 10s)) << "polls keep coming";
  EXPECT_EQ(panel.Configs(), 0);
}

TEST(Poller, VersionAnswers) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::optional<std::int64_t> reloadsTo;  // nothing: the answer changes nothing
  } cases[] = {
      {"equal", "1", 200, std::nullopt},
      {"digits then letters", "12abc", 200, std::nullopt},
      {"fraction", "12.5", 200, std::nullopt},
      {"empty", "", 200, std::nullopt},
      {"server error", "12", 500, std::nullopt},
      {"higher, with white space around", " 12\n", 200, 12},
      {"equal to the new one", "12", 200, std::nullopt},
      {"lower", "3", 200, 3},
      {"minus one", "-1", 200, -1},
  };
  Panel panel(Json{{"V", Code(1)}});
  Connection c(panel);
  ASSERT_TRUE(c.Connect("V"));
  const std::int64_t since = c.app->Status().Since;
  std::int64_t inForce = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t from = c.shell.events().size();
    const int versionsBefore = panel.Versions();
    const int configsBefore = panel.Configs();
    panel.Patch("V", Json{{"version_body", k.body}, {"version_status", k.status}});
    if (!k.reloadsTo) {
      // The fourth poll starts only after the third one has been handled.
      ASSERT_TRUE(Eventually([&] { return panel.Versions() >= versionsBefore + 4; }));
      EXPECT_EQ(panel.Configs(), configsBefore);
      EXPECT_TRUE(c.Events("status", from).empty());
      EXPECT_EQ(c.app->Status().Version, inForce);
      continue;
    }
    const int applying =
        c.WaitEvent("status", from, [](const json::Value& s) { return s["message"] == "配置已更新，正在应用…"; });
    ASSERT_GE(applying, 0);
    EXPECT_EQ(c.shell.events()[static_cast<std::size_t>(applying)].data["messageKind"], "applying")
        << "the tray shows its applying look by it";
    const std::int64_t want = *k.reloadsTo;
    ASSERT_GE(c.WaitEvent("status", static_cast<std::size_t>(applying),
                          [&](const json::Value& s) { return s["message"] == "已连接" && s["version"] == want; }),
              0);
    StatusInfo now = c.app->Status();
    EXPECT_TRUE(now.Connected);
    EXPECT_EQ(now.Since, since) << "a reload keeps the time of the first connection";
    EXPECT_EQ(now.ExitIP, "127.0.0.1");
    // The version counts once its trial is over.
    EXPECT_TRUE(Eventually([&] { return StateVersion(c) == want; }));
    EXPECT_TRUE(c.app->supervisor().Running());
    inForce = want;
  }
}

TEST(Poller, RefusalsEndTheConnection) {
  struct Case {
    const char* name;
    Json patch;
    std::string message;
  } cases[] = {
      {"bound to another device", {{"bound_device", "someone-else"}}, "匹配码已在其它设备使用，本机已断开"},
      {"body naming the device",
       {{"version_status", 403}, {"version_body", "this device is not allowed"}},
       "匹配码已在其它设备使用，本机已断开"},
      {"disabled", {{"disabled", true}}, "连接已被停用"},
      {"capitalised word", {{"version_status", 403}, {"version_body", "Device"}}, "连接已被停用"},
      {"word in capitals", {{"version_status", 403}, {"version_body", "DEVICE"}}, "连接已被停用"},
      {"no body", {{"version_status", 403}, {"version_body", ""}}, "连接已被停用"},
  };
  Panel panel(Json{{"R", Code(1, {{"up_bps", 1000000}, {"down_bps", 500000}})}});
  bool first = true;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    panel.Patch("R", Plain());
    Connection c(panel);
    ASSERT_TRUE(c.Connect("R"));
    if (first) {
      // Totals to keep: the meter has had an answer from the engine.
      ASSERT_GE(c.WaitEvent("traffic", 0, [](const json::Value& t) { return t["upTotal"] > 0; }), 0);
    }
    const std::size_t from = c.shell.events().size();
    panel.Patch("R", k.patch);
    ASSERT_TRUE(c.WaitStatus(from, [&](const json::Value& s) { return s["message"] == k.message; }));
    StatusInfo s = c.app->Status();
    EXPECT_FALSE(s.Connected);
    EXPECT_FALSE(s.Connecting);
    EXPECT_EQ(s.Since, 0);
    EXPECT_EQ(s.Kind, MessageKind::kFailure);
    EXPECT_EQ(s.Code, "R") << "the code is offered again";
    EXPECT_EQ(s.Version, 1);
    EXPECT_FALSE(c.app->supervisor().Running()) << "the engine is stopped";
    EXPECT_EQ(StateVersion(c), 1) << "state.json keeps the code";

    // The poller is stopped; the traffic meter goes on with zero rates and
    // the totals it had.
    const int versions = panel.Versions();
    const std::size_t after = c.shell.events().size();
    ASSERT_TRUE(Eventually([&] { return c.Events("traffic", after).size() >= 4; }));
    EXPECT_EQ(panel.Versions(), versions);
    if (first) {
      auto traffic = c.Events("traffic", after);
      for (const auto& t : traffic) {
        EXPECT_EQ(t["upBps"], 0);
        EXPECT_EQ(t["downBps"], 0);
        EXPECT_EQ(t["upTotal"], traffic[0]["upTotal"]);
        EXPECT_EQ(t["downTotal"], traffic[0]["downTotal"]);
      }
      EXPECT_GT(traffic[0]["upTotal"].get<std::int64_t>(), 0);
      first = false;
    }
  }
}

// A refusal that arrives while the engine is being restarted ends the
// connection as any other: nothing is left showing it as under way.
TEST(Poller, ARefusalDuringARecoveryEndsIt) {
  Panel panel(Json{{"R", Code(1)}});
  // A pause long enough for the next poll to come inside it.
  Connection c(panel, [](AppOptions& o) { o.recoveryUnit = 4s; });
  ASSERT_TRUE(c.Connect("R"));
  ASSERT_TRUE(Eventually([&] { return !c.Events("traffic").empty(); }, 10s)) << "the connection was not confirmed";
  const std::int64_t engine = c.app->supervisor().Pid();
  ASSERT_GT(engine, 0);
  const std::size_t from = c.shell.events().size();
  ASSERT_EQ(::kill(static_cast<pid_t>(engine), SIGKILL), 0);
  ASSERT_TRUE(c.WaitStatus(from, [](const json::Value& s) { return s["message"] == "隧道中断，正在自动恢复…"; }, 10s));
  panel.Patch("R", {{"disabled", true}});
  ASSERT_TRUE(c.WaitStatus(from, [](const json::Value& s) { return s["message"] == "连接已被停用"; }, 10s));
  StatusInfo s = c.app->Status();
  EXPECT_FALSE(s.Connected);
  EXPECT_FALSE(s.Connecting) << "the refusal left the connection shown as under way";
  // The pause runs out: nothing is restarted.
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(c.app->supervisor().Running());
  EXPECT_FALSE(c.app->Status().Connecting);
  EXPECT_EQ(c.app->Status().Message, "连接已被停用");
}

TEST(Poller, FailedReloadWriteIsRetriedAtTheNextTick) {
  Panel panel(Json{{"W", Code(1)}});
  Connection c(panel);
  ASSERT_TRUE(c.Connect("W"));
  // config.json turned into a folder with something in it: no file can be
  // renamed over it.
  std::filesystem::remove(c.data("config.json"));
  std::filesystem::create_directories(c.data("config.json/blocker"));
  const std::size_t from = c.shell.events().size();
  panel.Patch("W", Json{{"version", 2}});
  ASSERT_TRUE(Eventually([&] { return panel.Configs() >= 3; })) << "each tick tries the reload again";
  EXPECT_EQ(Json(c.Events("status", from)).dump(), "[]") << "a failed write shows nothing";
  EXPECT_EQ(c.app->Status().Version, 1);
  EXPECT_EQ(StateVersion(c), 1);

  std::filesystem::remove_all(c.data("config.json"));
  ASSERT_TRUE(c.WaitStatus(from, [](const json::Value& s) { return s["message"] == "已连接" && s["version"] == 2; }));
  // The version counts once its trial is over.
  EXPECT_TRUE(Eventually([&] { return StateVersion(c) == 2; }));
}

TEST(Poller, StoppedPollerInFlightChangesNothing) {
  struct Case {
    const char* name;
    const char* inFlight;  // the request under way when the poller stops
  } cases[] = {
      {"during the version request", "/api/pc/version/"},
      {"during the config request", "/api/pc/config/"},
  };
  Panel panel(Json{{"S", Code(1)}});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    panel.Patch("S", Plain());
    Connection c(panel);
    ASSERT_TRUE(c.Connect("S"));
    const std::string configBefore = ReadAll(c.data("config.json"));
    const int before = panel.Count(k.inFlight);
    // Every answer of the code now takes 600 ms; the panel logs a request
    // when it arrives.
    panel.Patch("S", Json{{"version", 2}, {"delay_ms", 600}});
    ASSERT_TRUE(Eventually([&] { return panel.Count(k.inFlight) > before; }));
    const std::size_t from = c.shell.events().size();
    c.app->Disconnect();
    const int versions = panel.Versions();
    std::this_thread::sleep_for(1500ms);

    auto statuses = c.Events("status", from);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["message"], "已断开");
    EXPECT_EQ(c.app->Status().Version, 1);
    EXPECT_EQ(StateVersion(c), 1);
    EXPECT_EQ(ReadAll(c.data("config.json")), configBefore);
    EXPECT_FALSE(c.app->supervisor().Running());
    EXPECT_EQ(panel.Versions(), versions) << "no poll after the stop";
    if (std::string(k.inFlight) == "/api/pc/version/") {
      EXPECT_EQ(panel.Configs(), 0);
    }
  }
}

TEST(Poller, ReloadWhoseEngineCannotStartEndsTheConnection) {
  Panel panel(Json{{"E", Code(1)}});
  Connection c(panel);
  ASSERT_TRUE(c.Connect("E"));
  std::filesystem::remove(c.enginePath());
  const std::size_t from = c.shell.events().size();
  panel.Patch("E", Json{{"version", 2}});
  const std::filesystem::path engine(c.enginePath());
  const std::string missing = "找不到 " + engine.filename().string() + "（请把它放到程序目录 " +
                              engine.parent_path().string() + "，见 README）";
  ASSERT_TRUE(c.WaitStatus(from, [&](const json::Value& s) { return s["message"] == missing; }));
  StatusInfo s = c.app->Status();
  EXPECT_FALSE(s.Connected || s.Connecting);
  EXPECT_EQ(s.Since, 0);
  EXPECT_EQ(s.Version, 1);
  EXPECT_FALSE(c.app->supervisor().Running());
  const int versions = panel.Versions();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(panel.Versions(), versions) << "polling stops";
  EXPECT_TRUE(HasMessage(c.Events("status", from), "配置已更新，正在应用…"));
}

// While the user streams, a new version is fetched and kept, and the engine
// (with every connection through it) is left alone until the stream's gap,
// the user's word, the bound, or a break that happened anyway.
TEST(Poller, NewVersionWaitsForTheStreamsGap) {
  enum class Then { kNothing, kApplyNow, kNewerThenApplyNow, kRefusal, kEngineKilled };
  struct Case {
    const char* name;
    std::int64_t upSeconds;   // the stream's length; 0: it runs on
    std::int64_t holdSeconds;  // the bound in settings.json
    Then then;
    std::optional<std::int64_t> appliedVersion;  // nothing: the connection ends
  } cases[] = {
      {"the stream ends", 4, store::kDefaultStreamHoldSeconds, Then::kNothing, 2},
      {"the user asks", 0, store::kDefaultStreamHoldSeconds, Then::kApplyNow, 2},
      {"a newer version replaces the held one", 0, store::kDefaultStreamHoldSeconds, Then::kNewerThenApplyNow, 3},
      {"the bound runs out", 0, 2, Then::kNothing, 2},
      {"a refusal ends it at once", 0, store::kDefaultStreamHoldSeconds, Then::kRefusal, std::nullopt},
      {"the engine dies", 0, store::kDefaultStreamHoldSeconds, Then::kEngineKilled, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Panel panel(Json{{"H", Code(1, {{"up_bps", 750000}, {"up_seconds", k.upSeconds}})}});
    Connection c(panel, [&](AppOptions& o) {
      o.stream.window = 500ms;
      o.stream.quiet = 1500ms;
      o.recoveryUnit = 100ms;
      o.configTrial = 500ms;
      std::filesystem::create_directories(o.dataDir);
      WriteAll(std::filesystem::path(o.dataDir) / "settings.json",
               Json{{"streamHoldSeconds", k.holdSeconds}}.dump());
    });
    ASSERT_TRUE(c.Connect("H"));
    // Streaming: a second of rates at 6 Mbit/s.
    ASSERT_TRUE(Eventually(
        [&] {
          auto t = c.Events("traffic");
          return t.size() >= 3 && t.back()["upBps"] >= 125000 && t[t.size() - 2]["upBps"] >= 125000;
        },
        10s));
    std::this_thread::sleep_for(600ms);  // past the detector's window
    const std::int64_t engine = c.app->supervisor().Pid();
    const std::size_t from = c.shell.events().size();
    const auto heldAt = std::chrono::steady_clock::now();
    panel.Patch("H", Json{{"version", 2}});
    ASSERT_TRUE(c.WaitStatus(from, [](const json::Value& s) {
      return s["message"] == "新配置已就绪，推流间隙自动应用" && s["held"] == true && s["version"] == 1;
    })) << c.app->Status().Message;
    EXPECT_EQ(c.app->supervisor().Pid(), engine);
    if (k.then == Then::kNewerThenApplyNow) {
      const int configs = panel.Configs();
      panel.Patch("H", Json{{"version", 3}});
      ASSERT_TRUE(Eventually([&] { return panel.Configs() > configs; }));
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(c.app->supervisor().Pid(), engine) << "the newer version is held too";
      EXPECT_TRUE(c.app->Status().Held);
    }
    if (k.then == Then::kApplyNow || k.then == Then::kNewerThenApplyNow) {
      EXPECT_TRUE(c.app->ApplyConfigNow().Connected);
    }
    if (k.then == Then::kRefusal) panel.Patch("H", {{"disabled", true}});
    if (k.then == Then::kEngineKilled) {
      ASSERT_EQ(::kill(static_cast<pid_t>(engine), SIGKILL), 0);
    }

    if (!k.appliedVersion) {
      ASSERT_TRUE(c.WaitStatus(from, [](const json::Value& s) { return s["message"] == "连接已被停用"; }, 5s));
      EXPECT_FALSE(c.app->Status().Held);
      EXPECT_FALSE(c.app->supervisor().Running());
      EXPECT_FALSE(HasMessage(c.Events("status", from), "配置已更新，正在应用…"));
      continue;
    }
    const std::int64_t want = *k.appliedVersion;
    ASSERT_TRUE(c.WaitStatus(
        from, [&](const json::Value& s) { return s["message"] == "已连接" && s["version"] == want && s["held"] == false; },
        15s))
        << c.app->Status().Message;
    EXPECT_NE(c.app->supervisor().Pid(), engine);
    EXPECT_TRUE(HasMessage(c.Events("status", from), "配置已更新，正在应用…"));
    if (k.then == Then::kNothing && k.upSeconds == 0) {
      // Still streaming: only the bound let it through.
      EXPECT_GE(std::chrono::steady_clock::now() - heldAt, std::chrono::seconds(k.holdSeconds));
    }
    EXPECT_TRUE(Eventually([&] { return StateVersion(c) == want; }));
  }
}

}  // namespace
}  // namespace kestrelon::app
