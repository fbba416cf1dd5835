// A match code connects the machine end to end through kestrelon-headless,
// the devpanel and the stand-in engine; the failures end idle with their text.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/e2e.h"

namespace kestrelon::e2e {
namespace {

using namespace std::chrono_literals;

// No poll comes within a test.
constexpr int kQuietPolls = 600;

struct Rig {
  TempDir dir;
  std::unique_ptr<DevPanel> panel;
  std::unique_ptr<Headless> client;

  explicit Rig(bool withEngine = true) {
    WriteAll(dir / "codes.json", Json{{"codes", {{"E2E-1", Code({}, 3, kQuietPolls)}}}}.dump());
    panel = std::make_unique<DevPanel>(dir / "codes.json");
    if (withEngine) InstallEngine(dir / "bin");
    std::filesystem::create_directories(dir / "bin");
    client = std::make_unique<Headless>(dir / "bin", dir / "config",
                                        std::vector<std::string>{"--default-panel-url", panel->url(), "--echo-url",
                                                                 panel->url() + "/ip"});
    client->Until([](const Json& j) { return j.value("event", "") == "status"; });
  }
  std::string data(const std::string& name) { return dir / ("config/KestrelonClient/" + name); }
  std::vector<pid_t> engines() { return ChildrenNamed(client->child().pid(), "sing-box"); }
  void Admin(const std::string& path, const Json& body) { panel->Admin(path, body); }
};

std::vector<std::string> From(const std::vector<std::string>& all, const std::string& first) {
  auto it = std::find(all.begin(), all.end(), first);
  return {it, all.end()};
}

TEST(Connect, MatchCodeConnectsEndToEnd) {
  Rig r;
  ASSERT_TRUE(r.panel->ok());
  r.client->Call("Redeem", Json::array({"  E2E-1 \n"}));
  auto connected = r.client->StatusWithMessage("已连接");
  ASSERT_TRUE(connected) << "messages: " << ::testing::PrintToString(r.client->Messages());
  EXPECT_EQ(From(r.client->Messages(), "正在连接…"),
            (std::vector<std::string>{"正在连接…", "正在兑换匹配码…", "正在建立隧道…", "正在检测网络连通性…", "已连接"}));
  const Json& s = (*connected)["data"];
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["connecting"], false);
  EXPECT_EQ(s["code"], "E2E-1");
  EXPECT_EQ(s["exitName"], "东京 01");
  EXPECT_EQ(s["exitIP"], "127.0.0.1") << "the probe's answer replaces the panel's exit address";
  EXPECT_EQ(s["version"], 3);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_NEAR(s["since"].get<double>(), static_cast<double>(now.count()), 5);

  EXPECT_EQ(ReadAll(r.data("state.json")),
            "{\n  \"code\": \"E2E-1\",\n  \"exit_name\": \"东京 01\",\n  \"version\": 3\n}");
  std::string config = ReadAll(r.data("config.json"));
  EXPECT_NE(config.find("\"stack\": \"gvisor\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"external_controller\": \"127.0.0.1:29123\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"secret\": \""), std::string::npos) << config;

  auto engines = r.engines();
  ASSERT_EQ(engines.size(), 1u);
  pid_t engine = engines[0];
  std::string cmdline = ReadAll("/proc/" + std::to_string(engine) + "/cmdline");
  EXPECT_EQ(cmdline, std::filesystem::canonical(r.dir / "bin/sing-box").string() + '\0' + "run" + '\0' + "-c" +
                         '\0' + "stdin" + '\0');
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(engine) + "/cwd"),
            std::filesystem::canonical(r.dir / "bin"));
  for (int i = 0; i < 100 && ReadAll(r.data("singbox.log")).find("started with") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(ReadAll(r.data("singbox.log")).find("fake-engine: started with"), std::string::npos)
      << ReadAll(r.data("singbox.log"));

  auto t0 = std::chrono::steady_clock::now();
  int id = r.client->Call("Disconnect");
  auto reply = r.client->Reply(id);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["message"], "已断开");
  EXPECT_EQ((*reply)["result"]["messageKind"], "disconnected");
  while (Alive(engine) && std::chrono::steady_clock::now() - t0 < 3500ms) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Alive(engine)) << "the engine must be gone within 3.5 s of Disconnect";
  EXPECT_EQ(ReadAll(r.data("state.json")),
            "{\n  \"code\": \"E2E-1\",\n  \"exit_name\": \"东京 01\",\n  \"version\": 3\n}")
      << "disconnecting leaves the saved state";
}

