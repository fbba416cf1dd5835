// Hostile input and a hostile neighbour, end to end through
// kestrelon-headless: requests to end and a reader that goes away, lines
// built to crash the reader, floods of calls under a thread limit, stored
// files that are not what they seem, and a configuration folder given as a
// relative path. Each case once killed the client, hung it, or left the
// engine running.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e.h"

namespace kestrelon::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kConnected[] = "已连接";

long Threads(pid_t pid) {
  std::string text = ReadAll("/proc/" + std::to_string(pid) + "/status");
  auto at = text.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 9);
}

// A devpanel with one code, the stand-in engine in a program folder, and a
// client started by Start() with the environment given.
struct Rig {
  TempDir dir;
  std::unique_ptr<DevPanel> panel;
  std::unique_ptr<Headless> client;

  Rig() {
    WriteAll(dir / "codes.json", Json{{"codes", {{"H-1", Code({}, 1, 30)}}}}.dump());
    panel = std::make_unique<DevPanel>(dir / "codes.json");
    InstallEngine(dir / "bin");
  }
  void Start() {
    client = std::make_unique<Headless>(
        dir / "bin", dir / "config",
        std::vector<std::string>{"--default-panel-url", panel->url(), "--echo-url", panel->url() + "/ip"});
    ASSERT_TRUE(client->Until([](const Json& e) { return e.value("event", "") == "status"; }, 10s))
        << "no first status event";
  }
  pid_t pid() { return client->child().pid(); }
  std::string data(const std::string& name) { return dir / ("config/KestrelonClient/" + name); }
  std::vector<pid_t> engines() { return ChildrenNamed(pid(), "sing-box"); }
  Json Call(const std::string& op, Json args = Json::array()) {
    auto reply = client->Reply(client->Call(op, std::move(args)), 10s);
    EXPECT_TRUE(reply) << op << " got no reply";
    return reply ? *reply : Json();
  }
  // Connects and gives the engine's process id.
  pid_t Connect() {
    client->Call("Redeem", Json::array({"H-1"}));
    EXPECT_TRUE(client->StatusWithMessage(kConnected)) << "not connected";
    auto live = engines();
    EXPECT_EQ(live.size(), 1u);
    return live.empty() ? -1 : live[0];
  }
};

// ---- Requests to end, and a reader that goes away ----

