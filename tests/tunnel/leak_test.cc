// Nothing of the user's leaves the client namespace's wire for a destination
// beyond its own subnet while the client is connected, whatever the moment:
// steady, applying a new configuration, recovering from a killed engine, and
// after the client itself was killed. Counted by nft on the wire itself, per
// kind of traffic; the same generators counted before connecting show that
// each kind does reach the wire when there is no tunnel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <map>

#include "tunnel_fixture.h"

namespace kestrelon::tunnel {
namespace {

sockaddr_in To(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

sockaddr_in6 To6(const std::string& ip, int port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
  return a;
}

// Runs `body` on a thread of the client namespace until stopped.
class Generator {
 public:
  Generator(std::string ns, std::function<void(const std::atomic<bool>& stop)> body)
      : thread_([ns = std::move(ns), body = std::move(body), this] {
          if (EnterNamespace(ns)) body(stop_);
        }) {}
  ~Generator() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The kinds, each told apart on the wire by where it goes. "panel" is the
// client's own calls; "beyond" is everything that leaves for a destination
// outside the wire's own subnet, the kinds above included, and IPv6 past
// the link.
constexpr const char* kKinds[] = {"panel", "bound_udp", "stream", "tunnel_v6", "bound_v6", "beyond"};
constexpr int kDiscardPort = 9;
// The wire's own IPv6 subnet, with a default route over it, and a
// destination beyond it. The tunnel's IPv6 address is the TUN's own; the
// two sources lie in different halves of the space, which the engine's
// rules treat apart.
constexpr char kServerWire6[] = "2001:db8:200::1";
constexpr char kClientWire6[] = "2001:db8:200::2";
constexpr char kInternet6[] = "2001:db8::9";
constexpr char kTunnel6[] = "fdfe:dcba:9876::1";

std::string CounterRules(int streamPort) {
  const std::string wire = "oifname \"wire\" ";
  std::string out = "table inet kestrelon_leak {\n";
  for (const char* k : kKinds) out += std::string(" counter ") + k + " {}\n";
  out += " chain out { type filter hook postrouting priority 0; policy accept;\n";
  out += "  " + wire + "ip daddr " + kInternet + " tcp dport 80 counter name panel\n";
  out += "  " + wire + "ip saddr " + kClientWire + " ip daddr " + kInternet + " udp dport " +
         std::to_string(kDiscardPort) + " counter name bound_udp\n";
  out += "  " + wire + "ip daddr " + kInternet + " tcp dport " + std::to_string(streamPort) + " counter name stream\n";
  out += "  " + wire + "ip6 saddr " + kTunnel6 + " counter name tunnel_v6\n";
  out += "  " + wire + "ip6 saddr " + kClientWire6 + " ip6 daddr " + kInternet6 + " counter name bound_v6\n";
  out += "  " + wire + "ip daddr != " + std::string(kServerWire) + "/30 counter name beyond\n";
  out += "  " + wire + "meta nfproto ipv6 ip6 daddr != { fe80::/10, ff02::/16 } counter name beyond\n";
  out += " }\n}\n";
  return out;
}

class Leak : public Tunnel {
 protected:
  // Packets of each kind on the wire since the last call.
  std::map<std::string, std::int64_t> TakeCounts() {
    CommandResult r = RunCommand(ns_.InClient("nft reset counters table inet kestrelon_leak"));
    std::map<std::string, std::int64_t> out;
    for (const char* k : kKinds) {
      const std::string head = std::string("counter ") + k + " {";
      const auto at = r.output.find(head);
      const auto packets = at == std::string::npos ? at : r.output.find("packets ", at);
      out[k] = packets == std::string::npos ? -1 : std::stoll(r.output.substr(packets + 8));
    }
    return out;
  }
};

TEST_F(Leak, NothingLeavesOutsideTheTunnelOfAnyKindAtAnyMoment) {
  const int streamPort = std::stoi(sink_address_.substr(sink_address_.rfind(':') + 1));
  const std::string rules = CounterRules(streamPort);
  ASSERT_EQ(RunCommand("printf '%s' '" + rules + "' | " + ns_.InClient("nft -f -")).code, 0) << rules;
  for (const std::string& step : {ns_.InServer(std::string("ip -6 addr add ") + kServerWire6 + "/64 dev wire nodad"),
                                  ns_.InClient(std::string("ip -6 addr add ") + kClientWire6 + "/64 dev wire nodad"),
                                  ns_.InClient(std::string("ip -6 route add default via ") + kServerWire6)}) {
    ASSERT_EQ(RunCommand(step).code, 0) << step;
  }

  // WebRTC's host candidates: UDP from a socket bound to the wire's address.
  std::atomic<std::int64_t> datagrams{0};
  Generator boundUdp(ns_.clientName(), [&](const std::atomic<bool>& stop) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = To(kClientWire, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    const sockaddr_in to = To(kInternet, kDiscardPort);
    while (!stop) {
      if (::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1) ++datagrams;
      std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
  });
  // IPv6 with its source already set: bound to the wire's address, and to
  // the tunnel's own (free-bound, so that it also sends before there is a
  // tunnel), as a connection through an earlier engine keeps it.
  Generator boundV6(ns_.clientName(), [&](const std::atomic<bool>& stop) {
    int fds[2] = {-1, -1};
    const char* sources[2] = {kClientWire6, kTunnel6};
    for (int i = 0; i < 2; ++i) {
      fds[i] = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fds[i], IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
      sockaddr_in6 from = To6(sources[i], 0);
      if (::bind(fds[i], reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    const sockaddr_in6 to = To6(kInternet6, kDiscardPort);
    while (!stop) {
      for (int fd : fds) ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(10ms);
    }
    for (int fd : fds) ::close(fd);
  });
  // A stream that OBS started before connecting, which connects again at
  // once when its connection breaks.
  std::atomic<std::int64_t> streamed{0};
  std::atomic<int> streamConnections{0};
  Generator stream(ns_.clientName(), [&](const std::atomic<bool>& stop) {
    static const std::string slice(1400, 's');
    int fd = -1;
    while (!stop) {
      if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        unsigned limitMs = 1000;
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limitMs, sizeof limitMs);
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const sockaddr_in to = To(kInternet, streamPort);
        const std::string hello = "up 1000000000000\n";
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) <= 0) {
          ::close(fd);
          fd = -1;
          std::this_thread::sleep_for(10ms);
          continue;
        }
        ++streamConnections;
      }
      if (::send(fd, slice.data(), slice.size(), MSG_NOSIGNAL) <= 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      streamed += static_cast<std::int64_t>(slice.size());
      std::this_thread::sleep_for(10ms);
    }
    if (fd >= 0) ::close(fd);
  });

  struct Window {
    std::string moment;
    std::map<std::string, std::int64_t> packets;
    std::int64_t datagrams = 0, streamed = 0;
  };
  std::vector<Window> windows;
  std::int64_t datagramsAt = 0, streamedAt = 0;
  auto close = [&](const std::string& moment) {
    windows.push_back({moment, TakeCounts(), datagrams - datagramsAt, streamed - streamedAt});
    datagramsAt = datagrams;
    streamedAt = streamed;
  };

  // Wait until both generators have something on the wire, then take the
  // not-connected window: the positive controls.
  for (auto until = Clock::now() + 5s; (datagrams < 20 || streamed < 20 * 1400) && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  (void)TakeCounts();
  std::this_thread::sleep_for(1s);
  close("not connected");
  // The redeem call is made before there is a tunnel: the panel kind's
  // control.
  ASSERT_FALSE(Connect().is_null());
  close("connecting");

  std::this_thread::sleep_for(3s);
  close("connected");
  // What the hold refuses must not take what the engine carries or leaves
  // direct: IPv6 without a source set goes to the engine's TUN, and the
  // wire's own subnet stays on the wire, whatever the source.
  for (const auto& [route, dev] : std::vector<std::pair<std::string, std::string>>{
           {std::string(kInternet6), "dev kestrelon0 "},
           {std::string(kServerWire6) + " from " + kClientWire6, "dev wire "},
           {std::string(kServerWire6) + " from " + kTunnel6, "dev wire "},
       }) {
    const std::string got = RunCommand(ns_.InClient("ip -6 route get " + route)).output;
    EXPECT_NE(got.find(dev), std::string::npos) << route << ": " << got;
  }

  // The engine, not the hold: the two are told apart by what they read.
  const std::vector<pid_t> engines = ChildrenNamed(client_->child().pid(), "sing-box");
  ASSERT_EQ(engines.size(), 1u);
  const pid_t main = engines.front();
  ::kill(main, SIGKILL);
  ASSERT_TRUE(client_->Status("隧道中断，正在自动恢复…", 10s)) << client_->Tail();
  ASSERT_TRUE(client_->Status("已连接", 30s)) << client_->Tail();
  std::this_thread::sleep_for(1500ms);
  close("recovery");

  Admin({{"version", 2}});
  // The generators' steady upload looks like a stream, so the new version may
  // wait for the stream's gap: the user then applies it at once.
  const auto next = client_->Until(
      [](const Json& e) {
        return e.value("event", "") == "status" && (e["data"]["message"] == "配置已更新，正在应用…" ||
                                                    e["data"]["message"] == "新配置已就绪，推流间隙自动应用");
      },
      20s);
  ASSERT_TRUE(next) << client_->Tail();
  if ((*next)["data"]["message"] == "新配置已就绪，推流间隙自动应用") {
    client_->Call("ApplyConfigNow");
    ASSERT_TRUE(client_->Status("配置已更新，正在应用…", 20s)) << client_->Tail();
  }
  ASSERT_TRUE(client_->Status("已连接", 30s)) << client_->Tail();
  std::this_thread::sleep_for(1500ms);
  close("new configuration");

  // Its engine and hold go on without it; the leftovers are ended by the
  // fixture's tear-down.
  ::kill(client_->child().pid(), SIGKILL);
  client_->child().WaitExit(5s);
  std::this_thread::sleep_for(1500ms);
  close("client killed");

  std::cout << "packets on the wire beyond its subnet, by kind and moment\n";
  std::cout << "kind      ";
  for (const auto& w : windows) std::cout << " | " << w.moment;
  std::cout << "\n";
  for (const char* k : kKinds) {
    std::cout << k << std::string(10 - std::string(k).size(), ' ');
    for (const auto& w : windows) std::cout << " | " << w.packets.at(k);
    std::cout << "\n";
  }
  std::cout << "stream connections: " << streamConnections << "\n";

  for (const auto& w : windows) {
    SCOPED_TRACE(w.moment);
    EXPECT_GT(w.datagrams, 0) << "the bound UDP generator stopped";
    if (w.moment == "not connected") {
      EXPECT_GT(w.packets.at("bound_udp"), 0) << "positive control";
      EXPECT_GT(w.packets.at("stream"), 0) << "positive control";
      EXPECT_GT(w.packets.at("tunnel_v6"), 0) << "positive control";
      EXPECT_GT(w.packets.at("bound_v6"), 0) << "positive control";
      continue;
    }
    if (w.moment == "connecting") {
      EXPECT_GT(w.packets.at("panel"), 0) << "positive control: the redeem call goes before the tunnel";
      continue;
    }
    EXPECT_GT(w.streamed, 0) << "the stream did not go on inside the tunnel";
    for (const char* k : kKinds) EXPECT_EQ(w.packets.at(k), 0) << k;
  }
}

}  // namespace
}  // namespace kestrelon::tunnel
