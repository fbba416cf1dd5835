// Faults from outside, end to end through kestrelon-headless: a panel that
// stalls, resets, floods or loops; an engine that dies or never opens its
// control interface; a data folder that refuses writes; the client itself
// killed. Each case checks what the user is shown, that the files on disk are
// whole, and that no engine, thread or memory is left behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e.h"

namespace kestrelon::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kUnreachable[] = "无法连接服务器，请检查网络与面板地址";
constexpr char kEmptyConfig[] = "服务器返回配置为空";
constexpr char kWriteFailed[] = "写入配置失败：";
constexpr char kInterrupted[] = "连接已中断（隧道进程退出）";
constexpr char kReady[] = "已就绪，点击连接";

// ---- What the tests look at in /proc ----

long StatusField(pid_t pid, const std::string& name) {
  std::string text = ReadAll("/proc/" + std::to_string(pid) + "/status");
  auto at = text.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::atol(text.c_str() + at + name.size() + 2);
}
long PeakRssMiB(pid_t pid) { return StatusField(pid, "VmHWM") / 1024; }
long Threads(pid_t pid) { return StatusField(pid, "Threads"); }

// Children of `parent` that have ended but were never waited for.
int Zombies(pid_t parent) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = ReadAll(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 4) continue;
    if (stat[close + 2] == 'Z' && std::atoi(stat.c_str() + close + 4) == parent) ++n;
  }
  return n;
}

// Names in a folder, temporary files of interrupted writes included.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---- A loopback server that misbehaves on purpose ----

// Serves one connection at a time with `serve`, which may take as long as it
// likes; `stop` turns true when the server is being torn down.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stop)>;

  explicit RawServer(Handler serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      serve_(c, stop_);
      ::close(c);
    }
  }

  Handler serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Reads one request, head and body, so that closing afterwards sends a FIN
// rather than a reset over unread bytes.
void ReadRequest(int fd, const std::atomic<bool>& stop) {
  std::string in;
  std::size_t want = std::string::npos;
  while (!stop && (want == std::string::npos || in.size() < want)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
    auto head = in.find("\r\n\r\n");
    if (want == std::string::npos && head != std::string::npos) {
      std::string lower = in.substr(0, head);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto cl = lower.find("content-length:");
      want = head + 4 + (cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 15, nullptr, 10));
    }
  }
}

// Sends all of `data` unless the peer goes away; false then.
bool SendAll(int fd, std::string_view data, const std::atomic<bool>& stop) {
  while (!data.empty() && !stop) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return data.empty();
}

void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Answers 200 with `head` and then `total` bytes of `fill`, counting what the
// client took before it hung up.
RawServer::Handler Flood(std::string head, std::size_t total, char fill, std::atomic<std::size_t>& sent) {
  return [head, total, fill, &sent](int fd, const std::atomic<bool>& stop) {
    ReadRequest(fd, stop);
    std::string start = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(head.size() + total) + "\r\nConnection: close\r\n\r\n" + head;
    if (!SendAll(fd, start, stop)) return;
    const std::string chunk(1 << 20, fill);
    for (std::size_t left = total; left > 0 && !stop;) {
      std::size_t n = std::min(left, chunk.size());
      if (!SendAll(fd, std::string_view(chunk).substr(0, n), stop)) return;
      sent += n;
      left -= n;
    }
  };
}

constexpr std::size_t kFlood = std::size_t{300} << 20;

// ---- The rig: devpanel, program folder with the stand-in engine, client ----

struct Rig {
  TempDir dir;
  std::unique_ptr<DevPanel> panel;
  std::unique_ptr<Headless> client;
  Json first;  // the client's first status event

