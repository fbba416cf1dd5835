// The stand-in engine under test: run as a real child process and spoken to
// over real loopback HTTP.
#include "tool_child.h"

namespace {

using namespace tools_test;

// ---------------------------------------------------------------- fake-engine

json EngineConfig(int port, const json& knobs, const std::string& secret = "") {
  json api = {{"external_controller", "127.0.0.1:" + std::to_string(port)}};
  if (!secret.empty()) api["secret"] = secret;
  return {
      {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}}})},
      {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"experimental", {{"clash_api", api}}},
      {"fake_engine", knobs},
  };
}

class FakeEngineTest : public ::testing::Test {
 protected:
  std::string WriteConfig(const json& config) { return WriteText(config.dump(2)); }
  std::string WriteText(const std::string& text) {
    const std::string path = dir_ / ("config" + std::to_string(++configs_) + ".json");
    kt::WriteAll(path, text);
    return path;
  }
  std::unique_ptr<Child> Run(const std::string& config_path, const std::vector<std::string>& env = {}) {
    return std::make_unique<Child>(std::vector<std::string>{ToolPath("fake-engine"), "run", "-c", config_path},
                                   dir_, env);
  }

  kt::TempDir dir_;
  int configs_ = 0;
};

TEST_F(FakeEngineTest, RefusesAnyOtherCommandLine) {
  const std::string cfg = WriteConfig(EngineConfig(FreePort(), json::object()));
  const std::vector<std::vector<std::string>> cases = {
      {}, {"run"}, {"run", "-c"}, {"check", "-c", cfg}, {"run", "-C", cfg}, {"run", "-c", cfg, "extra"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {ToolPath("fake-engine")};
    argv.insert(argv.end(), args.begin(), args.end());
    Child engine(argv, dir_);
    EXPECT_EQ(engine.WaitExit(milliseconds(10000)), 2) << ::testing::PrintToString(args);
    EXPECT_NE(engine.Err().find("usage: fake-engine run -c"), std::string::npos);
  }
}

TEST_F(FakeEngineTest, UnreadableConfigurationEndsWithCodeOne) {
  const std::vector<std::string> paths = {
      dir_ / "missing.json", WriteText("not json"), WriteText("[1, 2]"),
      WriteText("{\"a\": 1} {\"b\": 2}"), WriteText(""),
  };
  for (const auto& path : paths) {
    auto engine = Run(path);
    EXPECT_EQ(engine->WaitExit(milliseconds(10000)), 1) << path;
    // The start line comes first, so the log of a failed launch says what ran.
    EXPECT_EQ(engine->Out(), "fake-engine: started with " + path + "\n");
    EXPECT_NE(engine->Err().find("FATAL"), std::string::npos) << engine->Err();
  }
}

TEST_F(FakeEngineTest, ServesTotalsThatGrowAtTheConfiguredRates) {
  const int port = FreePort();
  const int64_t up = 1000000, down = 2000000, up_start = 5000;
  const std::string cfg = WriteConfig(
      // A rate may be written as 2e6.
      EngineConfig(port, {{"up_bps", up}, {"down_bps", 2e6}, {"up_start", up_start}, {"connections", 50}}));
  auto engine = Run(cfg);
  ASSERT_TRUE(engine->WaitForErr("control interface at 127.0.0.1:" + std::to_string(port))) << engine->Err();
  EXPECT_EQ(engine->Out(), "fake-engine: started with " + cfg + "\n");
  EXPECT_NE(engine->Err().find("running as pid " + std::to_string(engine->pid())), std::string::npos);

  auto client = ClientFor(port);
  auto sample = [&](Clock::time_point& sent, Clock::time_point& received) {
    sent = Clock::now();
    auto res = client.Get("/connections");
    received = Clock::now();
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    return json::parse(res->body);
  };
  Clock::time_point s1, r1, s2, r2;
  const json a = sample(s1, r1);
  std::this_thread::sleep_for(milliseconds(300));
  const json b = sample(s2, r2);

  // The engine read its clock somewhere inside each exchange, so the growth
  // lies between the rate times the shortest and the longest possible span.
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double shortest = seconds(s2 - r1), longest = seconds(r2 - s1);
  const int64_t up_growth = b["uploadTotal"].get<int64_t>() - a["uploadTotal"].get<int64_t>();
  const int64_t down_growth = b["downloadTotal"].get<int64_t>() - a["downloadTotal"].get<int64_t>();
  EXPECT_GE(up_growth, static_cast<int64_t>(up * shortest) - 1);
  EXPECT_LE(up_growth, static_cast<int64_t>(up * longest) + 1);
  EXPECT_GE(down_growth, static_cast<int64_t>(down * shortest) - 1);
  EXPECT_LE(down_growth, static_cast<int64_t>(down * longest) + 1);
  EXPECT_GE(a["uploadTotal"].get<int64_t>(), up_start);

  ASSERT_EQ(b["connections"].size(), 50u);
  std::set<std::string> ids;
  for (const auto& c : b["connections"]) {
    for (const char* key : {"id", "metadata", "upload", "download", "start", "chains", "rule"}) {
      EXPECT_TRUE(c.contains(key)) << key;
    }
    ids.insert(c["id"].get<std::string>());
    EXPECT_TRUE(c["metadata"]["destinationIP"].is_string());
    EXPECT_LE(c["download"].get<int64_t>(), b["downloadTotal"].get<int64_t>());
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_TRUE(b["memory"].is_number_integer());
}

// The traffic stream as the real engine writes it: a line a second from the
// request on, each the growth of the connections answer's totals; or a 404,
// or cut after a line, on cue.
TEST_F(FakeEngineTest, ServesTheTrafficStream) {
  const int port = FreePort();
  const struct {
    const char* name;
    json knobs;
    int status;
    std::vector<std::string> lines;
    bool ends;  // by itself after these lines; otherwise the test stops reading
  } cases[] = {
      {"served", {{"up_bps", 1000000}, {"down_bps", 2e6}}, 200,
       {R"({"up":1000000,"down":2000000})", R"({"up":1000000,"down":2000000})"}, false},
      {"404", {{"traffic_stream", "404"}}, 404, {"404 page not found"}, true},
      {"cut after a line", {{"up_bps", 10}, {"stream_break_after", 1}}, 200, {R"({"up":10,"down":0})"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = Run(WriteConfig(EngineConfig(port, c.knobs)));
    ASSERT_TRUE(engine->WaitForErr("control interface at")) << engine->Err();
    auto client = ClientFor(port);
    std::string body;
    const auto sent = Clock::now();
    auto res = client.Get("/traffic", [&](const char* data, size_t n) {
      body.append(data, n);
      return c.ends || std::count(body.begin(), body.end(), '\n') < static_cast<long>(c.lines.size());
    });
    const auto took = Clock::now() - sent;
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = body.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(body.substr(at, end - at));
    }
    EXPECT_EQ(lines, c.lines);
    if (c.status == 200) {
      EXPECT_GE(took, milliseconds(1000) * static_cast<int>(c.lines.size()) - milliseconds(50));
      if (c.ends) {
        EXPECT_FALSE(res) << "a cut stream ends without its last chunk";
      }
    } else {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
    }
  }
}

TEST_F(FakeEngineTest, ListsEnoughConnectionsForAMegabyteAnswer) {
  const int port = FreePort();
  auto engine = Run(WriteConfig(EngineConfig(port, {{"connections", 5000}, {"down_bps", 10}})));
  ASSERT_TRUE(engine->WaitForErr("control interface at")) << engine->Err();
  auto res = ClientFor(port).Get("/connections");
  ASSERT_TRUE(res);
  EXPECT_GT(res->body.size(), 1u << 20);
  const json body = json::parse(res->body);
  EXPECT_EQ(body["connections"].size(), 5000u);
  EXPECT_TRUE(body["downloadTotal"].is_number_integer());
}

TEST_F(FakeEngineTest, SecretIsRequiredAsBearerToken) {
  const int port = FreePort();
  auto engine = Run(WriteConfig(EngineConfig(port, json::object(), "s3cret")));
  ASSERT_TRUE(engine->WaitForErr("control interface at")) << engine->Err();
  const struct {
    const char* authorization;  // nullptr: no header at all
    int status;
  } cases[] = {
      {nullptr, 401}, {"Bearer wrong", 401}, {"s3cret", 401}, {"Basic s3cret", 401},
      {"Bearer s3cret2", 401}, {"Bearer s3cret", 200},
  };
  auto client = ClientFor(port);
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (c.authorization) headers.emplace("Authorization", c.authorization);
    auto res = client.Get("/connections", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << (c.authorization ? c.authorization : "(none)");
    if (c.status == 200) {
      EXPECT_TRUE(json::parse(res->body).contains("uploadTotal"));
    }
  }
}

TEST_F(FakeEngineTest, EndsByItselfWithTheConfiguredCode) {
  const struct {
    json knobs;
    std::vector<std::string> env;
    int code;
  } cases[] = {
      {{{"exit_after_seconds", 0.3}, {"exit_code", 3}}, {}, 3},
      {{{"exit_after_seconds", 0.3}}, {}, 1},
      // The environment wins over the configuration.
      {{{"exit_code", 7}}, {"FAKE_ENGINE_EXIT_AFTER_SECONDS=0.2", "FAKE_ENGINE_EXIT_CODE=0"}, 0},
  };
  for (const auto& c : cases) {
    auto engine = Run(WriteConfig(EngineConfig(FreePort(), c.knobs)), c.env);
    EXPECT_EQ(engine->WaitExit(milliseconds(10000)), c.code) << c.knobs.dump();
    EXPECT_NE(engine->Err().find("exiting with code"), std::string::npos) << engine->Err();
  }
}

TEST_F(FakeEngineTest, SigtermEndsItWithCodeZero) {
  const int port = FreePort();
  auto engine = Run(WriteConfig(EngineConfig(port, {{"exit_after_seconds", 60}})));
  ASSERT_TRUE(engine->WaitForErr("control interface at")) << engine->Err();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->WaitExit(milliseconds(5000)), 0);
}

TEST_F(FakeEngineTest, IgnoresSigtermWhenAsked) {
  for (const bool through_env : {false, true}) {
    const int port = FreePort();
    const json knobs = through_env ? json::object() : json{{"ignore_sigterm", true}};
    std::vector<std::string> env;
    if (through_env) env.push_back("FAKE_ENGINE_IGNORE_SIGTERM=1");
    auto engine = Run(WriteConfig(EngineConfig(port, knobs)), env);
    ASSERT_TRUE(engine->WaitForErr("control interface at")) << engine->Err();
    engine->Signal(SIGTERM);
    ASSERT_TRUE(engine->WaitForErr("ignoring SIGTERM")) << engine->Err();
    EXPECT_EQ(engine->WaitExit(milliseconds(0)), std::nullopt);
    auto res = ClientFor(port).Get("/connections");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    engine->Signal(SIGKILL);
    EXPECT_EQ(engine->WaitExit(milliseconds(5000)), 128 + SIGKILL);
  }
}

TEST_F(FakeEngineTest, FailsAtStartWithoutServing) {
  const std::string tun = "FATAL[0000] start service: configure tun interface: open tun: TUNSETIFF: operation not permitted";
  const struct {
    json knobs;
    std::vector<std::string> env;
    int code;
    std::string line;
  } cases[] = {
      {{{"fail_at_start", true}}, {}, 1, "FATAL"},
      {{{"fail_at_start", false}}, {"FAKE_ENGINE_FAIL_AT_START=true", "FAKE_ENGINE_EXIT_CODE=4"}, 4, "FATAL"},
      {{{"fail_at_start", true}, {"fail_message", tun}}, {}, 1, tun + "\n"},
      {{{"fail_at_start", true}}, {"FAKE_ENGINE_FAIL_MESSAGE=" + tun}, 1, tun + "\n"},
  };
  for (const auto& c : cases) {
    const int port = FreePort();
    auto engine = Run(WriteConfig(EngineConfig(port, c.knobs)), c.env);
    EXPECT_EQ(engine->WaitExit(milliseconds(5000)), c.code) << c.knobs.dump();
    EXPECT_NE(engine->Err().find(c.line), std::string::npos) << engine->Err();
    EXPECT_EQ(engine->Err().find("control interface at"), std::string::npos) << engine->Err();
    EXPECT_NE(engine->Out().find("fake-engine: started with"), std::string::npos);
  }
}

TEST_F(FakeEngineTest, ServesNothingWithoutAControllerOrWhenSwitchedOff) {
  const int port = FreePort();
  json without = EngineConfig(port, json::object());
  without.erase("experimental");
  const struct {
    json config;
    const char* note;
  } cases[] = {
      {without, "no control interface configured"},
      {EngineConfig(port, {{"no_controller", true}}), "control interface switched off"},
  };
  for (const auto& c : cases) {
    auto engine = Run(WriteConfig(c.config));
    ASSERT_TRUE(engine->WaitForErr(c.note)) << engine->Err();
    EXPECT_FALSE(ClientFor(port).Get("/connections"));
    EXPECT_EQ(engine->WaitExit(milliseconds(0)), std::nullopt) << "it runs on without a controller";
  }
}

TEST_F(FakeEngineTest, ReplacementTakesOverTheAddressOnceTheOldEngineIsGone) {
  const int port = FreePort();
  auto old_engine = Run(WriteConfig(EngineConfig(port, json::object())));
  ASSERT_TRUE(old_engine->WaitForErr("control interface at")) << old_engine->Err();
  // An answered request leaves the old engine's side of the connection in
  // TIME_WAIT once it ends: the new one must bind regardless.
  ASSERT_TRUE(ClientFor(port).Get("/connections"));

  const int64_t marker = 777000000000;
  auto new_engine = Run(WriteConfig(EngineConfig(port, {{"up_start", marker}})));
  ASSERT_TRUE(new_engine->WaitForErr("cannot listen on 127.0.0.1:" + std::to_string(port)))
      << new_engine->Err();
  auto res = ClientFor(port).Get("/connections");
  ASSERT_TRUE(res);
  EXPECT_LT(json::parse(res->body)["uploadTotal"].get<int64_t>(), marker) << "the two shared the port";

  old_engine->Signal(SIGTERM);
  ASSERT_EQ(old_engine->WaitExit(milliseconds(5000)), 0);
  ASSERT_TRUE(new_engine->WaitForErr("control interface at", milliseconds(5000))) << new_engine->Err();
  res = ClientFor(port).Get("/connections");
  ASSERT_TRUE(res);
  EXPECT_GE(json::parse(res->body)["uploadTotal"].get<int64_t>(), marker);
}

}  // namespace
