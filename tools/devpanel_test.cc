// The development panel under test: run as a real child process and spoken
// to over real loopback HTTP.
#include "tool_child.h"

namespace {

using namespace tools_test;

// ------------------------------------------------------------------- devpanel

const json kOpenConfig = {
    {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}}})},
    {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
    {"fake_engine", {{"up_bps", 1000}}},
};
const char* const kOddCode = "a/b?#%c 码";

json TestCodes() {
  return {{"codes",
           {
               {"OPEN",
                {{"config", kOpenConfig},
                 {"version", 3},
                 {"exit_name", "东京 01"},
                 {"exit_ip", "203.0.113.7"},
                 {"poll_interval", 30},
                 {"bound_device", ""},
                 {"disabled", false},
                 {"error", nullptr}}},
               {"OFF", {{"config", kOpenConfig}, {"disabled", true}}},
               {"TAKEN", {{"config", kOpenConfig}, {"bound_device", "other"}}},
               {"TEXT", {{"config_text", "{ \"log\": {} }\n"}, {"version", 9}}},
               {"FAILS", {{"config", kOpenConfig}, {"error", "线路维护中"}}},
               {"NOTICE", {{"config", kOpenConfig}, {"error", "notice"}, {"redeem_status", 200}}},
               {"CREATED", {{"config", kOpenConfig}, {"redeem_status", 201}}},
               {"RAW", {{"redeem_body", "<html>bad gateway</html>"}, {"redeem_status", 502}}},
               {kOddCode, {{"config", kOpenConfig}, {"version", 5}}},
           }}};
}

std::string RedeemBody(const std::string& code, const std::string& device) {
  return json{{"code", code}, {"device_id", device}, {"device_name", "host-" + device}}.dump();
}

class DevpanelTest : public ::testing::Test {
 protected:
  // Starts a panel and reads its port from the first output line; nothing
  // when it did not come up.
  std::optional<int> Start(const std::vector<std::string>& options, const json& codes = TestCodes()) {
    std::vector<std::string> argv = {ToolPath("devpanel"), "--codes", dir_ / "codes.json"};
    argv.insert(argv.end(), options.begin(), options.end());
    kt::WriteAll(dir_ / "codes.json", codes.dump(2));
    panel_ = std::make_unique<Child>(argv, dir_);
    if (!panel_->WaitForOut("\n")) return std::nullopt;
    std::smatch m;
    const std::string out = panel_->Out();
    static const std::regex kFirstLine("^listening (127\\.[0-9.]+):([0-9]+)\n");
    if (!std::regex_search(out, m, kFirstLine)) {
      ADD_FAILURE() << "first line: " << out;
      return std::nullopt;
    }
    return std::stoi(m[2]);
  }

  void SetUp() override {
    auto port = Start({});
    ASSERT_TRUE(port) << panel_->Err();
    port_ = *port;
  }

  httplib::Result Redeem(const std::string& code, const std::string& device) {
    auto c = ClientFor(port_);
    return c.Post("/api/pc/redeem", RedeemBody(code, device), "application/json");
  }
  httplib::Result Get(const std::string& target) {
    auto c = ClientFor(port_);
    return c.Get(target);
  }
  httplib::Result Admin(const std::string& target, const json& patch) {
    auto c = ClientFor(port_);
    return c.Post(target, patch.dump(), "application/json");
  }

  kt::TempDir dir_;
  std::unique_ptr<Child> panel_;
  int port_ = 0;
};

