// A connection kept up end to end through kestrelon-headless, the devpanel
// and the stand-in engine: the traffic figures, a new configuration version
// applied while connected, and the panel refusing the code.
#include <gtest/gtest.h>

#include "e2e/e2e.h"

namespace kestrelon::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kUpBps = 1000000;

struct Rig {
  TempDir dir;
  std::unique_ptr<DevPanel> panel;
  std::unique_ptr<Headless> client;

  explicit Rig(const Json& knobs = Json::object()) {
    Json fake = {{"up_bps", kUpBps}, {"down_bps", 250000}, {"connections", 200}};
    fake.update(knobs);
    WriteAll(dir / "codes.json", Json{{"codes", {{"LIVE", Code(fake, 1)}}}}.dump());
    panel = std::make_unique<DevPanel>(dir / "codes.json");
    InstallEngine(dir / "bin");
    client = std::make_unique<Headless>(dir / "bin", dir / "config",
                                        std::vector<std::string>{"--default-panel-url", panel->url(), "--echo-url",
                                                                 panel->url() + "/ip"});
  }
  std::string data(const std::string& name) { return dir / ("config/KestrelonClient/" + name); }
  std::vector<pid_t> engines() { return ChildrenNamed(client->child().pid(), "sing-box"); }
  void Admin(const std::string& path, const Json& body) { panel->Admin(path, body); }
  std::optional<Json> NextTraffic() {
    return client->Until([](const Json& j) { return j.value("event", "") == "traffic"; }, 10s);
  }
};

// The engine's own totals, asked for as the client does.
std::optional<std::pair<std::int64_t, std::int64_t>> EngineTotals(const std::string& secret) {
  const std::string cmd = "curl -s -m 5 -H 'Authorization: Bearer " + secret + "' http://127.0.0.1:29123/connections";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string body;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) body.append(buf, n);
  ::pclose(p);
  const Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return std::pair{j.value("uploadTotal", std::int64_t{0}), j.value("downloadTotal", std::int64_t{0})};
}

int CountLines(const std::string& text, const std::string& line) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(line + "\n", at)) != std::string::npos; at += line.size()) ++n;
  return n;
}

bool IsStatus(const Json& j, const std::string& message) {
  return j.value("event", "") == "status" && j["data"]["message"] == message;
}

TEST(Traffic, LiveFiguresReloadAndRefusal) {
  Rig r;
  ASSERT_TRUE(r.panel->ok());
  r.client->Call("Redeem", Json::array({"LIVE"}));
  auto connected = r.client->StatusWithMessage("已连接");
  ASSERT_TRUE(connected) << ::testing::PrintToString(r.client->Messages());
  const std::int64_t since = (*connected)["data"]["since"].get<std::int64_t>();

  // The meter starts from zero, then follows the engine's totals.
  auto first = r.NextTraffic();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["data"].dump(), R"({"upBps":0,"downBps":0,"upTotal":0,"downTotal":0})");
  std::int64_t lastUp = 0, lastDown = 0;
  Json latest;
  for (int i = 0; i < 5; ++i) {
    auto t = r.NextTraffic();
    ASSERT_TRUE(t);
    latest = (*t)["data"];
    EXPECT_GE(latest["upTotal"].get<std::int64_t>(), lastUp);
    EXPECT_GE(latest["downTotal"].get<std::int64_t>(), lastDown);
    lastUp = latest["upTotal"];
    lastDown = latest["downTotal"];
  }
  EXPECT_NEAR(latest["upBps"].get<double>(), kUpBps, 0.15 * kUpBps) << latest;
  EXPECT_GT(lastUp, 2 * kUpBps);

  // A new version at the panel: applied, the engine restarted, the time of
  // the connection kept, and the totals carried across the restart.
  auto enginesBefore = r.engines();
  r.Admin("/admin/codes/LIVE", Json{{"version", 2}});
  auto applying = r.client->Until([](const Json& j) { return IsStatus(j, "配置已更新，正在应用…"); }, 10s);
  ASSERT_TRUE(applying) << ::testing::PrintToString(r.client->Messages());
  auto reloaded = r.client->Until([](const Json& j) { return IsStatus(j, "已连接"); }, 10s);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)["data"]["since"], since);
  EXPECT_EQ((*reloaded)["data"]["version"], 2);
  EXPECT_EQ((*reloaded)["data"]["connected"], true);
  EXPECT_NE(r.engines(), enginesBefore) << "the engine was restarted";
  // The version counts once its trial is over.
  const std::string state2 = "{\n  \"code\": \"LIVE\",\n  \"exit_name\": \"东京 01\",\n  \"version\": 2\n}";
  for (int i = 0; i < 150 && ReadAll(r.data("state.json")) != state2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ReadAll(r.data("state.json")), state2);
  for (int i = 0; i < 3; ++i) {
    auto t = r.NextTraffic();
    ASSERT_TRUE(t);
    EXPECT_GE((*t)["data"]["upTotal"].get<std::int64_t>(), lastUp) << "totals only grow, also across the restart";
    lastUp = (*t)["data"]["upTotal"];
  }

  // The code is now bound to another device: the panel refuses it.
  r.Admin("/admin/codes/LIVE", Json{{"bound_device", "0123456789abcdef0123456789abcdef"}});
  auto refused = r.client->StatusWithMessage("匹配码已在其它设备使用，本机已断开", 10s);
  ASSERT_TRUE(refused) << ::testing::PrintToString(r.client->Messages());
  EXPECT_EQ((*refused)["data"]["connected"], false);
  EXPECT_EQ((*refused)["data"]["since"], 0);
  auto t0 = std::chrono::steady_clock::now();
  while (!r.engines().empty() && std::chrono::steady_clock::now() - t0 < 5s) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(r.engines().empty()) << "the engine is stopped";
  // The meter goes on: zero rates, the totals as they were.
  auto a = r.NextTraffic();
  auto b = r.NextTraffic();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*b)["data"]["upBps"], 0);
  EXPECT_EQ((*b)["data"]["upTotal"], (*a)["data"]["upTotal"]);

  r.client->child().CloseInput();
  EXPECT_EQ(r.client->child().WaitExit(10s), 0);
}

