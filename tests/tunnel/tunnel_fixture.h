// The client's whole job with the real engine, in two network namespaces
// that the test makes and removes:
//
//   server namespace: the exit. A real sing-box serving Shadowsocks 2022 on
//     its end of the wire (10.200.0.1), and "the Internet" at 10.201.0.1:
//     the devpanel (panel and address echo, reached through a DNAT rule, as
//     it listens on loopback only) and a traffic sink.
//   client namespace: kestrelon-headless and the real engine with a TUN
//     inbound and automatic routes; the wire (10.200.0.2) and a default
//     route through the server are all it has.
//
// Without the tunnel the echo sees the client's own address; through it,
// the exit's. Everything else is checked through the headless protocol and
// the namespace's own links, addresses, routes and rules.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e.h"
#include "real_engine.h"

namespace kestrelon::tunnel {

// Moves the calling thread into the named network namespace; sockets it
// makes afterwards live there.
inline bool EnterNamespace(const std::string& name) {
  const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}


using namespace std::chrono_literals;
using e2e::Alive;
using e2e::ChildrenNamed;
using e2e::Json;
using kestrelon::testing::BuildDir;
using kestrelon::testing::Child;
using kestrelon::testing::ReadAll;
using kestrelon::testing::TempDir;
using kestrelon::testing::WriteAll;
using Clock = std::chrono::steady_clock;

inline constexpr char kServerWire[] = "10.200.0.1";
inline constexpr char kClientWire[] = "10.200.0.2";
inline constexpr char kInternet[] = "10.201.0.1";
inline constexpr char kCode[] = "TUNNEL-1";
inline constexpr char kAnnouncedExit[] = "203.0.113.7";

inline std::string IpTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "/usr/sbin/ip";
}

// A fresh Shadowsocks 2022 key (16 bytes, base64) for each run.
inline std::string NewKey() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::random_device rd;
  unsigned char raw[16];
  for (auto& b : raw) b = static_cast<unsigned char>(rd());
  std::string out;
  for (int i = 0; i < 15; i += 3) {
    unsigned v = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  unsigned v = raw[15] << 16;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  return out + "==";
}

// One pair of namespaces joined by a veth pair; removed with everything in
// them (the veth pair and the TUN device go with their namespace).
class Namespaces {
 public:
  Namespaces() : server_(ServerName()), client_(ClientName()) {}
  ~Namespaces() {
    RunCommand(ip_ + " netns del " + server_);
    RunCommand(ip_ + " netns del " + client_);
  }

  // Empty on success, otherwise what went wrong.
  std::string Create() {
    if (::geteuid() != 0) return "needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN) to create network namespaces";
    const std::string s = ip_ + " -n " + server_, c = ip_ + " -n " + client_;
    const std::vector<std::string> steps = {
        ip_ + " netns add " + server_,
        ip_ + " netns add " + client_,
        s + " link set lo up",
        c + " link set lo up",
        ip_ + " link add name wire netns " + server_ + " type veth peer name wire netns " + client_,
        s + " addr add " + kServerWire + "/30 dev wire",
        c + " addr add " + kClientWire + "/30 dev wire",
        s + " addr add " + kInternet + "/32 dev lo",
        s + " link set wire up",
        c + " link set wire up",
        c + " route add default via " + kServerWire,
        // The DNAT to the devpanel's loopback port needs loopback
        // destinations to be routable from the wire.
        InServer("sysctl -qw net.ipv4.conf.all.route_localnet=1"),
    };
    for (const auto& step : steps) {
      CommandResult r = RunCommand(step);
      if (r.code != 0) return "'" + step + "' failed: " + r.output;
    }
    // Let the wire settle (carrier up, IPv6 link-local addresses past their
    // duplicate check) so that the snapshot taken first stays the same.
    for (int i = 0; i < 100; ++i) {
      std::string addr = RunCommand(c + " addr").output + RunCommand(c + " link").output;
      if (addr.find("tentative") == std::string::npos && addr.find("NO-CARRIER") == std::string::npos) return "";
      std::this_thread::sleep_for(100ms);
    }
    return "the wire between the namespaces did not come up";
  }

