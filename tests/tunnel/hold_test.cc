// Nothing of the user's leaves outside the tunnel while the engine is
// restarted (after a crash, or for a new configuration), and nothing of the
// engine's stays behind once it is not restarted: the real engine in the
// namespaces of tunnel_fixture.h, with traffic running all along.
#include <filesystem>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "echo_requests.h"

namespace kestrelon::tunnel {
namespace {

// A TCP sink on the Internet side that notes, per connection, who it came
// from and how many bytes it brought.
class SourceSink {
 public:
  SourceSink() {
    std::promise<int> port;
    auto ready = port.get_future();
    thread_ = std::thread([this, p = std::move(port)]() mutable { Serve(p); });
    port_ = ready.get();
  }
  ~SourceSink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Bytes received, by source address.
  std::map<std::string, std::int64_t> bySource() {
    std::lock_guard lock(mu_);
    return bySource_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  void Serve(std::promise<int>& port) {
    int ls = -1;
    if (EnterNamespace(Namespaces::ServerName())) ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kInternet, &a.sin_addr);
    socklen_t len = sizeof a;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 64) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      port.set_value(0);
      if (ls >= 0) ::close(ls);
      return;
    }
    port.set_value(ntohs(a.sin_port));
    std::vector<pollfd> fds{{ls, POLLIN, 0}};
    std::vector<std::string> from{""};
    char buf[65536];
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (i == 0) {
          sockaddr_in peer{};
          socklen_t pl = sizeof peer;
          int c = ::accept4(ls, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
          if (c < 0) continue;
          char ip[INET_ADDRSTRLEN] = {};
          ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
          fds.push_back({c, POLLIN, 0});
          from.emplace_back(ip);
          std::lock_guard lock(mu_);
          ++connections_;
          continue;
        }
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          std::lock_guard lock(mu_);
          bySource_[from[i]] += n;
          continue;
        }
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (fds[i].fd < 0) {
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          from.erase(from.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) ::close(f.fd);
  }

  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, std::int64_t> bySource_;
  int connections_ = 0;
};

// A live stream's upload from the client namespace: 6 Mbit/s in 10 ms
// slices; on any error, or 2 s without progress, it connects again at once,
// as streaming software does.
class PacedUpload {
 public:
  explicit PacedUpload(int port) : port_(port), t0_(Clock::now()) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PacedUpload() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::int64_t sent() const { return sent_; }
  int reconnects() const { return reconnects_; }
  // The longest time without a byte going out, and when it began.
  std::int64_t longestCutMs() const { return longestCut_; }

 private:
  void Run() {
    if (!EnterNamespace(Namespaces::ClientName())) return;
    static const std::string slice(7500, 'u');  // 6 Mbit/s at 100 slices a second
    auto lastProgress = Clock::now();
    int fd = -1;
    auto next = Clock::now();
    while (!stop_) {
      if (fd < 0) {
        fd = Connect();
        if (fd < 0) {
          Note(lastProgress);
          std::this_thread::sleep_for(10ms);
          continue;
        }
      }
      const ssize_t n = ::send(fd, slice.data(), slice.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        ++reconnects_;
        continue;
      }
      sent_ += n;
      lastProgress = Clock::now();
      next += 10ms;
      std::this_thread::sleep_until(next);
      if (Clock::now() - next > 1s) next = Clock::now();
    }
    if (fd >= 0) ::close(fd);
    Note(lastProgress);
  }
  void Note(Clock::time_point lastProgress) {
    longestCut_ = std::max<std::int64_t>(
        longestCut_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress).count());
  }
  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A connection that stalls counts as broken after 2 s, not after the
    // system's minutes of retransmissions.
    unsigned timeoutMs = 2000;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeoutMs, sizeof timeoutMs);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, kInternet, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  const int port_;
  const Clock::time_point t0_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> sent_{0};
  std::atomic<int> reconnects_{0};
  std::atomic<std::int64_t> longestCut_{0};
  std::thread thread_;
};

class Hold : public Tunnel {
 protected:
  // The client's engine and its holding engine run the same program; the
  // configuration on their standard input, named after its file, tells them
  // apart.
  std::vector<pid_t> EnginesWith(const std::string& configName) {
    std::vector<pid_t> out;
    for (pid_t p : ChildrenNamed(client_->child().pid(), "sing-box", true)) {
      std::error_code ec;
      const std::string input = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/fd/0", ec).string();
      if (input.find(configName) != std::string::npos) out.push_back(p);
    }
    return out;
  }
  std::vector<pid_t> MainEngines() { return EnginesWith("config.json"); }
  std::vector<pid_t> Holds() { return EnginesWith("hold.json"); }
  std::vector<pid_t> AllEngines() { return ChildrenNamed(client_->child().pid(), "sing-box", true); }

