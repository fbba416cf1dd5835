// The cases every launcher and process handle is held to
// (process_contract.h): launch failures as ordinary errors, and a child's
// end as every waiter, a stop request and the two ways of ending see it.
#include "platform/process_contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace kestrelon::platform::contract {
namespace {

using ::kestrelon::testing::TempDir;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(LaunchTest, ProgramsThatCannotStartAreOrdinaryErrors) {
  const Children children = ThisPlatform();
  TempDir dir;
  const std::string garbage = children.garbage(dir);
  ::kestrelon::testing::WriteAll(dir / "a-file", "not a folder");
  const std::string missing = dir / ("missing" + children.exeSuffix);
  struct Case {
    std::string program;
    bool searchPath;
    std::string workingDir;
    std::string prefix;
    std::string rest;  // as strerror words it
  } cases[] = {
      {missing, false, "", "exec " + missing + ": ", "No such file or directory"},
      {"kestrelon-no-such-program", true, "", "exec kestrelon-no-such-program: ", "No such file or directory"},
      {garbage, false, "", "exec " + garbage + ": ", "Exec format error"},
      {children.quick.program, false, dir / "missing", "chdir " + (dir / "missing") + ": ",
       "No such file or directory"},
      {children.quick.program, false, dir / "a-file", "chdir " + (dir / "a-file") + ": ", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    LaunchOptions o = children.quick;
    o.program = c.program;
    o.searchPath = c.searchPath;
    o.workingDir = c.workingDir;
    auto p = Launch(o);
    ASSERT_FALSE(p.ok());
    if (children.exactSystemTexts) {
      EXPECT_EQ(p.status().message(), c.prefix + c.rest);
    } else {
      EXPECT_THAT(p.status().message(), StartsWith(c.prefix));
      EXPECT_GT(p.status().message().size(), c.prefix.size() + 3) << p.status().message();
    }
  }
}

TEST(ProcessTest, TerminateEndsAWaitingChild) {
  const Children children = ThisPlatform();
  Process p = MustLaunch(children.sleeper);
  EXPECT_FALSE(p.WaitForExitWithTimeout(50ms).has_value());
  const auto start = std::chrono::steady_clock::now();
  p.Terminate();
  auto e = p.WaitForExitWithTimeout(5s);
  ASSERT_TRUE(e.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(e->ToStatus().message(), children.terminated);
  p.Kill();  // harmless once it has ended
  auto late = p.WaitForExitWithTimeout(0ms);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->ToStatus().message(), children.terminated);
}

// The exit watcher and a stop wait on one child at once; each must see the
// same end, and a late wait must not find the child stolen.
TEST(ProcessTest, EveryWaiterSeesTheSameEndAndLateWaitsReturnAtOnce) {
  Process p = MustLaunch(ThisPlatform().endsWithFive);
  std::vector<ExitStatus> seen(5);
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&, i] { seen[i] = p.WaitForExit(); });
    waiters.emplace_back([&] { seen[3] = *p.WaitForExit(std::stop_token()); });
    waiters.emplace_back([&] {
      std::stop_source never;
      seen[4] = p.WaitForExit(never.get_token()).value_or(ExitStatus{.error = "stopped"});
    });
    auto mine = p.WaitForExitWithTimeout(10s);
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->code, 5);
  }
  for (const auto& e : seen) {
    EXPECT_EQ(e.code, 5);
    EXPECT_EQ(e.error, "");
    EXPECT_FALSE(e.success());
    EXPECT_EQ(e.ToStatus().message(), "exit status 5");
  }
  p.Terminate();  // harmless once reaped
  p.Kill();
  auto late = p.WaitForExitWithTimeout(0ms);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->code, 5);
}

TEST(ProcessTest, AStopRequestEndsAWaitButNotTheChild) {
  const Children children = ThisPlatform();
  Process p = MustLaunch(children.sleeper);
  std::optional<ExitStatus> seen{ExitStatus{}};
  std::jthread waiter([&](std::stop_token stop) { seen = p.WaitForExit(stop); });
  std::this_thread::sleep_for(50ms);
  waiter.request_stop();
  waiter.join();
  EXPECT_FALSE(seen.has_value());
  EXPECT_FALSE(p.WaitForExitWithTimeout(0ms).has_value());
  p.Kill();
  EXPECT_EQ(p.WaitForExit().ToStatus().message(), children.killed);
}

// A stop request that lands while the wait is ending races the stop
// callback's removal; that must never hang (it did on Windows with the
// toolchain's default semaphores).
TEST(ProcessTest, StopRequestsRacingTheWaitNeverHang) {
  const Children children = ThisPlatform();
  Process p = MustLaunch(children.sleeper);
  for (int i = 0; i < 300; ++i) {
    std::stop_source stop;
    std::jthread waiter([&] { EXPECT_FALSE(p.WaitForExit(stop.get_token()).has_value()); });
    stop.request_stop();
  }
  p.Kill();
  EXPECT_EQ(p.WaitForExit().ToStatus().message(), children.killed);
}

}  // namespace
}  // namespace kestrelon::platform::contract