// However the engine serves its traffic stream (or does not), the page gets
// an event a second, and its totals never fall and never pass the engine's
// own; an engine whose stream cannot be had is asked once a second instead,
// one that serves it only at the stream's starts.
TEST(Traffic, StreamCutNotServedOrSilent) {
  struct Case {
    const char* name;
    Json knobs;
    bool streamed;
  } cases[] = {
      {"a stream cut twice is opened again", {{"stream_break_after", 2}, {"stream_breaks", 2}}, true},
      {"an engine without the stream is asked every second", {{"traffic_stream", "404"}}, false},
      {"a stream that never writes a line is given up", {{"traffic_stream", "silent"}}, false},
      {"a stream cut three times in a minute is given up", {{"stream_break_after", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.knobs);
    ASSERT_TRUE(r.panel->ok());
    r.client->Call("Redeem", Json::array({"LIVE"}));
    ASSERT_TRUE(r.client->StatusWithMessage("已连接")) << ::testing::PrintToString(r.client->Messages());
    const std::string secret =
        Json::parse(ReadAll(r.data("config.json")))["experimental"]["clash_api"]["secret"].get<std::string>();
    const auto start = std::chrono::steady_clock::now();
    std::int64_t lastUp = 0, lastDown = 0;
    int events = 0;
    while (std::chrono::steady_clock::now() - start < 8s) {
      auto t = r.NextTraffic();
      ASSERT_TRUE(t) << "an event every second";
      ++events;
      const Json& d = (*t)["data"];
      EXPECT_GE(d["upTotal"].get<std::int64_t>(), lastUp) << d;
      EXPECT_GE(d["downTotal"].get<std::int64_t>(), lastDown) << d;
      lastUp = d["upTotal"];
      lastDown = d["downTotal"];
    }
    EXPECT_GE(events, 6);
    auto engine = EngineTotals(secret);
    ASSERT_TRUE(engine);
    EXPECT_LE(lastUp, engine->first) << "counted bytes twice";
    EXPECT_LE(lastDown, engine->second) << "counted bytes twice";
    EXPECT_LT(engine->first - lastUp, 3 * kUpBps) << "fell behind the engine";
    const int asked = CountLines(ReadAll(r.data("singbox.log")), "fake-engine: connections answer") - 1;
    if (c.streamed) {
      EXPECT_LE(asked, 3) << "asked beyond the stream's three starts";
    } else {
      EXPECT_GE(asked, 4) << "not asked once a second";
    }
    r.client->child().CloseInput();
    EXPECT_EQ(r.client->child().WaitExit(10s), 0);
  }
}

}  // namespace
}  // namespace kestrelon::e2e