TEST(Connect, ProbeAnswersThatCount) {
  struct Case {
    const char* body;
    int status;
    const char* exitIP;
  } cases[] = {
      {"203.0.113.9\n", 200, "203.0.113.9"},
      {" 2001:db8::1 ", 200, "2001:db8::1"},
      {"198.51.100.4", 500, "198.51.100.4"},  // the status is not looked at
  };
  for (const auto& c : cases) {
    Rig r;
    r.Admin("/admin/ip", Json{{"body", c.body}, {"status", c.status}});
    r.client->Call("Redeem", Json::array({"E2E-1"}));
    auto connected = r.client->StatusWithMessage("已连接");
    ASSERT_TRUE(connected) << c.body << ": " << ::testing::PrintToString(r.client->Messages());
    EXPECT_EQ((*connected)["data"]["exitIP"], c.exitIP);
  }
}

TEST(Connect, FailuresEndIdleWithTheirText) {
  struct Case {
    const char* name;
    bool engine;
    const char* code;
    std::string message;
    const char* panelError = nullptr;  // the code's redeem answer carries it
  } cases[] = {
      {"unknown code", true, "NOPE", "匹配码无效"},
      {"engine missing", false, "E2E-1", "找不到 sing-box（请把它放到程序目录 {bin}，见 README）"},
      // The operator's own words: nothing in them says "failure".
      {"the panel refuses in its own words", true, "E2E-1", "账户已到期，请续费", "账户已到期，请续费"},
  };
  for (auto& c : cases) {
    Rig r(c.engine);
    if (auto at = c.message.find("{bin}"); at != std::string::npos) c.message.replace(at, 5, r.dir / "bin");
    if (c.panelError) {
      Json code = Code();
      code["error"] = c.panelError;
      r.Admin(std::string("/admin/codes/") + c.code, code);
    }
    r.client->Call("Redeem", Json::array({c.code}));
    auto failed = r.client->StatusWithMessage(c.message);
    ASSERT_TRUE(failed) << c.name << ": " << ::testing::PrintToString(r.client->Messages());
    EXPECT_EQ((*failed)["data"]["connected"], false) << c.name;
    EXPECT_EQ((*failed)["data"]["connecting"], false) << c.name;
    EXPECT_EQ((*failed)["data"]["since"], 0) << c.name;
    EXPECT_EQ((*failed)["data"]["messageKind"], "failure") << c.name;
    EXPECT_TRUE(r.engines().empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(r.data("state.json"))) << c.name;
  }
}

TEST(Connect, NoInternetThroughTheTunnelRestoresTheNetwork) {
  Rig r;
  r.Admin("/admin/ip", Json{{"body", "not an address"}, {"status", 200}});
  std::filesystem::create_directories(r.dir / "config/KestrelonClient");
  WriteAll(r.data("state.json"), "{\n  \"code\": \"OLD\",\n  \"exit_name\": \"x\",\n  \"version\": 1\n}");
  auto t0 = std::chrono::steady_clock::now();
  r.client->Call("Redeem", Json::array({"E2E-1"}));
  std::string want = std::string("隧道已建立，但无法上网。多为节点/线路不通，或该网络需要排查。已自动恢复本机网络，可稍后重试。日志见 ") +
                     r.data("singbox.log");
  auto failed = r.client->StatusWithMessage(want, 60s);
  ASSERT_TRUE(failed) << ::testing::PrintToString(r.client->Messages());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 12s) << "six probes with a 2 s pause after each";
  EXPECT_TRUE(r.engines().empty());
  EXPECT_EQ(ReadAll(r.data("state.json")), "{\n  \"code\": \"OLD\",\n  \"exit_name\": \"x\",\n  \"version\": 1\n}");
  // The new code is kept in memory all the same.
  auto code = r.client->Reply(r.client->Call("GetSavedCode"));
  ASSERT_TRUE(code);
  EXPECT_EQ((*code)["result"], "E2E-1");
}

