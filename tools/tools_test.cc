// The test equipment itself under test: fake-engine and devpanel run as real
// child processes and are spoken to over real loopback HTTP.
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

extern char** environ;

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace kt = kestrelon::testing;

std::string ToolPath(const std::string& name) { return kt::BuildDir() + "/tools/" + name; }

// A tool started as a child process, its two output streams in files. The
// destructor kills what is still running, so a failed test leaves nothing.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const kt::TempDir& dir,
        const std::vector<std::string>& extra_env = {}) {
    static int serial = 0;
    const std::string base = dir / ("child" + std::to_string(++serial));
    out_path_ = base + ".out";
    err_path_ = base + ".err";

    // Everything the child needs is prepared before fork: only
    // async-signal-safe calls may follow it.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings = extra_env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "FAKE_ENGINE_", 12) != 0) env_strings.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(null);
  }

  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const { return kt::ReadAll(out_path_); }
  std::string Err() const { return kt::ReadAll(err_path_); }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit code, or 128 + the signal that ended it; nothing while it runs
  // past `limit`.
  std::optional<int> WaitExit(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (Clock::now() >= deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    return status_;
  }

  // Waits until standard error (or output) holds `needle`.
  bool WaitForErr(const std::string& needle, milliseconds limit = milliseconds(10000)) {
    return WaitFor(err_path_, needle, limit);
  }
  bool WaitForOut(const std::string& needle, milliseconds limit = milliseconds(10000)) {
    return WaitFor(out_path_, needle, limit);
  }

 private:
  bool WaitFor(const std::string& path, const std::string& needle, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (kt::ReadAll(path).find(needle) != std::string::npos) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

// A port nobody listens on right now.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

httplib::Client ClientFor(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_url_encode(false);  // targets are sent exactly as the tests write them
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  return c;
}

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
