// The POSIX launcher and process handle: the children the shared cases
// (process_contract.cc) run, and what only this platform is held to.
#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process_contract.h"
#include "support/test_support.h"

namespace kestrelon::platform {
namespace {

using ::kestrelon::testing::ReadAll;
using ::kestrelon::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using contract::MustLaunch;

Process Shell(const std::string& script, const OutputFile* out = nullptr,
              std::vector<std::string> extra = {}) {
  LaunchOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script, "sh"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.output = out;
  return MustLaunch(o);
}

}  // namespace

namespace contract {

Children ThisPlatform() {
  Children c;
  c.sleeper = {.program = "/bin/sleep", .args = {"30"}};
  c.endsWithFive = {.program = "/bin/sh", .args = {"-c", "sleep 0.2; exit 5"}};
  c.quick = {.program = "/bin/true"};
  c.terminated = "signal 15 (Terminated)";
  c.killed = "signal 9 (Killed)";
  c.garbage = [](const TempDir& dir) {
    testing::WriteAll(dir / "garbage", "\x01\x02 not a program");
    ::chmod((dir / "garbage").c_str(), 0755);
    return dir / "garbage";
  };
  c.exactSystemTexts = true;
  return c;
}

}  // namespace contract

namespace {

// Tests may poll; the code under test never does.
bool WaitForText(const std::string& path, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadAll(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// "Z" for a zombie, "" once the process is gone entirely.
std::string ProcState(long pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? "" : stat.substr(paren + 2, 1);
}

TEST(LaunchTest, OutputAndErrorShareTheFileAndInputIsEmpty) {
  TempDir dir;
  auto out = OutputFile::CreateTruncated(dir / "log");
  ASSERT_TRUE(out.ok()) << out.status().message();
  Process p = Shell("echo out; echo err >&2; cat; echo end", &*out);
  EXPECT_TRUE(p.WaitForExit().success());
  EXPECT_EQ(ReadAll(dir / "log"), "out\nerr\nend\n");
}

// A text given on standard input arrives whole, however much more than a
// pipe holds, with nobody left to feed it, and the child cannot change it.
TEST(LaunchTest, InputArrivesWholeAndCannotBeChanged) {
  TempDir dir;
  auto out = OutputFile::CreateTruncated(dir / "log");
  ASSERT_TRUE(out.ok());
  std::string text;
  for (int i = 0; text.size() < (std::size_t{1} << 20); ++i) text += "line " + std::to_string(i) + "\n";
  LaunchOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "cat; printf x >/proc/self/fd/0 || echo refused >&2"};
  o.output = &*out;
  o.input = text;
  Process p = MustLaunch(o);
  EXPECT_TRUE(p.WaitForExit().success());
  EXPECT_EQ(ReadAll(dir / "log").substr(0, text.size()), text);
  EXPECT_THAT(ReadAll(dir / "log").substr(text.size()), HasSubstr("refused"));
}

TEST(LaunchTest, CreateTruncatedEmptiesAnOldFile) {
  TempDir dir;
  testing::WriteAll(dir / "log", "old contents");
  auto out = OutputFile::CreateTruncated(dir / "log");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(ReadAll(dir / "log"), "");
  auto missing = OutputFile::CreateTruncated(dir / "no/such/folder/log");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "open " + (dir / "no/such/folder/log") + ": No such file or directory");
}

// A descriptor this process left inheritable must not reach the child.
TEST(LaunchTest, OnlyTheThreeStandardDescriptorsReachTheChild) {
  TempDir dir;
  int leaked = ::open((dir / "leak-marker").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // no O_CLOEXEC on purpose

  auto out = OutputFile::CreateTruncated(dir / "fds");
  ASSERT_TRUE(out.ok());
  LaunchOptions o;
  o.program = "/bin/ls";
  o.args = {"-l", "/proc/self/fd/"};
  o.output = &*out;
  EXPECT_TRUE(MustLaunch(o).WaitForExit().success());
  ::close(leaked);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  std::map<int, std::string> fds;
  std::istringstream lines(ReadAll(dir / "fds"));
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto space = line.rfind(' ', arrow - 1);
    fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1], dir / "fds");
  EXPECT_EQ(fds[2], dir / "fds");
  for (const auto& [fd, target] : fds) {
    // ls's own listing is the one extra descriptor allowed.
    if (fd > 2) {
      EXPECT_THAT(target, StartsWith("/proc/")) << "fd " << fd << " leaked";
    }
  }
}

TEST(LaunchTest, WithoutAFileOutputIsDiscarded) {
  TempDir dir;
  // $$ is the shell, whose descriptors are the ones the launcher set up.
  Process p = Shell("x=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$x\" > \"$1\"", nullptr,
                    {dir / "where"});
  EXPECT_TRUE(p.WaitForExit().success());
  EXPECT_EQ(ReadAll(dir / "where"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(LaunchTest, ArgumentsArriveVerbatimInTheWorkingDirectory) {
  TempDir dir;
  auto out = OutputFile::CreateTruncated(dir / "log");
  ASSERT_TRUE(out.ok());
  LaunchOptions o;
  o.program = "sh";
  o.searchPath = true;
  o.args = {"-c", "pwd; printf '[%s]' \"$@\"", "sh", "a b", "", "it's \"quoted\"", "*", "$HOME"};
  o.workingDir = dir.str();
  o.output = &*out;
  EXPECT_TRUE(MustLaunch(o).WaitForExit().success());
  EXPECT_EQ(ReadAll(dir / "log"), std::filesystem::canonical(dir.str()).string() +
                                      "\n[a b][][it's \"quoted\"][*][$HOME]");
}

// Beside the cases every platform shares: a file that is no program
// because it is not marked as one.
TEST(LaunchTest, AFileNotMarkedAsAProgramIsAnOrdinaryError) {
  TempDir dir;
  testing::WriteAll(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "not-executable").c_str(), 0644);
  auto p = Launch({.program = dir / "not-executable"});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message(), "exec " + (dir / "not-executable") + ": Permission denied");
}

TEST(ProcessTest, KillEndsAChildThatIgnoresTerminate) {
  TempDir dir;
  auto out = OutputFile::CreateTruncated(dir / "log");
  ASSERT_TRUE(out.ok());
  Process p = Shell("trap '' TERM; echo ready; exec sleep 30", &*out);
  ASSERT_TRUE(WaitForText(dir / "log", "ready"));
  p.Terminate();
  EXPECT_FALSE(p.WaitForExitWithTimeout(300ms).has_value());
  p.Kill();
  auto e = p.WaitForExitWithTimeout(5s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->signal, SIGKILL);
  EXPECT_EQ(e->ToStatus().message(), "signal 9 (Killed)");
}

TEST(RunAndWaitTest, ReturnsTheExitCodeOrWhyThereIsNone) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::chrono::milliseconds> limit;
    int code;          // when ok
    std::string want;  // error text, empty when ok
  } cases[] = {
      {"true", {}, std::nullopt, 0, ""},
      {"sh", {"-c", "exit 7"}, std::nullopt, 7, ""},
      {"sh", {"-c", "echo noise; echo more >&2; exit 3"}, 5s, 3, ""},
      {"sh", {"-c", "kill -9 $$"}, std::nullopt, 0, "sh: signal 9 (Killed)"},
      {"kestrelon-no-such-program", {}, std::nullopt, 0,
       "exec kestrelon-no-such-program: No such file or directory"},
      {"sleep", {"30"}, 200ms, 0, "sleep: no end within 200 ms"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = RunAndWait(c.program, c.args, c.limit);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.program << ": " << r.status().message();
      EXPECT_EQ(*r, c.code) << c.args.back();
    } else {
      ASSERT_FALSE(r.ok()) << c.program;
      EXPECT_EQ(r.status().message(), c.want);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.program;
  }
}

// Leftovers are the processes that run this very program file: an orphan
// left from an earlier run and our own child end, one that ignores the
// terminate request is forced after the grace time, and a program of the
// same name in another folder (another client's engine) is left alone.
TEST(KillLeftoverProcessesTest, EndsWhatRunsThatProgramFileOnly) {
  TempDir dir;
  const std::string name = "kestrelon-leftover-" + std::to_string(::getpid());
  const std::string exe = dir / name;
  const std::string elsewhere = dir / ("other/" + name);
  std::filesystem::create_directories(dir / "other");
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::copy_file("/bin/sleep", elsewhere);

  // Orphans, as engines left over from an earlier run would be; the second
  // ignores SIGTERM (the ignored disposition survives exec).
  auto r = RunAndWait("sh", {"-c",
                             "\"$0\" 30 </dev/null >/dev/null 2>&1 & echo $! > \"$1\"; "
                             "(trap '' TERM; exec \"$0\" 30 </dev/null >/dev/null 2>&1) & echo $! > \"$2\"",
                             exe, dir / "orphan.pid", dir / "stubborn.pid"});
  ASSERT_TRUE(r.ok() && *r == 0) << r.status().message();
  const long orphan = std::stol(ReadAll(dir / "orphan.pid"));
  const long stubborn = std::stol(ReadAll(dir / "stubborn.pid"));
  // The shell may return before its background children have run exec;
  // until then they still carry the shell's executable.
  for (long pid : {orphan, stubborn}) {
    const std::filesystem::path link = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code gone;
    for (int i = 0; i < 500 && std::filesystem::read_symlink(link, gone) != exe; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  Process child = MustLaunch({.program = exe, .args = {"30"}});
  Process bystander = MustLaunch({.program = elsewhere, .args = {"30"}});

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KillLeftoverProcesses(exe, 300ms, 2s), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Our own child is still ours to reap, and it was asked, not forced.
  auto ended = child.WaitForExitWithTimeout(0ms);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_EQ(ended->error, "");
  EXPECT_THAT(ProcState(orphan), ::testing::AnyOf("", "Z"));
  EXPECT_THAT(ProcState(stubborn), ::testing::AnyOf("", "Z"));
  EXPECT_FALSE(bystander.WaitForExitWithTimeout(0ms).has_value()) << "same name, another program file";
  bystander.Kill();
  bystander.WaitForExit();

  EXPECT_EQ(KillLeftoverProcesses(exe), 0);
  EXPECT_EQ(KillLeftoverProcesses(dir / "missing"), 0);
}

}  // namespace
}  // namespace kestrelon::platform