  explicit Rig(const std::string& panelURL = "", const std::string& echoURL = "", Json code = Code()) {
    WriteAll(dir / "codes.json", Json{{"codes", {{"E2E-1", code}}}}.dump());
    panel = std::make_unique<DevPanel>(dir / "codes.json");
    InstallEngine(dir / "bin");
    panelURL_ = panelURL.empty() ? panel->url() : panelURL;
    echoURL_ = echoURL.empty() ? panel->url() + "/ip" : echoURL;
  }
  void Start() {
    client = std::make_unique<Headless>(
        dir / "bin", dir / "config", std::vector<std::string>{"--default-panel-url", panelURL_, "--echo-url", echoURL_});
    auto j = client->Until([](const Json& e) { return e.value("event", "") == "status"; });
    ASSERT_TRUE(j) << "no first status event";
    first = *j;
  }
  pid_t pid() { return client->child().pid(); }
  std::string dataDir() { return dir / "config/KestrelonClient"; }
  std::string data(const std::string& name) { return dataDir() + "/" + name; }
  std::vector<pid_t> engines() { return ChildrenNamed(pid(), "sing-box"); }
  Json Call(const std::string& op, Json args = Json::array()) {
    auto reply = client->Reply(client->Call(op, std::move(args)));
    EXPECT_TRUE(reply) << op << " got no reply";
    return reply ? (*reply)["result"] : Json();
  }
  // Redeems the code; the status once the connect task has ended, connected
  // or failed.
  std::optional<Json> Redeem(const std::string& code, std::chrono::milliseconds limit = 30s) {
    client->Call("Redeem", Json::array({code}));
    if (!client->StatusWithMessage("正在连接…")) return std::nullopt;
    return client->Until(
        [](const Json& j) { return j.value("event", "") == "status" && j["data"]["connecting"] == false; }, limit);
  }
  void Admin(const std::string& path, const Json& body) { panel->Admin(path, body); }
  // Ends the client by end of input, as a closed window would, and checks
  // that it leaves no engine behind. `seen` are engines met during the test.
  void Finish(const std::vector<pid_t>& seen = {}) {
    auto live = engines();
    client->child().CloseInput();
    EXPECT_EQ(client->child().WaitExit(10s), 0) << "the client must end cleanly";
    for (pid_t e : live) EXPECT_FALSE(Alive(e)) << "engine " << e << " outlived the client";
    for (pid_t e : seen) EXPECT_FALSE(Alive(e)) << "engine " << e << " outlived the client";
  }

 private:
  std::string panelURL_, echoURL_;
};

// ---- The panel misbehaves ----

TEST(Faults, PanelFailuresEndIdleWithTheirText) {
  std::atomic<std::size_t> flooded{0};
  struct Case {
    const char* name;
    RawServer::Handler serve;
    std::string message;
    std::chrono::milliseconds atLeast, atMost;
  } cases[] = {
      // The one slow case: the panel's 15 s limit has to run out.
      {"stall: no answer at all",
       [](int fd, const std::atomic<bool>& stop) {
         ReadRequest(fd, stop);
         while (!stop) {
           pollfd p{fd, POLLIN, 0};
           char c;
           if (::poll(&p, 1, 50) > 0 && ::recv(fd, &c, 1, 0) <= 0) return;  // the client gave up
         }
       },
       kUnreachable, 14500ms, 20s},
      {"reset on accept", [](int fd, const std::atomic<bool>&) { Reset(fd); }, kUnreachable, 0ms, 5s},
      {"reset in the middle of the answer",
       [](int fd, const std::atomic<bool>& stop) {
         ReadRequest(fd, stop);
         SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n{\"config\":\"{\\\"inbounds\\\":[", stop);
         std::this_thread::sleep_for(300ms);
         Reset(fd);
       },
       kEmptyConfig, 0ms, 5s},
      {"redirect loop",
       [](int fd, const std::atomic<bool>& stop) {
         ReadRequest(fd, stop);
         SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /api/pc/redeem\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                 stop);
       },
       kUnreachable, 0ms, 5s},
      // Far more than any configuration: the client stops reading at its cap
      // (decoding the cut 64 MiB takes seconds on a busy machine).
      {"300 MB answer", Flood("{\"config\":\"", kFlood, 'A', flooded), kEmptyConfig, 0ms, 25s},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.serve);
    Rig r(server.url());
    r.Start();
    const long idleThreads = Threads(r.pid());

    auto t0 = std::chrono::steady_clock::now();
    auto failed = r.Redeem("E2E-1", 25s);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(failed) << ::testing::PrintToString(r.client->Messages());
    EXPECT_EQ((*failed)["data"]["message"], c.message);
    EXPECT_EQ((*failed)["data"]["connected"], false);
    EXPECT_EQ((*failed)["data"]["since"], 0);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);

    // Nothing reached the disk or the engine, and the connect task is gone.
    EXPECT_TRUE(r.engines().empty());
    EXPECT_EQ(Listing(r.dataDir()), std::set<std::string>{});
    EXPECT_TRUE(WaitFor([&] { return Threads(r.pid()) <= idleThreads; }, 3s))
        << Threads(r.pid()) << " threads, " << idleThreads << " when idle";
    if (std::string(c.name) == "redirect loop") {
      EXPECT_EQ(server.accepted(), 11) << "the first request and ten redirects, then it gives up";
    }
    r.Finish();
  }
  EXPECT_LT(flooded.load(), std::size_t{128} << 20) << "the client hung up long before the end";
}