  // Forwards the Internet address's port 80 to the devpanel's loopback port.
  std::string ForwardPanel(int panelPort) {
    const std::string rules = "table ip kestrelon_test {\n"
                              " chain prerouting { type nat hook prerouting priority dstnat;"
                              " ip daddr " + std::string(kInternet) + " tcp dport 80 dnat to 127.0.0.1:" +
                              std::to_string(panelPort) + "; }\n"
                              " chain output { type nat hook output priority -100;"
                              " ip daddr " + std::string(kInternet) + " tcp dport 80 dnat to 127.0.0.1:" +
                              std::to_string(panelPort) + "; }\n}\n";
    CommandResult r = RunCommand("printf '%s' '" + rules + "' | " + InServer("nft -f -"));
    return r.code == 0 ? "" : "nft: " + r.output;
  }

  // The two namespaces' names, the same for every test of the program.
  static std::string ServerName() { return kestrelon::testing::NamespaceName("s"); }
  static std::string ClientName() { return kestrelon::testing::NamespaceName("c"); }

  // For a thread of the test that joins the client namespace (setns).
  const std::string& clientName() const { return client_; }
  std::string InServer(const std::string& cmd) const { return ip_ + " netns exec " + server_ + " " + cmd; }
  std::string InClient(const std::string& cmd) const { return ip_ + " netns exec " + client_ + " " + cmd; }
  std::vector<std::string> ServerArgv(std::vector<std::string> argv) const { return Prefix(server_, argv); }
  std::vector<std::string> ClientArgv(std::vector<std::string> argv) const { return Prefix(client_, argv); }

  // The client namespace's links, addresses, routes of every table and
  // rules, IPv4 and IPv6. Without what ip says on its error stream: naming
  // the wire's peer namespace it looks at every named namespace on the
  // machine, and one that another test adds or removes meanwhile makes it
  // complain ("Peer netns reference is invalid") about that one.
  std::string Snapshot() const {
    const std::string c = ip_ + " -n " + client_;
    std::string out;
    for (const char* what : {" link show", " addr show", " -4 route show table all", " -6 route show table all",
                             " -4 rule show", " -6 rule show"}) {
      out += "## ip" + std::string(what) + "\n" + RunCommand("(" + c + what + " 2>/dev/null)").output;
    }
    return out;
  }
  std::string Rules() const {
    return RunCommand(ip_ + " -n " + client_ + " -4 rule show").output +
           RunCommand(ip_ + " -n " + client_ + " -6 rule show").output;
  }

 private:
  std::vector<std::string> Prefix(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ip_, "netns", "exec", ns});
    return argv;
  }
  std::string ip_ = IpTool();
  std::string server_, client_;
};

// kestrelon-headless in the client namespace, spoken to in JSON lines.
class Client {
 public:
  Client(const Namespaces& ns, const std::string& exeDir, const std::string& configHome)
      : child_(ns.ClientArgv({BuildDir() + "/src/kestrelon-headless", "--exe-dir", exeDir, "--default-panel-url",
                              std::string("http://") + kInternet, "--echo-url",
                              std::string("http://") + kInternet + "/ip"}),
               {"XDG_CONFIG_HOME=" + configHome}) {}

  Child& child() { return child_; }