  // Every engine of the client gone, then the namespace is compared.
  void ExpectNetworkAsBefore(const char* when) {
    UntilGone(AllEngines(), 10s);
    EXPECT_EQ(AllEngines().size(), 0u) << when;
    const std::string now = ns_.Snapshot();
    EXPECT_EQ(now, before_) << when;
    std::cout << "rules " << when << ":\n" << ns_.Rules();
  }
};

TEST_F(Hold, RequestsDuringARecoveryGoThroughTheTunnelOrNowhere) {
  ASSERT_FALSE(Connect().is_null());
  auto engines = MainEngines();
  ASSERT_EQ(engines.size(), 1u);
  Requests requests(ns_);
  std::this_thread::sleep_for(2s);
  const std::int64_t killedAt = MsSince(requests.start());
  ::kill(engines[0], SIGKILL);
  ASSERT_TRUE(client_->Status("隧道中断，正在自动恢复…", 10s));
  ASSERT_TRUE(client_->Status("已连接", 30s)) << client_->Tail();
  const std::int64_t backAt = MsSince(requests.start());
  std::this_thread::sleep_for(2s);
  requests.Stop();
  EXPECT_EQ(Holds().size(), 1u) << "the hold stays beside the restarted engine";

  int through = 0, failed = 0, direct = 0, during = 0;
  std::int64_t firstFail = -1, lastFail = -1;
  for (const auto& a : requests.seen()) {
    if (a.atMs >= killedAt && a.atMs <= backAt) ++during;
    if (a.ip == kServerWire) {
      ++through;
    } else if (a.ip.empty()) {
      ++failed;
      if (firstFail < 0) firstFail = a.atMs;
      lastFail = a.atMs;
    } else {
      ++direct;
      ADD_FAILURE() << "a request reached the echo as " << a.ip << " at " << a.atMs << " ms (engine killed at "
                    << killedAt << " ms)";
    }
  }
  std::cout << "recovery: " << requests.seen().size() << " requests, " << during
            << " of them between the kill and 已连接 (" << backAt - killedAt << " ms); " << through
            << " through the exit, " << failed << " failed (from " << firstFail - killedAt << " to "
            << lastFail - killedAt << " ms after the kill), " << direct << " direct\n";
  EXPECT_EQ(direct, 0);
  EXPECT_GT(through, 0);
  EXPECT_EQ(Echo(), kServerWire);

  client_->Call("Disconnect");
  ASSERT_TRUE(client_->Status("已断开", 10s));
  ExpectNetworkAsBefore("after Disconnect");
}

TEST_F(Hold, AReloadKeepsAPacedUploadInsideTheTunnel) {
  ASSERT_FALSE(Connect().is_null());
  SourceSink sink;
  ASSERT_GT(sink.port(), 0);
  PacedUpload upload(sink.port());
  std::this_thread::sleep_for(3s);
  const auto before = sink.bySource();
  Admin({{"version", 2}});
  ASSERT_TRUE(client_->Status("配置已更新，正在应用…", 20s));
  const auto t0 = Clock::now();
  ASSERT_TRUE(client_->Status("已连接", 30s)) << client_->Tail();
  std::cout << "reload: 已连接 again " << MsSince(t0) << " ms after 配置已更新\n";
  std::this_thread::sleep_for(4s);
  upload.Stop();
  std::this_thread::sleep_for(300ms);

  const auto after = sink.bySource();
  std::int64_t total = 0;
  for (const auto& [from, bytes] : after) {
    total += bytes;
    std::cout << "reload: " << bytes << " bytes reached the sink from " << from << "\n";
    EXPECT_EQ(from, kServerWire) << bytes << " bytes came from outside the tunnel";
  }
  std::cout << "reload: " << upload.sent() << " bytes sent, " << total << " received, over " << sink.connections()
            << " connections (" << upload.reconnects() << " reconnects); longest cut " << upload.longestCutMs()
            << " ms\n";
  ASSERT_EQ(before.count(kServerWire), 1u) << "nothing went through the tunnel before the reload";
  EXPECT_GT(after.at(kServerWire), before.at(kServerWire) + 1'000'000) << "the upload did not go on after the reload";
  EXPECT_EQ(Holds().size(), 1u);

  client_->Call("Disconnect");
  ASSERT_TRUE(client_->Status("已断开", 10s));
  ExpectNetworkAsBefore("after Disconnect");
}