TEST(Connect, SecondRedeemWhileConnectingIsRefused) {
  Rig r;
  r.Admin("/admin/codes/E2E-1", Json{{"delay_ms", 800}});
  int first = r.client->Call("Redeem", Json::array({"E2E-1"}));
  ASSERT_TRUE(r.client->Reply(first));
  auto second = r.client->Reply(r.client->Call("Redeem", Json::array({"OTHER"})));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["result"]["connecting"], true);
  ASSERT_TRUE(r.client->StatusWithMessage("已连接"));
  EXPECT_EQ(r.engines().size(), 1u);
  auto code = r.client->Reply(r.client->Call("GetSavedCode"));
  EXPECT_EQ((*code)["result"], "E2E-1");
}

TEST(Connect, EngineEndingByItselfInterruptsTheConnection) {
  Rig r;
  Json code = Code({}, 3, kQuietPolls);
  code["config"]["fake_engine"]["exit_after_seconds"] = 1.0;
  r.Admin("/admin/codes/E2E-1", code);
  // Without keeping the connection up by itself (tests/e2e/recovery_test.cc
  // has the same crash with recovery on).
  ASSERT_TRUE(r.client->Reply(r.client->Call("SetAutoRecover", Json::array({false}))));
  r.client->Call("Redeem", Json::array({"E2E-1"}));
  ASSERT_TRUE(r.client->StatusWithMessage("已连接"));
  auto interrupted = r.client->StatusWithMessage("连接已中断（隧道进程退出）", 10s);
  ASSERT_TRUE(interrupted);
  EXPECT_EQ((*interrupted)["data"]["connected"], false);
  EXPECT_EQ((*interrupted)["data"]["connecting"], false);
  EXPECT_EQ((*interrupted)["data"]["since"], 0);
  EXPECT_EQ((*interrupted)["data"]["messageKind"], "failure");
  EXPECT_TRUE(r.engines().empty());
}

// Leftover removal at another client's start and quit ends only engines of
// that client's own program folder: a second copy elsewhere (another user
// folder, a test beside this one) must not end this connection.
TEST(Connect, AnotherClientsStartAndQuitLeaveThisEngineAlone) {
  Rig r;
  ASSERT_TRUE(r.panel->ok());
  r.client->Call("Redeem", Json::array({"E2E-1"}));
  ASSERT_TRUE(r.client->StatusWithMessage("已连接"));
  const auto engines = r.engines();
  ASSERT_EQ(engines.size(), 1u);

  InstallEngine(r.dir / "other-bin");
  {
    Headless other(r.dir / "other-bin", r.dir / "other-config");
    ASSERT_TRUE(other.Until([](const Json& j) { return j.value("event", "") == "status"; }));
    other.Call("QuitApp");
    EXPECT_EQ(other.child().WaitExit(10s), 0);
  }

  EXPECT_EQ(r.engines(), engines);
  auto status = r.client->Reply(r.client->Call("Status"));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["result"]["connected"], true) << ::testing::PrintToString(r.client->Messages());
}

// An engine that may not create its TUN interface ends at once; the client
// reads why in its log and says how to grant the right.
TEST(Connect, EngineWithoutTunRightsSaysHowToGrantThem) {
  Rig r;
  Json code = Code({}, 3, kQuietPolls);
  code["config"]["fake_engine"]["fail_at_start"] = true;
  code["config"]["fake_engine"]["fail_message"] =
      "\x1b[31mFATAL\x1b[0m[0000] start service: start inbound/tun[tun-in]: configure tun interface: open tun: "
      "TUNSETIFF: operation not permitted";
  r.Admin("/admin/codes/E2E-1", code);
  r.client->Call("Redeem", Json::array({"E2E-1"}));
  auto failed = r.client->StatusWithMessage("启动失败：隧道程序没有创建网卡的权限（见 README 的 setcap 一行）");
  ASSERT_TRUE(failed) << ::testing::PrintToString(r.client->Messages());
  EXPECT_EQ((*failed)["data"]["connected"], false);
  EXPECT_EQ((*failed)["data"]["since"], 0);
  EXPECT_TRUE(r.engines().empty());
  const auto messages = r.client->Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "连接已中断（隧道进程退出）"), 0);
}

TEST(Connect, QuitEndsTheProcessAndTheEngine) {
  Rig r;
  r.client->Call("Redeem", Json::array({"E2E-1"}));
  ASSERT_TRUE(r.client->StatusWithMessage("已连接"));
  auto engines = r.engines();
  ASSERT_EQ(engines.size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  r.client->Call("QuitApp");
  EXPECT_EQ(r.client->child().WaitExit(3s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
  EXPECT_FALSE(Alive(engines[0]));
}

}  // namespace
}  // namespace kestrelon::e2e