  int Call(const std::string& op, Json args = Json::array()) {
    child_.WriteLine(Json{{"id", ++nextId_}, {"call", op}, {"args", args}}.dump());
    return nextId_;
  }
  std::optional<Json> Until(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 60s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = child_.ReadLine(left);
      if (!line) return std::nullopt;
      Json j = Json::parse(*line, nullptr, false);
      if (j.is_discarded()) continue;
      seen_.push_back(*line);
      if (j.value("event", "") == "traffic") lastTraffic_ = j["data"];
      if (j.value("event", "") == "status") messages_.push_back(j["data"]["message"].get<std::string>());
      if (pred(j)) return j;
    }
  }
  std::optional<Json> Reply(int id, std::chrono::milliseconds limit = 30s) {
    return Until([id](const Json& j) { return j.value("id", 0) == id; }, limit);
  }
  // The last `n` lines the client wrote, for a failure to explain itself.
  std::string Tail(std::size_t n = 30) const {
    std::string out;
    for (std::size_t i = seen_.size() > n ? seen_.size() - n : 0; i < seen_.size(); ++i) out += seen_[i] + "\n";
    return out;
  }
  // The status event carrying `message`.
  std::optional<Json> Status(const std::string& message, std::chrono::milliseconds limit = 60s) {
    auto j = Until([&](const Json& e) { return e.value("event", "") == "status" && e["data"]["message"] == message; },
                   limit);
    if (!j) return std::nullopt;
    return (*j)["data"];
  }
  // The first traffic event whose download total reaches `down` and upload
  // total reaches `up`.
  std::optional<Json> TrafficReaching(int64_t up, int64_t down, std::chrono::milliseconds limit = 30s) {
    auto j = Until(
        [&](const Json& e) {
          return e.value("event", "") == "traffic" && e["data"]["upTotal"].get<int64_t>() >= up &&
                 e["data"]["downTotal"].get<int64_t>() >= down;
        },
        limit);
    if (!j) return std::nullopt;
    return (*j)["data"];
  }
  // The next traffic event.
  Json NextTraffic() {
    auto j = Until([](const Json& e) { return e.value("event", "") == "traffic"; }, 10s);
    return j ? (*j)["data"] : Json();
  }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  Child child_;
  int nextId_ = 0;
  Json lastTraffic_;
  std::vector<std::string> seen_;
  std::vector<std::string> messages_;
};

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveRealEngine()) GTEST_FAIL();
    std::string why = ns_.Create();
    if (!why.empty()) GTEST_FAIL() << "cannot build the test's network: " << why;

    // The exit: the real engine under a name of its own, so that removing
    // leftover client engines never touches it.
    std::filesystem::create_directories(dir_ / "server");
    std::filesystem::copy_file(RealEngine(), dir_ / "server/kestrelon-exit");
    const std::string key = NewKey();
    WriteAll(dir_ / "server/config.json",
             Json{{"log", {{"level", "info"}}},
                  {"inbounds", Json::array({{{"type", "shadowsocks"},
                                              {"tag", "ss-in"},
                                              {"listen", kServerWire},
                                              {"listen_port", 8388},
                                              {"method", "2022-blake3-aes-128-gcm"},
                                              {"password", key}}})},
                  // Leaving from the wire's address shows the echo who the
                  // exit is.
                  {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}, {"inet4_bind_address", kServerWire}}})}}
                 .dump());
    exit_ = std::make_unique<Child>(ns_.ServerArgv(
        {"/bin/sh", "-c", "exec \"$0\" run -c \"$1\" 2>\"$2\"", dir_ / "server/kestrelon-exit",
         dir_ / "server/config.json", dir_ / "server/log"}));

    Json config = PanelConfig(key);
    WriteAll(dir_ / "codes.json",
             Json{{"codes",
                   {{kCode,
                     {{"config", config},
                      {"version", 1},
                      {"exit_name", "测试出口"},
                      {"exit_ip", kAnnouncedExit},
                      {"poll_interval", 1}}}}}}
                 .dump());
    panel_ = std::make_unique<Child>(
        ns_.ServerArgv({BuildDir() + "/tools/devpanel", "--port", "0", "--codes", dir_ / "codes.json"}));
    auto line = panel_->ReadLine(10s);
    ASSERT_TRUE(line && line->rfind("listening 127.0.0.1:", 0) == 0) << "devpanel did not start";
    panelPort_ = std::stoi(line->substr(line->rfind(':') + 1));
    why = ns_.ForwardPanel(panelPort_);
    ASSERT_EQ(why, "");

    sink_ = std::make_unique<Child>(ns_.ServerArgv({BuildDir() + "/tests/tunnel/tunnel-peer", "sink", kInternet}));
    line = sink_->ReadLine(10s);
    ASSERT_TRUE(line && line->rfind("listening ", 0) == 0) << "the sink did not start";
    sink_address_ = line->substr(10);

    bool exitUp = false;
    for (int i = 0; i < 100 && !exitUp; ++i) {
      exitUp = ReadAll(dir_ / "server/log").find("sing-box started") != std::string::npos;
      if (!exitUp) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(exitUp) << "the exit engine did not start:\n" << ReadAll(dir_ / "server/log");

    // Without the tunnel, the echo sees the client's own address.
    ASSERT_EQ(Echo(), kClientWire);

    std::filesystem::create_directories(dir_ / "app");
    std::filesystem::copy_file(RealEngine(), dir_ / "app/sing-box");
    before_ = ns_.Snapshot();
    client_ = std::make_unique<Client>(ns_, dir_ / "app", dir_ / "config");
    ASSERT_TRUE(client_->Until([](const Json& j) { return j.value("event", "") == "status"; }));
  }

  // The panel hands out a TUN configuration with automatic routes and the
  // exit as its outbound; the client adjusts it (gvisor stack, control
  // interface with its secret). A test may hand out another.
  virtual Json PanelConfig(const std::string& key) const {
    return {
        {"log", {{"level", "info"}}},
        {"inbounds", Json::array({{{"type", "tun"},
                                   {"tag", "tun-in"},
                                   {"interface_name", "kestrelon0"},
                                   {"address", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
                                   {"auto_route", true},
                                   {"stack", "system"}}})},
        {"outbounds", Json::array({{{"type", "shadowsocks"},
                                    {"tag", "proxy"},
                                    {"server", kServerWire},
                                    {"server_port", 8388},
                                    {"method", "2022-blake3-aes-128-gcm"},
                                    {"password", key}},
                                   {{"type", "direct"}, {"tag", "direct"}}})},
        {"route", {{"auto_detect_interface", true}, {"final", "proxy"}}}};
  }

  void TearDown() override {
    if (HasFailure() && !dir_.str().empty()) {
      std::cerr << "--- client engine log\n" << ReadAll(data("singbox.log")) << "--- exit engine log (tail)\n";
      std::string log = ReadAll(dir_ / "server/log");
      std::cerr << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << "\n";
    }
    if (client_) {
      // End of input is the client's own shut-down, which stops its engines;
      // a client killed at once would leave them running in a namespace
      // that is about to lose its name.
      client_->child().CloseInput();
      client_->child().WaitExit(10s);
      client_.reset();
      platform::KillLeftoverProcesses(dir_ / "app/sing-box");
    }
    sink_.reset();
    panel_.reset();
    exit_.reset();
  }

  std::string data(const std::string& name) const { return dir_ / ("config/KestrelonClient/" + name); }
  std::vector<pid_t> Engines() { return ChildrenNamed(client_->child().pid(), "sing-box"); }

  // What the echo answers a request from the client namespace made outside
  // the client.
  std::string Echo() {
    CommandResult r = RunCommand(ns_.InClient(std::string("curl -s -m 5 http://") + kInternet + "/ip"));
    std::string s = r.output;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  // Connects and returns the "已连接" status.
  Json Connect() {
    client_->Call("Redeem", Json::array({kCode}));
    auto st = client_->Status("已连接", 60s);
    if (!st) {
      ADD_FAILURE() << "not connected; messages so far: " << Json(client_->messages()).dump();
      return Json();
    }
    return *st;
  }

  // Moves bytes through the tunnel from the client namespace.
  void Transfer(const char* direction, int64_t bytes) {
    CommandResult r = RunCommand(ns_.InClient(BuildDir() + "/tests/tunnel/tunnel-peer " + direction + " " + sink_address_ +
                                    " " + std::to_string(bytes)));
    ASSERT_EQ(r.code, 0) << r.output;
  }

  void Admin(const Json& patch) {
    CommandResult r = RunCommand(ns_.InServer("curl -s -f -o /dev/null -X POST -H 'Content-Type: application/json' --data '" +
                                    patch.dump() + "' http://127.0.0.1:" + std::to_string(panelPort_) +
                                    "/admin/codes/" + kCode));
    ASSERT_EQ(r.code, 0) << r.output;
  }

  // Waits until every pid has ended; the time it took.
  static std::chrono::milliseconds UntilGone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
    auto t0 = Clock::now();
    for (;;) {
      bool any = false;
      for (pid_t p : pids) any |= Alive(p);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
      if (!any || took > limit) return took;
      std::this_thread::sleep_for(1ms);
    }
  }

  TempDir dir_;
  Namespaces ns_;
  std::unique_ptr<Child> exit_, panel_, sink_;
  std::unique_ptr<Client> client_;
  int panelPort_ = 0;
  std::string sink_address_;
  std::string before_;
};

}  // namespace kestrelon::tunnel