// A killed engine leaves its rules; whoever does not restart it has them
// removed: a Disconnect during the recovery's pause, and a quit after an
// end that recovery (switched off) does not take up.
TEST_F(Hold, NothingStaysBehindAKilledEngine) {
  ASSERT_FALSE(Connect().is_null());
  auto engines = MainEngines();
  ASSERT_EQ(engines.size(), 1u);
  ::kill(engines[0], SIGKILL);
  ASSERT_TRUE(client_->Status("隧道中断，正在自动恢复…", 10s));
  UntilGone(engines, 5s);
  std::cout << "rules during the recovery's pause (the killed engine's and the hold's):\n" << ns_.Rules();
  client_->Call("Disconnect");
  ASSERT_TRUE(client_->Status("已断开", 10s));
  ExpectNetworkAsBefore("after kill and Disconnect");
  EXPECT_EQ(Echo(), kClientWire);

  client_->Call("SetAutoRecover", Json::array({false}));
  ASSERT_FALSE(Connect().is_null());
  engines = MainEngines();
  ASSERT_EQ(engines.size(), 1u);
  ::kill(engines[0], SIGKILL);
  ASSERT_TRUE(client_->Status("连接已中断（隧道进程退出）", 10s));
  std::cout << "rules after the kill with recovery off:\n" << ns_.Rules();
  client_->Call("QuitApp");
  EXPECT_EQ(client_->child().WaitExit(10s), 0);
  ExpectNetworkAsBefore("after kill and QuitApp");
  EXPECT_EQ(Echo(), kClientWire);
}

// The hold is supervised as the engine is: killed, another takes its place
// with the same rules; killed together with the engine, both are back, and
// nothing of either stays behind a Disconnect.
TEST_F(Hold, AKilledHoldIsReplacedAtOnce) {
  ASSERT_FALSE(Connect().is_null());
  const std::string rulesUp = ns_.Rules();
  // The hold's own rules: those of its range (after the engine's 9000-9010).
  auto holdRules = [](const std::string& rules) {
    std::string out;
    std::istringstream in(rules);
    for (std::string line; std::getline(in, line);) {
      const int priority = std::atoi(line.c_str());
      if (priority > 9010 && priority < 32766) out += line + "\n";
    }
    return out;
  };
  ASSERT_NE(holdRules(rulesUp), "");
  // A hold other than `old` whose rules are all in place again; the time it took.
  auto replaced = [&](const std::vector<pid_t>& old) -> std::int64_t {
    const auto t0 = Clock::now();
    for (auto until = t0 + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      auto now = Holds();
      if (now.size() == 1 && now != old && holdRules(ns_.Rules()) == holdRules(rulesUp)) return MsSince(t0);
    }
    return -1;
  };

  auto holds = Holds();
  ASSERT_EQ(holds.size(), 1u);
  ::kill(holds[0], SIGKILL);
  const std::int64_t alone = replaced(holds);
  EXPECT_GE(alone, 0) << "no new hold with its rules:\n" << ns_.Rules();
  std::cout << "hold killed: replaced, rules up, " << alone << " ms later\n";

  holds = Holds();
  const auto engines = MainEngines();
  ASSERT_EQ(holds.size(), 1u);
  ASSERT_EQ(engines.size(), 1u);
  ::kill(holds[0], SIGKILL);
  ::kill(engines[0], SIGKILL);
  const std::int64_t both = replaced(holds);
  EXPECT_GE(both, 0) << "no new hold with its rules beside the recovered engine:\n" << ns_.Rules();
  ASSERT_TRUE(client_->Status("已连接", 30s)) << client_->Tail();
  EXPECT_EQ(MainEngines().size(), 1u);
  EXPECT_EQ(Holds().size(), 1u);
  EXPECT_EQ(ns_.Rules(), rulesUp);
  std::cout << "engine and hold killed together: a hold with its rules " << both << " ms later\n";

  client_->Call("Disconnect");
  ASSERT_TRUE(client_->Status("已断开", 10s));
  ExpectNetworkAsBefore("after both were killed and Disconnect");
}

}  // namespace
}  // namespace kestrelon::tunnel