// What a flooded redeem answer costs in memory: the client keeps at most
// 64 MiB of it and does not decode an answer that was cut short.
TEST(Faults, FloodedRedeemAnswerKeepsMemorySmall) {
  std::atomic<std::size_t> flooded{0};
  RawServer server(Flood("{\"config\":\"", kFlood, 'A', flooded));
  Rig r(server.url());
  r.Start();
  auto failed = r.Redeem("E2E-1");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["data"]["message"], kEmptyConfig);
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer keeps four bytes of shadow for each byte written,
  // so the answer's buffer as it grows shows up five times over; the whole
  // flood held would still be far above this.
  const long limit = 1024;
#elif defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's shadow and its quarantine of freed blocks more
  // than double the peak.
  const long limit = 500;
#else
  const long limit = 200;
#endif
  EXPECT_LT(PeakRssMiB(r.pid()), limit) << "peak memory of the client";
  r.Finish();
}

// The egress probe takes the address from the first bytes of a flood and
// leaves the rest unread.
TEST(Faults, FloodingEchoServiceIsCutShort) {
  std::atomic<std::size_t> flooded{0};
  RawServer echo(Flood("203.0.113.5\n", kFlood, ' ', flooded));
  Rig r("", echo.url());
  r.Start();
  auto settled = r.Redeem("E2E-1");
  ASSERT_TRUE(settled) << ::testing::PrintToString(r.client->Messages());
  EXPECT_EQ((*settled)["data"]["message"], "已连接");
  EXPECT_EQ((*settled)["data"]["exitIP"], "203.0.113.5");
  EXPECT_LT(flooded.load(), std::size_t{64} << 20);
  EXPECT_LT(PeakRssMiB(r.pid()), 100);
  r.Finish();
}

// ---- The engine misbehaves ----

// Answers every request, after `delay`, with a public address.
RawServer::Handler SlowEcho(std::chrono::milliseconds delay) {
  return [delay](int fd, const std::atomic<bool>& stop) {
    ReadRequest(fd, stop);
    std::this_thread::sleep_for(delay);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n203.0.113.5\n", stop);
  };
}

// An engine that dies at once. Without a tunnel the probe still reaches the
// echo service over the machine's own network, so the probe alone cannot
// tell. Whichever comes first, the engine's end or the probe's answer, the
// user is told the connection broke rather than left with "已连接", nothing
// is left running, and the engine's own words stay in its log.
TEST(Faults, EngineCrashingAtStartIsNotShownAsConnected) {
  for (auto delay : {0ms, 800ms}) {
    SCOPED_TRACE("probe answered after " + std::to_string(delay.count()) + " ms");
    RawServer echo(SlowEcho(delay));
    Rig r("", echo.url(), Code({{"fail_at_start", true}}));
    r.Start();
    // What the client does without keeping the connection up by itself.
    r.Call("SetAutoRecover", Json::array({false}));
    ASSERT_TRUE(r.Redeem("E2E-1")) << ::testing::PrintToString(r.client->Messages());
    // Let a late exit report arrive, then look at what the user is left with.
    std::this_thread::sleep_for(1500ms);
    Json now = r.Call("Status");
    EXPECT_EQ(now["connecting"], false);
    EXPECT_EQ(now["connected"], false) << "shown: " << now.dump();
    EXPECT_EQ(now["message"], kInterrupted) << "shown: " << now.dump();
    EXPECT_TRUE(r.engines().empty());
    EXPECT_EQ(Zombies(r.pid()), 0);
    EXPECT_NE(ReadAll(r.data("singbox.log")).find("FATAL"), std::string::npos) << "the engine's own words are kept";
    r.Finish();
  }
}