TEST_F(DevpanelTest, RedeemRefusalsAndFailures) {
  const struct {
    const char* code;
    int status;
    std::string body;  // exact
  } cases[] = {
      {"NOPE", 404, R"({"error":"匹配码无效"})"},
      {"OFF", 403, R"({"error":"匹配码已停用"})"},
      {"TAKEN", 403, R"({"error":"匹配码已在其它设备使用","reason":"device"})"},
      {"FAILS", 400, R"({"error":"线路维护中"})"},
      {"RAW", 502, "<html>bad gateway</html>"},
  };
  for (const auto& c : cases) {
    auto res = Redeem(c.code, "dev-a");
    ASSERT_TRUE(res) << c.code;
    EXPECT_EQ(res->status, c.status) << c.code;
    EXPECT_EQ(res->body, c.body) << c.code;
  }
  // None of these bound the code it named.
  auto entry = Get("/admin/codes/FAILS");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(json::parse(entry->body).contains("bound_device"));

  for (const char* body : {"not json", "[]", R"({"device_id":"x"})", R"({"code":1})", R"({"code":"OPEN","device_id":5})"}) {
    auto res = ClientFor(port_).Post("/api/pc/redeem", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }
}

TEST_F(DevpanelTest, RedeemAnswersTheCodeAndBindsTheFirstDevice) {
  auto res = Redeem("OPEN", "dev-a");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json::parse(res->body);
  EXPECT_EQ(answer["name"], "OPEN");
  ASSERT_TRUE(answer["config"].is_string());
  EXPECT_EQ(json::parse(answer["config"].get<std::string>()), kOpenConfig);
  EXPECT_EQ(answer["version"], 3);
  EXPECT_EQ(answer["exit_name"], "东京 01");
  EXPECT_EQ(answer["exit_ip"], "203.0.113.7");
  EXPECT_EQ(answer["poll_interval"], 30);
  EXPECT_FALSE(answer.contains("error"));

  auto entry = Get("/admin/codes/OPEN");
  ASSERT_TRUE(entry);
  EXPECT_EQ(json::parse(entry->body)["bound_device"], "dev-a");
  EXPECT_EQ(json::parse(entry->body)["bound_name"], "host-dev-a");

  const struct {
    const char* device;
    int status;
  } again[] = {{"dev-a", 200}, {"dev-b", 403}, {"", 403}};
  for (const auto& c : again) {
    res = Redeem("OPEN", c.device);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.device;
  }
}

TEST_F(DevpanelTest, RedeemAnswerShapesForTheClientsEdgeCases) {
  // A verbatim configuration text, an error beside a configuration on 200,
  // and a 201 that is not success for the client (so it binds nothing).
  auto res = Redeem("TEXT", "dev-a");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["config"], "{ \"log\": {} }\n");
  EXPECT_FALSE(json::parse(res->body).contains("poll_interval"));

  res = Redeem("NOTICE", "dev-a");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["error"], "notice");
  EXPECT_FALSE(json::parse(res->body)["config"].get<std::string>().empty());

  res = Redeem("CREATED", "dev-a");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_FALSE(json::parse(Get("/admin/codes/CREATED")->body).contains("bound_device"));
}

TEST_F(DevpanelTest, VersionAndConfigEndpoints) {
  const struct {
    std::string target;
    int status;
    std::string body;  // exact, unless `device_in_body` says what to look for
    std::optional<bool> device_in_body = std::nullopt;
  } cases[] = {
      {"/api/pc/version/OPEN?device=dev-a", 200, "3"},
      {"/api/pc/config/TEXT?device=dev-a", 200, "{ \"log\": {} }\n"},
      {"/api/pc/version/NOPE?device=dev-a", 404, R"({"error":"匹配码无效"})"},
      {"/api/pc/config/NOPE?device=dev-a", 404, R"({"error":"匹配码无效"})"},
      {"/api/pc/version/OFF?device=dev-a", 403, "", false},
      {"/api/pc/config/OFF?device=dev-a", 403, "", false},
      {"/api/pc/version/TAKEN?device=dev-a", 403, "", true},
      {"/api/pc/config/TAKEN?device=dev-a", 403, "", true},
      {"/api/pc/version/TAKEN", 403, "", true},
      {"/api/pc/version/TAKEN?device=other", 200, "1"},
      // The code is one percent-decoded path segment.
      {"/api/pc/version/a%2Fb%3F%23%25c%20%E7%A0%81?device=dev-a", 200, "5"},
      {"/api/pc/version/%4FPEN?device=dev-a", 200, "3"},
      {"/api/pc/version/x%0Ay?device=dev-a", 404, R"({"error":"匹配码无效"})"},
      {"/api/pc/version/a/b%3F%23%25c%20%E7%A0%81?device=dev-a", 404, R"({"error":"not found"})"},
      {"/api/pc/version/a%2Fb%3F%23%c?device=dev-a", 400, R"({"error":"malformed percent-encoding"})"},
      {"/api/pc/version/?device=dev-a", 404, R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    auto res = Get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    if (c.device_in_body) {
      EXPECT_EQ(res->body.find("device") != std::string::npos, *c.device_in_body) << c.target << ": " << res->body;
    } else {
      EXPECT_EQ(res->body, c.body) << c.target;
    }
  }
  auto res = Get("/api/pc/config/OPEN?device=dev-a");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), kOpenConfig) << "the configuration is sent bare";
  res = ClientFor(port_).Post("/api/pc/version/OPEN", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
}

