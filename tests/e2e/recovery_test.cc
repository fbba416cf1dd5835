// Staying connected through faults, end to end through kestrelon-headless:
// an engine that crashes once or in a loop, a tunnel that stops carrying
// traffic, a disconnect or quit in the middle of a recovery, and a client
// that connects by itself at start. Each case checks what the user is shown
// second by second, that `since` and the totals survive a recovery, and that
// no engine is left behind.
#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e.h"

namespace kestrelon::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kConnected[] = "已连接";
constexpr char kInterrupted[] = "连接已中断（隧道进程退出）";
constexpr char kRecoveringExit[] = "隧道中断，正在自动恢复…";
constexpr char kRecoveringNetwork[] = "网络异常，正在自动恢复…";
constexpr char kNetworkLost[] = "网络异常，无法恢复连接";

Json Code(Json engine = Json::object(), int version = 3) {
  Json knobs{{"up_bps", 1000}, {"down_bps", 2000}};
  knobs.update(engine);
  return Json{{"version", version},
              {"exit_name", "东京 01"},
              {"exit_ip", "203.0.113.7"},
              {"poll_interval", 1},
              {"config",
               {{"inbounds", Json::array({{{"type", "tun"}, {"tag", "tun-in"}}})},
                {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                {"fake_engine", knobs}}}};
}

bool IsStatus(const Json& j) { return j.value("event", "") == "status"; }

struct Rig {
  TempDir dir;
  std::unique_ptr<DevPanel> panel;
  std::unique_ptr<Headless> client;

  explicit Rig(Json code) {
    WriteAll(dir / "codes.json", Json{{"codes", {{"E2E-1", code}}}}.dump());
    panel = std::make_unique<DevPanel>(dir / "codes.json");
    InstallEngine(dir / "bin");
  }
  std::string dataDir() { return dir / "config/KestrelonClient"; }
  std::string data(const std::string& name) { return dataDir() + "/" + name; }
  void Settings(const Json& s) {
    std::filesystem::create_directories(dataDir());
    WriteAll(data("settings.json"), s.dump());
  }
  void Start(std::chrono::milliseconds watchdog = 30s) {
    client = std::make_unique<Headless>(
        dir / "bin", dir / "config",
        std::vector<std::string>{"--default-panel-url", panel->url(), "--echo-url", panel->url() + "/ip",
                                 "--watchdog-period", std::to_string(watchdog.count())});
    ASSERT_TRUE(client->Until(IsStatus)) << "no first status event";
  }
  pid_t pid() { return client->child().pid(); }
  std::vector<pid_t> engines() { return ChildrenNamed(pid(), "sing-box"); }
  Json Call(const std::string& op, Json args = Json::array()) {
    auto reply = client->Reply(client->Call(op, std::move(args)));
    EXPECT_TRUE(reply) << op << " got no reply";
    return reply ? (*reply)["result"] : Json();
  }
  // Connects and returns the connected status.
  Json Connect() {
    client->Call("Redeem", Json::array({"E2E-1"}));
    auto up = client->StatusWithMessage(kConnected);
    EXPECT_TRUE(up) << ::testing::PrintToString(client->Messages());
    return up ? (*up)["data"] : Json();
  }
  void Admin(const std::string& path, const Json& body) {
    std::string cmd = "curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary @- '" +
                      panel->url() + path + "'";
    FILE* p = ::popen(cmd.c_str(), "w");
    ASSERT_NE(p, nullptr);
    std::string b = body.dump();
    std::fwrite(b.data(), 1, b.size(), p);
    ASSERT_EQ(::pclose(p), 0);
  }
  // Makes the echo service answer `body` (null: the caller's address again).
  void Echo(const Json& body) { Admin("/admin/ip", Json{{"body", body}}); }
  // How many echo requests the panel has answered.
  int Probes() {
    FILE* p = ::popen(("curl -s '" + panel->url() + "/admin/log'").c_str(), "r");
    if (p == nullptr) return -1;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) return -1;
    int n = 0;
    for (const auto& e : Json::parse(out, nullptr, false)) n += e.value("path", "") == "/ip";
    return n;
  }
  // The largest download total reported so far.
  std::int64_t DownTotal() {
    std::int64_t most = 0;
    for (const auto& j : client->log())
      if (j.value("event", "") == "traffic") most = std::max<std::int64_t>(most, j["data"]["downTotal"]);
    return most;
  }
  void Finish(const std::vector<pid_t>& seen = {}) {
    client->child().CloseInput();
    EXPECT_EQ(client->child().WaitExit(10s), 0);
    for (pid_t e : seen) EXPECT_FALSE(Alive(e)) << "engine " << e << " outlived the client";
  }
};

