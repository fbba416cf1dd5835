#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/system_events.h"
#include "support/test_support.h"

namespace kestrelon::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

using kestrelon::testing::Eventually;

TEST(SystemEvents, ClockJumpMeansSleep) {
  const auto w = system_clock::now();
  const auto m = steady_clock::now();
  struct Case {
    std::chrono::milliseconds wall, mono;
    bool slept;
  } cases[] = {
      {2s, 2s, false},       // both ran
      {12s, 2s, true},       // ten seconds the monotonic clock did not see
      {11s, 2s, false},      // below the threshold
      {-3600s, 2s, false},   // the clock was set back
      {3600s, 3600s, false}, // a long busy hour, awake
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClockJumped(w, m, w + c.wall, m + c.mono, 10s), c.slept) << c.wall.count() << " / " << c.mono.count();
  }
}

// A sleep is simulated by moving the watch's wall clock ahead.
TEST(SystemEvents, ReportsAResumeOnceAfterTheClockJumps) {
  std::atomic<int> offsetS{0};
  std::atomic<int> resumes{0};
  auto watch = SystemEventWatch::Start(
      [&](SystemEvent e) {
        if (e == SystemEvent::kResumed) ++resumes;
      },
      {.clockCheck = 20ms,
       .clockJump = 5000ms,
       .wallClock = [&] { return system_clock::now() + std::chrono::seconds(offsetS.load()); }});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(resumes.load(), 0) << "nothing while awake";
  offsetS = 60;
  EXPECT_TRUE(Eventually([&] { return resumes.load() > 0; }, 2s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(resumes.load(), 1) << "one jump, one notice";
  watch.reset();
}

// Adds "default dev lo" to the main table of the calling thread's network
// namespace through netlink; false when that is refused.
bool AddDefaultRouteViaLoopback() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  if (!up) return false;

  int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl < 0) return false;
  struct {
    nlmsghdr h;
    rtmsg r;
    char attrs[64];
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_NEWROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  req.r.rtm_family = AF_INET;
  req.r.rtm_table = RT_TABLE_MAIN;
  req.r.rtm_protocol = RTPROT_BOOT;
  req.r.rtm_scope = RT_SCOPE_LINK;
  req.r.rtm_type = RTN_UNICAST;
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
  rta->rta_type = RTA_OIF;
  rta->rta_len = RTA_LENGTH(sizeof(int));
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  std::memcpy(RTA_DATA(rta), &lo, sizeof lo);
  req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(rta->rta_len);
  bool ok = ::send(nl, &req, req.h.nlmsg_len, 0) == static_cast<ssize_t>(req.h.nlmsg_len);
  char ack[512];
  ok = ok && ::recv(nl, ack, sizeof ack, 0) > 0 &&
       reinterpret_cast<nlmsghdr*>(ack)->nlmsg_type == NLMSG_ERROR &&
       static_cast<nlmsgerr*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(ack)))->error == 0;
  ::close(nl);
  return ok;
}

// A new default route in a network namespace of the test's own: noticed
// once, while the machine's own routes stay untouched.
TEST(SystemEvents, ReportsADefaultRouteChange) {
  std::string failure;
  std::atomic<int> routes{0};
  // A namespace belongs to the thread that enters it; this one is thrown
  // away with the thread.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      // A route test that cannot make its namespace would pass without
      // testing anything: it needs root, which the test machines have.
      failure = std::string("needs root for a network namespace of its own: ") + std::strerror(errno);
      return;
    }
    auto watch = SystemEventWatch::Start([&](SystemEvent e) {
      if (e == SystemEvent::kRouteChanged) ++routes;
    });
    std::this_thread::sleep_for(50ms);
    if (routes.load() != 0) failure = "a notice before any change";
    if (!AddDefaultRouteViaLoopback()) {
      failure = "could not add the route";
      return;
    }
    if (!Eventually([&] { return routes.load() > 0; }, 2s)) failure = "no notice of the new default route";
  }).join();
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace kestrelon::platform