TEST(Hardening, SignalsAndALostReaderEndTheClientThroughItsShutDown) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> end;
  } cases[] = {
      {"SIGTERM", [](Rig& r) { ::kill(r.pid(), SIGTERM); }},
      {"SIGINT", [](Rig& r) { ::kill(r.pid(), SIGINT); }},
      {"SIGHUP", [](Rig& r) { ::kill(r.pid(), SIGHUP); }},
      // The meter writes a traffic event every second; the first one that
      // finds no reader ends the client as the end of input would.
      {"reader gone", [](Rig& r) { r.client->child().CloseOutput(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.Start();
    const pid_t engine = r.Connect();
    ASSERT_GT(engine, 0);
    c.end(r);
    EXPECT_EQ(r.client->child().WaitExit(15s), 0) << "the client must end by its shut-down path, with code 0";
    EXPECT_FALSE(Alive(engine)) << "the engine outlived the client";
  }
}

// ---- Lines built to crash the reader ----

TEST(Hardening, DeepOrNulCarryingLinesAreMalformedAndTheClientCarriesOn) {
  using namespace std::string_literals;
  std::string deep;
  for (int i = 0; i < 60000; ++i) deep += "[";
  for (int i = 0; i < 60000; ++i) deep += "]";
  const std::vector<std::pair<const char*, std::string>> lines = {
      {"deep args", R"({"id":1,"call":"Status","args":)" + deep + "}"},
      {"deep id", R"({"id":)" + deep + R"(,"call":"Status"})"},
      {"NUL then junk", "{\"id\":15,\"call\":\"Status\"}\0garbage"s},
  };
  Rig r;
  r.Start();
  for (const auto& [name, line] : lines) {
    SCOPED_TRACE(name);
    r.client->child().WriteLine(line);
    auto err = r.client->Until([](const Json& j) { return j.contains("error"); }, 10s);
    ASSERT_TRUE(err) << "no answer: the client died";
    EXPECT_EQ(err->dump(), R"({"id":null,"error":"malformed line"})");
  }
  EXPECT_EQ(r.Call("Status")["result"]["connected"], false);
  r.client->child().CloseInput();
  EXPECT_EQ(r.client->child().WaitExit(10s), 0);
}

// ---- Floods of calls ----

std::string ManyCalls(int n) {
  std::string all;
  for (int i = 1; i <= n; ++i) all += R"({"id":)" + std::to_string(i) + R"(,"call":"Status"})" + "\n";
  all.pop_back();
  return all;
}

int CountReplies(Headless& h, int n, const std::function<void()>& meanwhile = {}) {
  std::set<int> ids;
  while (static_cast<int>(ids.size()) < n) {
    auto j = h.Until([](const Json& line) { return line.contains("id"); }, 20s);
    if (!j) break;
    if ((*j)["id"].is_number_integer() && j->contains("result")) ids.insert((*j)["id"].get<int>());
    if (meanwhile) meanwhile();
  }
  return static_cast<int>(ids.size());
}

TEST(Hardening, ThousandsOfCallsAtOnceRunOnAFewThreads) {
  Rig r;
  r.Start();
  const long before = Threads(r.pid());
  long most = before;
  r.client->child().WriteLine(ManyCalls(3000));
  EXPECT_EQ(CountReplies(*r.client, 3000, [&] { most = std::max(most, Threads(r.pid())); }), 3000);
  EXPECT_LE(most, before + 16) << "one thread per call";
  r.client->child().CloseInput();
  EXPECT_EQ(r.client->child().WaitExit(10s), 0);
}

// The other user is a user id of its own that no process has, so the
// thread limit counts this client's threads alone. The client gets a /proc of
// its own: a host whose /proc other users cannot enter would otherwise leave a
// sanitizer build without its stack bounds, and it then reports errors that
// are not there.
TEST(Hardening, UnderAThreadLimitCallsWaitInsteadOfAborting) {
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root (CI runs as root): it runs the client as another user "
                                "under a thread limit, which does not bind root";
  TempDir dir;
  const uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 4000);
  const std::string home = dir / "home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
  const std::string id = std::to_string(uid);
  Child client({"/usr/bin/unshare", "--mount-proc", "/usr/bin/prlimit", "--nproc=12:12", "/usr/bin/setpriv",
                "--reuid=" + id, "--regid=" + id, "--clear-groups", BuildDir() + "/src/kestrelon-headless",
                "--exe-dir", dir / "bin", "--default-panel-url", "http://127.0.0.1:9"},
               {"XDG_CONFIG_HOME=" + home, "HOME=" + home});
  auto first = client.ReadLine(10s);
  ASSERT_TRUE(first) << "the client did not start";
  client.WriteLine(ManyCalls(2000));
  std::set<int> ids;
  for (;;) {
    auto line = client.ReadLine(20s);
    if (!line) break;
    Json j = Json::parse(*line, nullptr, false);
    if (j.contains("id") && j["id"].is_number_integer() && j.contains("result")) ids.insert(j["id"].get<int>());
    if (ids.size() == 2000u) break;
  }
  EXPECT_EQ(ids.size(), 2000u) << "calls were lost or the client aborted";
  client.CloseInput();
  EXPECT_EQ(client.WaitExit(10s), 0) << "the client must end cleanly, not abort";
}

// ---- Files that are not what they seem ----

TEST(Hardening, TheEngineLogIsPrivateAndALinkThereIsNotFollowed) {
  Rig r;
  const std::string victim = r.dir / "victim.txt";
  WriteAll(victim, "precious");
  std::filesystem::create_directories(r.dir / "config/KestrelonClient");
  std::filesystem::create_symlink(victim, r.data("singbox.log"));
  r.Start();
  const pid_t engine = r.Connect();
  ASSERT_GT(engine, 0);
  EXPECT_EQ(ReadAll(victim), "precious") << "the log followed the link";
  struct stat st;
  ASSERT_EQ(::lstat(r.data("singbox.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r.client->child().CloseInput();
  EXPECT_EQ(r.client->child().WaitExit(10s), 0);

  // A data folder the client makes is for this user alone.
  Rig fresh;
  fresh.Start();
  fresh.Connect();
  for (const std::string& d : {fresh.dir / "config", fresh.dir / "config/KestrelonClient"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  ASSERT_EQ(::stat(fresh.data("singbox.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fresh.client->child().CloseInput();
  EXPECT_EQ(fresh.client->child().WaitExit(10s), 0);
}

TEST(Hardening, StrangeSettingsFilesNeitherHangNorMislead) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"150 MB", [](const std::string& p) {
         WriteAll(p, R"({"minimizeOnClose":true,"panelUrl":")" + std::string(150u << 20, 'a') + R"("})");
       }},
      {"folder", [](const std::string& p) { std::filesystem::create_directories(p); }},
      {"NUL and markup in panelUrl",
       [](const std::string& p) { WriteAll(p, R"({"panelUrl":"https://p.example\u0000<b>x</b>"})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    std::filesystem::create_directories(r.dir / "config/KestrelonClient");
    c.make(r.data("settings.json"));
    const auto started = std::chrono::steady_clock::now();
    r.Start();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "slow to start";
    EXPECT_EQ(r.Call("GetSettings")["result"].dump(), R"({"autoStart":false,"minimizeOnClose":false,"panelUrl":"","autoRecover":true,"autoConnect":false,"notify":true})");
    EXPECT_EQ(r.Call("GetPanelURL")["result"], r.panel->url());
    r.client->child().CloseInput();
    EXPECT_EQ(r.client->child().WaitExit(10s), 0);
  }
  // Where settings.json cannot be written, a new panel address is not
  // reported as saved.
  Rig r;
  std::filesystem::create_directories(r.data("settings.json"));
  r.Start();
  std::string reply = r.Call("SetPanelURL", Json::array({"https://p.example"}))["result"];
  EXPECT_EQ(reply.rfind("保存失败：", 0), 0u) << reply;
  EXPECT_EQ(r.Call("GetPanelURL")["result"], r.panel->url());
  r.client->child().CloseInput();
  EXPECT_EQ(r.client->child().WaitExit(10s), 0);
}

TEST(Hardening, ARelativeConfigurationFolderIsIgnored) {
  TempDir dir;
  const std::string home = dir / "home";
  std::filesystem::create_directories(home);
  // Relative to the working folder, which the test shares with the client.
  const std::string relative = "relative-config-" + std::to_string(::getpid());
  Child client({BuildDir() + "/src/kestrelon-headless", "--exe-dir", dir / "bin"},
               {"XDG_CONFIG_HOME=" + relative, "HOME=" + home});
  ASSERT_TRUE(client.ReadLine(10s));
  client.WriteLine(R"({"id":1,"call":"SetMinimizeOnClose","args":[true]})");
  std::optional<std::string> line;
  while ((line = client.ReadLine(10s)) && line->find(R"("id":1)") == std::string::npos) {
  }
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::filesystem::exists(home + "/.config/KestrelonClient/settings.json"));
  EXPECT_FALSE(std::filesystem::exists(relative));
  std::error_code ec;
  std::filesystem::remove_all(relative, ec);
  client.CloseInput();
  EXPECT_EQ(client.WaitExit(10s), 0);
}

}  // namespace
}  // namespace kestrelon::e2e
