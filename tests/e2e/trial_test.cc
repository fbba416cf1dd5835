// A new configuration version on trial, end to end through
// kestrelon-headless: one that cannot run is rolled back to the one that
// ran, and one that runs counts only once its trial is over.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/connection_rig.h"

namespace kestrelon::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A new configuration version whose engine cannot run: the client goes back
// to the configuration that ran, says so for a moment, keeps the old version
// and does not retry the bad one at every poll. The stream's engine is back
// within seconds and the connection's start is kept.
TEST(Trial, BadNewVersionRollsBack) {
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
TEST(Trial, ANewVersionCountsOnceItRuns) {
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

}  // namespace
}  // namespace kestrelon::e2e