// A written configuration with the run's secret left out.
Json WithoutSecret(const std::string& config) {
  Json doc = Json::parse(config, nullptr, false);
  if (doc.is_object()) doc["experimental"]["clash_api"].erase("secret");
  return doc;
}

// Status events from `from` on, as "connected/connecting message since".
std::vector<Json> StatusesSince(Headless& h, std::size_t from) {
  std::vector<Json> out;
  for (std::size_t i = from; i < h.log().size(); ++i)
    if (IsStatus(h.log()[i])) out.push_back(h.log()[i]["data"]);
  return out;
}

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

// The echo service goes silent: the watchdog notices within three periods,
// the engine is restarted while the page says the network is at fault, and
// the connection is back once the echo answers again. An echo that never
// comes back ends in the network failure with the engine stopped.
TEST(Recovery, DeadTunnelFoundByWatchdog) {
  for (bool returns : {true, false}) {
    SCOPED_TRACE(returns ? "echo returns" : "echo stays silent");
    Rig r(Code());
    r.Start(400ms);
    Json up = r.Connect();
    const std::int64_t since = up["since"];
    // Well while the echo answers: the watchdog shows nothing.
    r.client->Until([](const Json&) { return false; }, 1500ms);
    for (const auto& m : r.client->Messages()) EXPECT_NE(m, kRecoveringNetwork);
    auto first = r.engines();

    r.Echo("silent");
    const auto t0 = Clock::now();
    auto recovering = r.client->StatusWithMessage(kRecoveringNetwork, 10s);
    ASSERT_TRUE(recovering) << ::testing::PrintToString(r.client->Messages());
    EXPECT_LE(Clock::now() - t0, 3 * 400ms + 1500ms) << "three watchdog periods";
    EXPECT_EQ((*recovering)["data"]["connecting"], true);
    EXPECT_EQ((*recovering)["data"]["since"], since);

    if (returns) {
      r.Echo(nullptr);
      auto back = r.client->StatusWithMessage(kConnected, 10s);
      ASSERT_TRUE(back) << ::testing::PrintToString(r.client->Messages());
      EXPECT_EQ((*back)["data"]["since"], since);
      EXPECT_EQ(r.engines().size(), 1u);
      r.Finish(first);
      continue;
    }
    auto lost = r.client->StatusWithMessage(kNetworkLost, 40s);
    ASSERT_TRUE(lost) << ::testing::PrintToString(r.client->Messages());
    EXPECT_EQ((*lost)["data"]["connected"], false);
    EXPECT_EQ((*lost)["data"]["connecting"], false);
    EXPECT_EQ((*lost)["data"]["since"], 0);
    EXPECT_TRUE(r.engines().empty()) << "a dead tunnel is not left routing the machine";
    r.Finish(first);
  }
}

