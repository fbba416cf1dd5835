// The watchdog, end to end through kestrelon-headless: a tunnel that stops
// carrying traffic is found within three periods and recovered, and a change
// of the default route brings a probe at once instead of at the next round.
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/connection_rig.h"

namespace kestrelon::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The echo service goes silent: the watchdog notices within three periods,
// the engine is restarted while the page says the network is at fault, and
// the connection is back once the echo answers again. An echo that never
// comes back ends in the network failure with the engine stopped.
TEST(Watchdog, DeadTunnelFoundByWatchdog) {
  for (bool returns : {true, false}) {
    SCOPED_TRACE(returns ? "echo returns" : "echo stays silent");
    Rig r(Code());
    r.Start(400ms);
    Json up = r.Connect();
    const std::int64_t since = up["since"];
    // Well while the echo answers: the watchdog shows nothing.
    r.client->Until([](const Json&) { return false; }, 1500ms);
    for (const auto& m : r.client->Messages()) EXPECT_NE(m, kRecoveringNetwork);
    auto first = r.engines();

    r.Echo("silent");
    const auto t0 = Clock::now();
    auto recovering = r.client->StatusWithMessage(kRecoveringNetwork, 10s);
    ASSERT_TRUE(recovering) << ::testing::PrintToString(r.client->Messages());
    EXPECT_LE(Clock::now() - t0, 3 * 400ms + 1500ms) << "three watchdog periods";
    EXPECT_EQ((*recovering)["data"]["connecting"], true);
    EXPECT_EQ((*recovering)["data"]["since"], since);

    if (returns) {
      r.Echo(nullptr);
      auto back = r.client->StatusWithMessage(kConnected, 10s);
      ASSERT_TRUE(back) << ::testing::PrintToString(r.client->Messages());
      EXPECT_EQ((*back)["data"]["since"], since);
      EXPECT_EQ(r.engines().size(), 1u);
      r.Finish(first);
      continue;
    }
    auto lost = r.client->StatusWithMessage(kNetworkLost, 40s);
    ASSERT_TRUE(lost) << ::testing::PrintToString(r.client->Messages());
    EXPECT_EQ((*lost)["data"]["connected"], false);
    EXPECT_EQ((*lost)["data"]["connecting"], false);
    EXPECT_EQ((*lost)["data"]["since"], 0);
    EXPECT_TRUE(r.engines().empty()) << "a dead tunnel is not left routing the machine";
    r.Finish(first);
  }
}

// Runs `command` through the shell; its exit status.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// A change of the default route, end to end: the client looks at the tunnel
// at once instead of at its next watchdog round (an hour away here). A
// tunnel that still carries traffic shows nothing; a dead one is recovered
// as the watchdog would, and comes back when the echo answers again.
//
// This process moves into a network namespace of its own first, so the
// route it adds and removes is nobody else's; that needs root (CI has it),
// and without it the test fails rather than passing untested.
TEST(Watchdog, DefaultRouteChangeProbesAtOnce) {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace of the test's own needs root: "
                                        << std::strerror(errno);
  ASSERT_EQ(Shell("ip link set lo up"), 0);
  // A second link with a default route on it, as a cable plugged in does.
  // Where veth links are missing, a default route on loopback changes the
  // same table.
  std::string add = "ip route add default dev kr0", del = "ip route del default dev kr0";
  if (Shell("ip link add kr0 type veth peer name kr1 2>/dev/null && ip link set kr0 up && ip link set kr1 up") != 0) {
    add = "ip route add default dev lo";
    del = "ip route del default dev lo";
  }

  Rig r(Code());
  r.Start(std::chrono::hours(1));
  Json up = r.Connect();
  const std::int64_t since = up["since"];
  // The watchdog listens for route changes before the first traffic figures.
  ASSERT_TRUE(r.client->Until([](const Json& j) { return j.value("event", "") == "traffic"; }, 10s));
  auto first = r.engines();
  ASSERT_EQ(first.size(), 1u);

  // While the tunnel is well, a route change brings one probe and shows nothing.
  std::size_t from = r.client->log().size();
  int probes = r.Probes();
  ASSERT_EQ(Shell(add), 0);
  for (int i = 0; i < 100 && r.Probes() == probes; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GT(r.Probes(), probes) << "no probe after the route change";
  ASSERT_EQ(Shell(del), 0);
  r.client->Until([](const Json&) { return false; }, 1500ms);
  EXPECT_TRUE(StatusesSince(*r.client, from).empty()) << ::testing::PrintToString(r.client->Messages());

  // The echo goes silent: without a route change nothing notices.
  r.Echo("silent");
  r.client->Until([](const Json&) { return false; }, 2s);
  for (const auto& m : r.client->Messages()) EXPECT_NE(m, kRecoveringNetwork);

  // One change of the default route: a probe at once, then quick ones
  // (2 s apart) until the third failure makes it a dead tunnel.
  from = r.client->log().size();
  const auto t0 = Clock::now();
  ASSERT_EQ(Shell(add), 0);
  auto recovering = r.client->StatusWithMessage(kRecoveringNetwork, 15s);
  ASSERT_TRUE(recovering) << ::testing::PrintToString(r.client->Messages());
  const auto noticed = Clock::now() - t0;
  EXPECT_LE(noticed, 8s) << "three probes after the change, not an hour's watchdog round";
  EXPECT_EQ((*recovering)["data"]["connecting"], true);
  EXPECT_EQ((*recovering)["data"]["since"], since);
  ASSERT_EQ(Shell(del), 0);

  r.Echo(nullptr);
  auto back = r.client->StatusWithMessage(kConnected, 15s);
  ASSERT_TRUE(back) << ::testing::PrintToString(r.client->Messages());
  EXPECT_EQ((*back)["data"]["since"], since);
  for (const auto& st : StatusesSince(*r.client, from)) {
    EXPECT_TRUE(st["message"] == kRecoveringNetwork || st["message"] == kConnected) << st.dump();
    EXPECT_EQ(st["since"], since) << st.dump();
  }
  auto now = r.engines();
  EXPECT_EQ(now.size(), 1u);

  // A burst of route changes brings probes at most one probe pause apart.
  const int probesBefore = r.Probes();
  const auto b0 = Clock::now();
  int changes = 0;
  for (; changes < 200 && Clock::now() - b0 < 6s; changes += 2) {
    ASSERT_EQ(Shell(add), 0);
    ASSERT_EQ(Shell(del), 0);
  }
  // A nudge within the pause after the last probe is put off to its end,
  // not dropped: a short burst on an idle machine is over before then.
  r.client->Until([](const Json&) { return false; }, 2500ms);
  const double took = std::chrono::duration<double>(Clock::now() - b0).count();
  const int burst = r.Probes() - probesBefore;
  std::cout << changes << " route changes in " << took << " s gave " << burst << " probes\n";
  EXPECT_LE(burst, 2 + static_cast<int>(took / 2.0)) << "probes closer than the 2 s pause";
  EXPECT_GE(burst, 1);

  std::vector<pid_t> seen = first;
  seen.insert(seen.end(), now.begin(), now.end());
  r.Finish(seen);
  (void)Shell("ip link del kr0 2>/dev/null");
}

}  // namespace
}  // namespace kestrelon::e2e