// Every reload brings up an engine that dies at once. Each time the user is
// told the connection broke; no engine, zombie or thread piles up; a good
// configuration afterwards brings the engine back.
TEST(Faults, EngineCrashingAfterEveryReload) {
  Rig r;
  r.Start();
  // Without recovery: with it, a bad version is rolled back instead.
  r.Call("SetAutoRecover", Json::array({false}));
  r.client->Call("Redeem", Json::array({"E2E-1"}));
  ASSERT_TRUE(r.client->StatusWithMessage("已连接"));
  std::vector<pid_t> seen = r.engines();
  ASSERT_EQ(seen.size(), 1u);
  long threads = -1;

  for (int version = 4; version <= 6; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    r.Admin("/admin/codes/E2E-1", Code({{"fail_at_start", true}}, version));
    ASSERT_TRUE(r.client->StatusWithMessage("配置已更新，正在应用…", 10s))
        << ::testing::PrintToString(r.client->Messages());
    ASSERT_TRUE(r.client->StatusWithMessage(kInterrupted, 10s)) << ::testing::PrintToString(r.client->Messages());
    std::this_thread::sleep_for(500ms);
    Json now = r.Call("Status");
    EXPECT_EQ(now["connected"], false) << now.dump();
    EXPECT_EQ(now["message"], kInterrupted) << now.dump();
    EXPECT_EQ(now["version"], version);
    EXPECT_TRUE(r.engines().empty());
    EXPECT_EQ(Zombies(r.pid()), 0);
    if (threads < 0) {
      threads = Threads(r.pid());
    } else {
      EXPECT_LE(Threads(r.pid()), threads) << "threads pile up across reloads";
    }
  }
  EXPECT_EQ(ReadAll(r.data("state.json")),
            "{\n  \"code\": \"E2E-1\",\n  \"exit_name\": \"东京 01\",\n  \"version\": 6\n}");

  r.Admin("/admin/codes/E2E-1", Code({}, 7));
  ASSERT_TRUE(r.client->StatusWithMessage("已连接", 10s));
  std::this_thread::sleep_for(500ms);
  auto engines = r.engines();
  ASSERT_EQ(engines.size(), 1u) << "a good configuration brings the engine back";
  seen.push_back(engines[0]);
  Json now = r.Call("Status");
  EXPECT_EQ(now["connected"], true);
  EXPECT_GT(now["since"], 0) << "the connection the poller brought back is a new one, probed like a connect";
  r.Finish(seen);
}

// An engine without a control interface: the traffic figures stay at zero,
// every second, and the connection stands.
TEST(Faults, EngineWithoutControlInterface) {
  Rig r("", "", Code({{"no_controller", true}}));
  r.Start();
  r.client->Call("Redeem", Json::array({"E2E-1"}));
  ASSERT_TRUE(r.client->StatusWithMessage("已连接"));
  const std::size_t from = r.client->log().size();
  r.client->Until([](const Json&) { return false; }, 1500ms);
  const long threads = Threads(r.pid());
  r.client->Until([](const Json&) { return false; }, 2500ms);

  int traffic = 0;
  for (std::size_t i = from; i < r.client->log().size(); ++i) {
    const Json& j = r.client->log()[i];
    if (j.value("event", "") == "status") ADD_FAILURE() << "status changed: " << j.dump();
    if (j.value("event", "") != "traffic") continue;
    ++traffic;
    EXPECT_EQ(j["data"].dump(), R"({"upBps":0,"downBps":0,"upTotal":0,"downTotal":0})");
  }
  EXPECT_GE(traffic, 3) << "one traffic event a second";
  EXPECT_LE(Threads(r.pid()), threads);
  EXPECT_EQ(r.Call("Status")["connected"], true);
  EXPECT_EQ(r.engines().size(), 1u);
  r.Finish();
}

// ---- The data folder refuses writes ----