// A new configuration version whose engine cannot run: the client goes back
// to the configuration that ran, says so for a moment, keeps the old version
// and does not retry the bad one at every poll. The stream's engine is back
// within seconds and the connection's start is kept.
TEST(Recovery, BadNewVersionRollsBack) {
  struct Case {
    const char* name;
    Json knobs;        // of the new version's engine
    bool echoSilent;   // the new version's first probe fails
  } cases[] = {
      {"engine fails at start", {{"fail_at_start", true}}, false},
      {"engine ends after 3 s", {{"exit_after_seconds", 3.0}}, false},
      {"first probe fails", Json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(Code());
    r.Start();
    Json up = r.Connect();
    const std::int64_t since = up["since"];
    const std::string goodConfig = ReadAll(r.data("config.json"));
    std::vector<pid_t> seen = r.engines();

    if (c.echoSilent) r.Echo("silent");
    r.Admin("/admin/codes/E2E-1", Code(c.knobs, 4));
    ASSERT_TRUE(r.client->StatusWithMessage("配置已更新，正在应用…", 10s));
    EXPECT_TRUE(std::filesystem::exists(r.data("config.prev.json"))) << "the good configuration is kept beside";
    const auto t0 = Clock::now();
    auto back = r.client->StatusWithMessage("新配置无法运行，已恢复上一版本", 20s);
    ASSERT_TRUE(back) << ::testing::PrintToString(r.client->Messages());
    if (c.echoSilent) r.Echo(nullptr);
    EXPECT_LE(Clock::now() - t0, 12s);
    EXPECT_EQ((*back)["data"]["connected"], true);
    EXPECT_EQ((*back)["data"]["version"], 3);
    EXPECT_EQ((*back)["data"]["since"], since);
    EXPECT_EQ(ReadAll(r.data("config.json")), goodConfig);
    EXPECT_FALSE(std::filesystem::exists(r.data("config.prev.json")));
    EXPECT_EQ(ReadAll(r.data("state.json")),
              "{\n  \"code\": \"E2E-1\",\n  \"exit_name\": \"东京 01\",\n  \"version\": 3\n}");
    for (pid_t e : r.engines()) seen.push_back(e);
    EXPECT_EQ(r.engines().size(), 1u);

    const std::size_t from = r.client->log().size();
    auto settled = r.client->StatusWithMessage(kConnected, 8s);
    ASSERT_TRUE(settled) << "the notice gives way to 已连接";
    EXPECT_EQ((*settled)["data"]["since"], since);
    // Polls go on every second, but the bad version waits its turn.
    r.client->Until([](const Json&) { return false; }, 3s);
    for (const auto& s : StatusesSince(*r.client, from)) EXPECT_NE(s["message"], "配置已更新，正在应用…");
    EXPECT_EQ(r.Call("Status")["version"], 3);
    r.Finish(seen);
  }
}

// A version that runs counts only once its trial is over: the status says
// "applying" until the new engine answered a probe, and state.json moves on
// only after the trial. A client that ends mid-trial starts again on the
// configuration before it. A configuration larger than the client's stored
// files is rolled back to all the same.
TEST(Recovery, ANewVersionCountsOnceItRuns) {
  const std::string state3 = "{\n  \"code\": \"E2E-1\",\n  \"exit_name\": \"东京 01\",\n  \"version\": 3\n}";
  const std::string state4 = "{\n  \"code\": \"E2E-1\",\n  \"exit_name\": \"东京 01\",\n  \"version\": 4\n}";
  struct Case {
    const char* name;
    Json good;       // the configuration in force
    Json knobs;      // of the new version's engine
    bool endClient;  // the client is killed during the trial
    const char* outcome;
  } cases[] = {
      {"new version runs", Code(), Json::object(), false, kConnected},
      {"client ends mid-trial", Code(), Json::object(), true, nullptr},
      {"large configuration in force, new one ends",
       [] {
         Json c = Code();
         c["config"]["padding"] = std::string(1200 * 1024, 'p');
         return c;
       }(),
       {{"exit_after_seconds", 2.0}}, false, "新配置无法运行，已恢复上一版本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.good);
    r.Start();
    r.Connect();
    const std::string goodConfig = ReadAll(r.data("config.json"));
    std::vector<pid_t> seen = r.engines();
    r.Admin("/admin/codes/E2E-1", Code(c.knobs, 4));
    auto applying = r.client->StatusWithMessage("配置已更新，正在应用…", 10s);
    ASSERT_TRUE(applying);
    EXPECT_EQ((*applying)["data"]["version"], 3);
    EXPECT_EQ(ReadAll(r.data("state.json")), state3) << "nothing counts before the trial";
    if (c.endClient) {
      ::kill(r.pid(), SIGKILL);
      r.client->child().WaitExit(5s);
      EXPECT_EQ(ReadAll(r.data("state.json")), state3);
      r.Start();
      // Read back, it went through the adjustment again, which gave it this
      // run's secret.
      EXPECT_EQ(WithoutSecret(ReadAll(r.data("config.json"))), WithoutSecret(goodConfig))
          << "the next start runs the configuration before";
      EXPECT_FALSE(std::filesystem::exists(r.data("config.prev.json")));
      EXPECT_EQ(ReadAll(r.data("state.json")), state3);
      r.Finish();
      continue;
    }
    const std::size_t from = r.client->log().size();
    auto shown = r.client->StatusWithMessage(c.outcome, 20s);
    ASSERT_TRUE(shown) << ::testing::PrintToString(r.client->Messages());
    if (std::string(c.outcome) == kConnected) {
      // Confirmed: shown at once, but counted only after the trial.
      EXPECT_EQ((*shown)["data"]["version"], 4);
      EXPECT_EQ(ReadAll(r.data("state.json")), state3);
      for (int i = 0; i < 150 && ReadAll(r.data("state.json")) != state4; ++i) std::this_thread::sleep_for(100ms);
      EXPECT_EQ(ReadAll(r.data("state.json")), state4);
      EXPECT_FALSE(std::filesystem::exists(r.data("config.prev.json")));
    } else {
      EXPECT_EQ((*shown)["data"]["version"], 3);
      EXPECT_EQ(ReadAll(r.data("config.json")), goodConfig);
      EXPECT_EQ(ReadAll(r.data("state.json")), state3);
    }
    for (const auto& st : StatusesSince(*r.client, from)) EXPECT_NE(st["message"], "连接已中断（隧道进程退出）");
    for (pid_t e : r.engines()) seen.push_back(e);
    r.Finish(seen);
  }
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

// Turning recovery off while one runs, through the tool: a crashed engine
// waiting for its restart, or a dead tunnel waiting for its first one, ends
// the connection at once as it would have ended without recovery, and
// nothing is restarted afterwards.
TEST(Recovery, SwitchedOffDuringARecovery) {
  for (bool deadTunnel : {false, true}) {
    SCOPED_TRACE(deadTunnel ? "dead tunnel" : "engine crashed");
    TempDir marker;
    Rig r(deadTunnel ? Code() : Code({{"exit_after_seconds", 2.5}, {"exit_once_marker", marker / "crashed"}}));
    r.Start(deadTunnel ? 300ms : 30s);
    r.Connect();
    auto first = r.engines();
    if (deadTunnel) r.Echo("silent");
    ASSERT_TRUE(r.client->StatusWithMessage(deadTunnel ? kRecoveringNetwork : kRecoveringExit, 10s))
        << ::testing::PrintToString(r.client->Messages());

    const std::size_t from = r.client->log().size();
    // Every try probes the echo; the watchdog rests while a recovery runs.
    const int probes = r.Probes();
    const auto t0 = Clock::now();
    Json settings = r.Call("SetAutoRecover", Json::array({false}));
    EXPECT_EQ(settings["autoRecover"], false);
    // The connection may end before the call's own answer is written, and
    // that status is then already read.
    const std::string want = deadTunnel ? kNetworkLost : kInterrupted;
    std::optional<Json> ended;
    for (const auto& st : StatusesSince(*r.client, from))
      if (st["message"] == want) ended = Json{{"data", st}};
    if (!ended) ended = r.client->StatusWithMessage(want, 5s);
    ASSERT_TRUE(ended) << ::testing::PrintToString(r.client->Messages());
    // The dead tunnel's engine is stopped first, which may take its time.
    EXPECT_LT(Clock::now() - t0, 3s) << "ended at once, not after the tries";
    EXPECT_EQ((*ended)["data"]["connected"], false);
    EXPECT_EQ((*ended)["data"]["connecting"], false);
    EXPECT_EQ((*ended)["data"]["since"], 0);

    // Past the pauses of every try: nothing starts, nothing more is shown.
    r.client->Until([](const Json&) { return false; }, 3s);
    EXPECT_TRUE(r.engines().empty());
    EXPECT_EQ(r.Probes(), probes) << "a try ran after the switch was turned off";
    auto after = StatusesSince(*r.client, from);
    ASSERT_FALSE(after.empty());
    for (const auto& st : after) EXPECT_EQ(st["message"], (*ended)["data"]["message"]) << st.dump();
    r.Finish(first);
  }
}

// Runs `command` through the shell; its exit status.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// A change of the default route, end to end: the client looks at the tunnel
// at once instead of at its next watchdog round (an hour away here). A
// tunnel that still carries traffic shows nothing; a dead one is recovered
// as the watchdog would, and comes back when the echo answers again.
//
// This process moves into a network namespace of its own first, so the
// route it adds and removes is nobody else's; that needs root (CI has it),
// and without it the test fails rather than passing untested.
TEST(Recovery, DefaultRouteChangeProbesAtOnce) {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace of the test's own needs root: "
                                        << std::strerror(errno);
  ASSERT_EQ(Shell("ip link set lo up"), 0);
  // A second link with a default route on it, as a cable plugged in does.
  // Where veth links are missing, a default route on loopback changes the
  // same table.
  std::string add = "ip route add default dev kr0", del = "ip route del default dev kr0";
  if (Shell("ip link add kr0 type veth peer name kr1 2>/dev/null && ip link set kr0 up && ip link set kr1 up") != 0) {
    add = "ip route add default dev lo";
    del = "ip route del default dev lo";
  }

  Rig r(Code());
  r.Start(std::chrono::hours(1));
  Json up = r.Connect();
  const std::int64_t since = up["since"];
  // The watchdog listens for route changes before the first traffic figures.
  ASSERT_TRUE(r.client->Until([](const Json& j) { return j.value("event", "") == "traffic"; }, 10s));
  auto first = r.engines();
  ASSERT_EQ(first.size(), 1u);

  // While the tunnel is well, a route change brings one probe and shows nothing.
  std::size_t from = r.client->log().size();
  int probes = r.Probes();
  ASSERT_EQ(Shell(add), 0);
  for (int i = 0; i < 100 && r.Probes() == probes; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GT(r.Probes(), probes) << "no probe after the route change";
  ASSERT_EQ(Shell(del), 0);
  r.client->Until([](const Json&) { return false; }, 1500ms);
  EXPECT_TRUE(StatusesSince(*r.client, from).empty()) << ::testing::PrintToString(r.client->Messages());

  // The echo goes silent: without a route change nothing notices.
  r.Echo("silent");
  r.client->Until([](const Json&) { return false; }, 2s);
  for (const auto& m : r.client->Messages()) EXPECT_NE(m, kRecoveringNetwork);

  // One change of the default route: a probe at once, then quick ones
  // (2 s apart) until the third failure makes it a dead tunnel.
  from = r.client->log().size();
  const auto t0 = Clock::now();
  ASSERT_EQ(Shell(add), 0);
  auto recovering = r.client->StatusWithMessage(kRecoveringNetwork, 15s);
  ASSERT_TRUE(recovering) << ::testing::PrintToString(r.client->Messages());
  const auto noticed = Clock::now() - t0;
  EXPECT_LE(noticed, 8s) << "three probes after the change, not an hour's watchdog round";
  EXPECT_EQ((*recovering)["data"]["connecting"], true);
  EXPECT_EQ((*recovering)["data"]["since"], since);
  ASSERT_EQ(Shell(del), 0);

  r.Echo(nullptr);
  auto back = r.client->StatusWithMessage(kConnected, 15s);
  ASSERT_TRUE(back) << ::testing::PrintToString(r.client->Messages());
  EXPECT_EQ((*back)["data"]["since"], since);
  for (const auto& st : StatusesSince(*r.client, from)) {
    EXPECT_TRUE(st["message"] == kRecoveringNetwork || st["message"] == kConnected) << st.dump();
    EXPECT_EQ(st["since"], since) << st.dump();
  }
  auto now = r.engines();
  EXPECT_EQ(now.size(), 1u);

  // A burst of route changes brings probes at most one probe pause apart.
  const int probesBefore = r.Probes();
  const auto b0 = Clock::now();
  int changes = 0;
  for (; changes < 200 && Clock::now() - b0 < 6s; changes += 2) {
    ASSERT_EQ(Shell(add), 0);
    ASSERT_EQ(Shell(del), 0);
  }
  // A nudge within the pause after the last probe is put off to its end,
  // not dropped: a short burst on an idle machine is over before then.
  r.client->Until([](const Json&) { return false; }, 2500ms);
  const double took = std::chrono::duration<double>(Clock::now() - b0).count();
  const int burst = r.Probes() - probesBefore;
  std::cout << changes << " route changes in " << took << " s gave " << burst << " probes\n";
  EXPECT_LE(burst, 2 + static_cast<int>(took / 2.0)) << "probes closer than the 2 s pause";
  EXPECT_GE(burst, 1);

  std::vector<pid_t> seen = first;
  seen.insert(seen.end(), now.begin(), now.end());
  r.Finish(seen);
  (void)Shell("ip link del kr0 2>/dev/null");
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