TEST_F(DevpanelTest, AdminChangesTakeEffectAtOnce) {
  auto version = [&] {
    auto res = Get("/api/pc/version/OPEN?device=dev-a");
    return res ? std::to_string(res->status) + " " + res->body : std::string("no answer");
  };
  auto patch = [&](const json& p) {
    auto res = Admin("/admin/codes/OPEN", p);
    return res ? res->status : 0;
  };
  ASSERT_EQ(patch({{"version", 4}}), 200);
  EXPECT_EQ(version(), "200 4");
  const json next_config = {{"outbounds", json::array({{{"type", "block"}}})}};
  ASSERT_EQ(patch({{"config", next_config}}), 200);
  EXPECT_EQ(json::parse(Get("/api/pc/config/OPEN?device=dev-a")->body), next_config) << "replaced, not merged";
  ASSERT_EQ(patch({{"disabled", true}}), 200);
  EXPECT_EQ(version(), R"(403 {"error":"匹配码已停用"})");
  ASSERT_EQ(patch({{"disabled", nullptr}, {"bound_device", "elsewhere"}}), 200);
  EXPECT_NE(version().find("403"), std::string::npos);
  EXPECT_NE(version().find("device"), std::string::npos);
  ASSERT_EQ(patch({{"bound_device", nullptr}, {"version_status", 500}, {"version_body", "oops"}}), 200);
  EXPECT_EQ(version(), "500 oops");
  ASSERT_EQ(patch({{"version_status", nullptr}, {"version_body", " 12\n"}}), 200);
  EXPECT_EQ(version(), "200  12\n");

  // Refused patches change nothing.
  EXPECT_EQ(patch({{"versoin", 5}}), 400);
  EXPECT_EQ(patch({{"version", "5"}}), 400);
  EXPECT_EQ(patch({{"redeem_status", 1000}}), 400);
  auto res = ClientFor(port_).Post("/admin/codes/OPEN", R"({"version": 6})", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 415);
  EXPECT_EQ(version(), "200  12\n");

  // Codes come and go; a new one redeems at once, after its delay.
  ASSERT_EQ(Admin("/admin/codes/NEW%2F1", {{"config", kOpenConfig}, {"version", 2}, {"delay_ms", 300}})->status, 200);
  const auto before = Clock::now();
  res = Redeem("NEW/1", "dev-a");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_GE(Clock::now() - before, milliseconds(300));
  res = ClientFor(port_).Delete("/admin/codes/NEW%2F1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Redeem("NEW/1", "dev-a")->status, 404);

  const json all = json::parse(Get("/admin/codes")->body);
  EXPECT_TRUE(all["codes"].contains("OPEN"));
  EXPECT_FALSE(all["codes"].contains("NEW/1"));
}

TEST_F(DevpanelTest, AdminRefusesForeignHosts) {
  auto res = ClientFor(port_).Get("/admin/codes", {{"Host", "evil.example:80"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = ClientFor(port_).Get("/admin/codes", {{"Host", "localhost:80"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(DevpanelTest, EchoAnswersTheCallerAndCanBeChanged) {
  const struct {
    json patch;  // null: none
    int status;
    std::string body;
  } steps[] = {
      {nullptr, 200, "127.0.0.1\n"},
      {{{"body", "not an address"}}, 200, "not an address"},
      {{{"body", "203.0.113.7"}, {"status", 500}}, 500, "203.0.113.7"},
      {{{"body", nullptr}, {"status", nullptr}}, 200, "127.0.0.1\n"},
  };
  for (const auto& s : steps) {
    if (!s.patch.is_null()) {
      ASSERT_EQ(Admin("/admin/ip", s.patch)->status, 200) << s.patch.dump();
    }
    auto res = Get("/ip");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, s.status) << s.patch.dump();
    EXPECT_EQ(res->body, s.body) << s.patch.dump();
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
  }
  EXPECT_EQ(Admin("/admin/ip", {{"status", "500"}})->status, 400);

  // A held-back answer, for clients whose probe must still be in flight.
  ASSERT_EQ(Admin("/admin/ip", {{"delay_ms", 400}})->status, 200);
  auto t0 = std::chrono::steady_clock::now();
  auto slow = Get("/ip");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "127.0.0.1\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  ASSERT_EQ(Admin("/admin/ip", {{"delay_ms", nullptr}})->status, 200);
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Get("/ip"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  for (const json& bad : {json(-1), json(60001), json("400")})
    EXPECT_EQ(Admin("/admin/ip", {{"delay_ms", bad}})->status, 400) << bad.dump();
}

TEST_F(DevpanelTest, LogRecordsWhatTheClientSent) {
  ASSERT_EQ(Get("/ip")->status, 200);
  ASSERT_EQ(ClientFor(port_).Delete("/admin/log")->status, 200);
  const std::string body = RedeemBody("OPEN", "dev-a");
  ASSERT_TRUE(ClientFor(port_).Post("/api/pc/redeem", {{"X-Probe", "1"}}, body, "application/json"));
  ASSERT_TRUE(Get("/api/pc/version/a%2Fb%3F%23%25c%20%E7%A0%81?device=dev-a"));
  ASSERT_TRUE(Admin("/admin/codes/OPEN", {{"version", 8}}));

  auto res = Get("/admin/log");
  ASSERT_TRUE(res);
  const json log = json::parse(res->body);
  ASSERT_EQ(log.size(), 2u) << "admin requests are not logged: " << log.dump();
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/api/pc/redeem");
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[0]["headers"]["x-probe"], "1");
  EXPECT_FALSE(log[0]["headers"].contains("remote_addr"));
  EXPECT_EQ(log[0]["body"], body);
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["target"], "/api/pc/version/a%2Fb%3F%23%25c%20%E7%A0%81?device=dev-a");
  EXPECT_EQ(log[1]["path"], "/api/pc/version/a%2Fb%3F%23%25c%20%E7%A0%81");
  EXPECT_EQ(log[1]["query"], "device=dev-a");
  EXPECT_EQ(log[1]["body"], "");
}

TEST_F(DevpanelTest, PrefixPutsEveryEndpointUnderIt) {
  auto port = Start({"--prefix", "/panel/v1/"});
  ASSERT_TRUE(port) << panel_->Err();
  auto client = ClientFor(*port);
  const struct {
    std::string target;
    int status;
  } gets[] = {
      {"/panel/v1/ip", 200},
      {"/panel/v1/api/pc/version/OPEN?device=x", 200},
      {"/panel/v1/admin/log", 200},
      {"/ip", 404},
      {"/api/pc/version/OPEN?device=x", 404},
      {"/panel/v1x/ip", 404},
      {"/panel/v1", 404},
  };
  for (const auto& g : gets) {
    auto res = client.Get(g.target);
    ASSERT_TRUE(res) << g.target;
    EXPECT_EQ(res->status, g.status) << g.target;
  }
  auto res = client.Post("/panel/v1/api/pc/redeem", RedeemBody("OPEN", "dev-a"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = client.Post("/api/pc/redeem", RedeemBody("OPEN", "dev-a"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(DevpanelTest, ListensOnLoopbackOnly) {
  for (const char* host : {"0.0.0.0", "::", "192.0.2.1", "localhost", "example.com", ""}) {
    Child panel({ToolPath("devpanel"), "--host", host}, dir_);
    EXPECT_EQ(panel.WaitExit(milliseconds(10000)), 2) << host;
    EXPECT_NE(panel.Err().find("loopback"), std::string::npos) << host << ": " << panel.Err();
    EXPECT_EQ(panel.Out(), "") << host;
  }
  const int fixed = FreePort();
  Child panel({ToolPath("devpanel"), "--host", "127.0.0.2", "--port", std::to_string(fixed)}, dir_);
  ASSERT_TRUE(panel.WaitForOut("\n")) << panel.Err();
  EXPECT_EQ(panel.Out(), "listening 127.0.0.2:" + std::to_string(fixed) + "\n");
  httplib::Client client("127.0.0.2", fixed);
  auto res = client.Get("/ip");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "127.0.0.1\n");
}

TEST_F(DevpanelTest, RefusesBadOptionsAndCodesFiles) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"--port", "x"}, 2, "--port"},
      {{"--port", "70000"}, 2, "--port"},
      {{"--port", std::to_string(port_)}, 1, "cannot listen"},  // taken by the fixture's panel
      {{"--bogus", "1"}, 2, "unknown option"},
      {{"--codes"}, 2, "missing value"},
      {{"--prefix", "panel"}, 2, "--prefix"},
      {{"--codes", dir_ / "absent.json"}, 1, "cannot read"},
      {{"--codes", dir_ / "typo.json"}, 1, "unknown member \"exitname\""},
      {{"--codes", dir_ / "flat.json"}, 1, "no \"codes\" object"},
  };
  kt::WriteAll(dir_ / "typo.json", R"({"codes": {"X": {"exitname": "a"}}})");
  kt::WriteAll(dir_ / "flat.json", R"({"X": {"version": 1}})");
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ToolPath("devpanel")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child panel(argv, dir_);
    EXPECT_EQ(panel.WaitExit(milliseconds(10000)), c.code) << ::testing::PrintToString(c.args);
    EXPECT_NE(panel.Err().find(c.says), std::string::npos) << panel.Err();
  }
}

// The demo's code drives a stand-in engine through the panel, as the client
// will: the engine runs what the panel serves, with the control interface the
// client adds.
TEST(DemoCodesTest, DemoCodeRedeemsAndItsConfigurationRunsTheEngine) {
  kt::TempDir dir;
  Child panel({ToolPath("devpanel"), "--codes", std::string(KESTRELON_TOOLS_SOURCE_DIR) + "/devpanel/demo-codes.json"},
              dir);
  ASSERT_TRUE(panel.WaitForOut("\n")) << panel.Err();
  const int panel_port = std::stoi(panel.Out().substr(panel.Out().rfind(':') + 1));
  auto res = ClientFor(panel_port).Post("/api/pc/redeem", RedeemBody("DEMO-0001", "0123456789abcdef0123456789abcdef"),
                                        "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json::parse(res->body);
  EXPECT_EQ(answer["exit_name"], "东京 01");
  EXPECT_EQ(answer["version"], 1);
  EXPECT_EQ(answer["poll_interval"], 20);

  json config = json::parse(answer["config"].get<std::string>());
  ASSERT_EQ(config["inbounds"][0]["type"], "tun");
  EXPECT_FALSE(config["inbounds"][0].contains("stack"));
  EXPECT_EQ(config["outbounds"][0]["type"], "direct");
  EXPECT_TRUE(config.contains("route"));
  EXPECT_FALSE(config.contains("experimental"));
  EXPECT_EQ(config["fake_engine"], (json{{"up_bps", 300000}, {"down_bps", 2500000}, {"connections", 40}}));

  const int engine_port = FreePort();
  config["experimental"]["clash_api"] = {{"external_controller", "127.0.0.1:" + std::to_string(engine_port)}};
  kt::WriteAll(dir / "config.json", config.dump(2));
  Child engine({ToolPath("fake-engine"), "run", "-c", dir / "config.json"}, dir);
  ASSERT_TRUE(engine.WaitForErr("control interface at")) << engine.Err();
  res = ClientFor(engine_port).Get("/connections");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["connections"].size(), 40u);

  for (const char* code : {"DEMO-0002", "DEMO-0003"}) {
    res = ClientFor(panel_port).Post("/api/pc/redeem", RedeemBody(code, "0123456789abcdef0123456789abcdef"),
                                     "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << code;
  }
}

}  // namespace