// Mounts a small tmpfs on `path` (root only), unmounted when done.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& path, const std::string& size) : path_(path) {
    std::filesystem::create_directories(path);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  bool ReadOnly() {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

constexpr char kOldSettings[] = "{\n  \"autoStart\": false,\n  \"minimizeOnClose\": false,\n  \"panelUrl\": \"\"\n}";
constexpr char kOldState[] = "{\n  \"code\": \"OLD-1\",\n  \"exit_name\": \"大阪 02\",\n  \"version\": 1\n}";

// A folder the client may read but not write: a read-only mount for root
// (who writes through any mode bits), the mode bits for anyone else.
TEST(Faults, ReadOnlyDataFolder) {
  Rig r;
  std::unique_ptr<TmpfsMount> mount;
  if (::geteuid() == 0) {
    mount = std::make_unique<TmpfsMount>(r.dataDir(), "256k");
    if (!mount->ok()) GTEST_SKIP() << "mounting is not permitted here";
  }
  std::filesystem::create_directories(r.dataDir());
  WriteAll(r.data("settings.json"), kOldSettings);
  WriteAll(r.data("state.json"), kOldState);
  // Gives the folder back to the TempDir's removal, whatever happens.
  struct Writable {
    std::string path;
    ~Writable() {
      std::error_code ec;
      std::filesystem::permissions(path, std::filesystem::perms(0755), ec);
    }
  } writable{r.dataDir()};
  if (mount) {
    ASSERT_TRUE(mount->ReadOnly());
  } else {
    std::filesystem::permissions(r.dataDir(), std::filesystem::perms(0555));
  }
  r.Start();
  EXPECT_EQ(r.first["data"]["message"], kReady);
  EXPECT_EQ(r.first["data"]["code"], "OLD-1");

  // Settings changes stand for this run and are silently not stored; but a
  // panel address, which the page would show as saved, is refused with the
  // reason and not taken.
  EXPECT_EQ(r.Call("SetMinimizeOnClose", Json::array({true}))["minimizeOnClose"], true);
  const std::string reply = r.Call("SetPanelURL", Json::array({"http://127.0.0.1:1/"}));
  EXPECT_EQ(reply.rfind("保存失败：", 0), 0u) << reply;
  EXPECT_NE(r.Call("GetPanelURL"), "http://127.0.0.1:1");

  auto failed = r.Redeem("E2E-1");
  ASSERT_TRUE(failed) << ::testing::PrintToString(r.client->Messages());
  std::string message = (*failed)["data"]["message"];
  EXPECT_EQ(message.rfind(kWriteFailed, 0), 0u) << message;
  EXPECT_NE(message.find(r.data("config.json")), std::string::npos) << message;
  EXPECT_EQ((*failed)["data"]["connected"], false);
  EXPECT_TRUE(r.engines().empty());

  EXPECT_EQ(ReadAll(r.data("settings.json")), kOldSettings);
  EXPECT_EQ(ReadAll(r.data("state.json")), kOldState);
  EXPECT_EQ(Listing(r.dataDir()), (std::set<std::string>{"settings.json", "state.json"}));
  // The close goes ahead: the minimise setting changed in memory only, and
  // a close request with it on is vetoed.
  auto close = r.client->Reply(r.client->Close());
  ASSERT_TRUE(close);
  EXPECT_EQ((*close)["vetoed"], true);
  r.Finish();
}

// Fills the file system that holds `dir` to the last byte; returns the
// filler's path.
std::string FillDisk(const std::string& dir) {
  std::string path = dir + "/filler";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return path;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  while (std::fwrite("x", 1, 1, f) == 1) {
  }
  std::fclose(f);
  return path;
}

// The disk fills up while connected: a reload cannot write the configuration,
// shows nothing and is tried again until space comes back; settings are not
// stored; a new connect says why it failed. Every file stays whole.
TEST(Faults, FullDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small tmpfs needs root";
  Rig r;
  TmpfsMount mount(r.dataDir(), "256k");
  if (!mount.ok()) GTEST_SKIP() << "mounting is not permitted here";
  r.Start();
  r.client->Call("Redeem", Json::array({"E2E-1"}));
  ASSERT_TRUE(r.client->StatusWithMessage("已连接"));
  std::vector<pid_t> seen = r.engines();
  const std::string config = ReadAll(r.data("config.json"));
  const std::string state = ReadAll(r.data("state.json"));

  std::string filler = FillDisk(r.dataDir());
  EXPECT_EQ(r.Call("SetMinimizeOnClose", Json::array({true}))["minimizeOnClose"], true);
  EXPECT_FALSE(std::filesystem::exists(r.data("settings.json")));

  r.Admin("/admin/codes/E2E-1", Code({{"up_bps", 5000}}, 4));
  r.client->Until([](const Json&) { return false; }, 3s);  // three polls
  for (const auto& m : r.client->Messages()) EXPECT_NE(m, "配置已更新，正在应用…") << "a reload went ahead";
  EXPECT_EQ(ReadAll(r.data("config.json")), config);
  EXPECT_EQ(ReadAll(r.data("state.json")), state);
  Json now = r.Call("Status");
  EXPECT_EQ(now["connected"], true);
  EXPECT_EQ(now["version"], 3);
  // The holding engine beside the engine has files of its own.
  EXPECT_EQ(Listing(r.dataDir()), (std::set<std::string>{"config.json", "filler", "hold.json", "hold.log",
                                                          "singbox.log", "state.json"}));

  // Space comes back: the next poll applies the new version.
  std::filesystem::remove(filler);
  ASSERT_TRUE(r.client->StatusWithMessage("配置已更新，正在应用…", 5s));
  ASSERT_TRUE(r.client->StatusWithMessage("已连接", 5s));
  EXPECT_NE(ReadAll(r.data("config.json")).find("5000"), std::string::npos);
  // The version counts once its trial is over.
  const std::string state4 = "{\n  \"code\": \"E2E-1\",\n  \"exit_name\": \"东京 01\",\n  \"version\": 4\n}";
  for (int i = 0; i < 150 && ReadAll(r.data("state.json")) != state4; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ReadAll(r.data("state.json")), state4);
  for (pid_t e : r.engines()) seen.push_back(e);

  r.Call("Disconnect");
  filler = FillDisk(r.dataDir());
  auto failed = r.Redeem("E2E-1");
  ASSERT_TRUE(failed) << ::testing::PrintToString(r.client->Messages());
  std::string message = (*failed)["data"]["message"];
  EXPECT_EQ(message.rfind(kWriteFailed, 0), 0u) << message;
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  EXPECT_TRUE(r.engines().empty());
  EXPECT_EQ(ReadAll(r.data("state.json")),
            "{\n  \"code\": \"E2E-1\",\n  \"exit_name\": \"东京 01\",\n  \"version\": 4\n}");
  // The holding engine beside the engine has files of its own.
  EXPECT_EQ(Listing(r.dataDir()), (std::set<std::string>{"config.json", "filler", "hold.json", "hold.log",
                                                          "singbox.log", "state.json"}));
  std::filesystem::remove(filler);
  r.Finish(seen);
}

// ---- The client itself is killed ----

// SIGKILL leaves the engine running with the machine routed through it (a
// stream keeps going through the tunnel, and if the engine ends too the
// hold keeps refusing). The next start removes it before it shows anything,
// says so, and connects again.
TEST(Faults, KilledClientsEngineIsRemovedAtNextStart) {
  Rig r;
  r.Start();
  r.client->Call("Redeem", Json::array({"E2E-1"}));
  ASSERT_TRUE(r.client->StatusWithMessage("已连接"));
  auto engines = r.engines();
  ASSERT_EQ(engines.size(), 1u);
  const pid_t leftover = engines[0];
  const std::string state = ReadAll(r.data("state.json"));

  ::kill(r.pid(), SIGKILL);
  r.client->child().WaitExit(5s);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(Alive(leftover)) << "the engine outlives a killed client";

  r.client->LeaveLeftovers();
  r.Start();
  EXPECT_TRUE(WaitFor([&] { return !Alive(leftover); }, 1s)) << "the leftover engine runs on";
  EXPECT_EQ(r.first["data"]["message"], "上次未正常退出：遗留的隧道已关闭，本机网络已恢复");
  EXPECT_EQ(r.first["data"]["code"], "E2E-1");
  EXPECT_EQ(r.first["data"]["connected"], false);
  EXPECT_EQ(ReadAll(r.data("state.json")), state);

  r.client->Call("Redeem", Json::array({"E2E-1"}));
  ASSERT_TRUE(r.client->StatusWithMessage("已连接"));
  // The control port was freed with the old engine: the new one serves it.
  ASSERT_TRUE(r.client->Until(
      [](const Json& j) { return j.value("event", "") == "traffic" && j["data"]["downTotal"] > 0; }, 5s));
  r.Finish(engines);
}

}  // namespace
}  // namespace kestrelon::e2e
