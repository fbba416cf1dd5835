#include "engine/singbox_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kestrelon::engine {
namespace {

namespace fs = std::filesystem;
using ::kestrelon::testing::ReadAll;
using ::kestrelon::testing::TempDir;
using ::kestrelon::testing::WriteAll;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gone from the process table, or a zombie nobody has reaped yet.
bool Gone(long pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// Real engines (the stand-in child) in a temporary program folder of this
// test's own, so leftover removal never touches anybody else's.
class SingboxManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(exe_dir_);
    fs::create_directories(pid_dir_);
    fs::copy_file(KESTRELON_TEST_ENGINE_CHILD, bin_path());
  }

  // A failed test must not leave engines behind.
  void TearDown() override { platform::KillLeftoverProcesses(bin_path()); }

  std::string bin_path() const { return exe_dir_ + "/" + name_; }

  std::unique_ptr<SingboxManager> Make(std::chrono::milliseconds stopTimeout = 300ms) {
    auto m = std::make_unique<SingboxManager>(SingboxManagerOptions{
        .exeDir = exe_dir_, .dataDir = data_dir_, .engineFileName = name_, .stopTimeout = stopTimeout});
    m->SetOnExit([this](Status s) {
      std::lock_guard lock(mu_);
      reports_.push_back(s);
      cv_.notify_all();
    });
    return m;
  }

  // The engine's behaviour for the next launches (words of test_engine_child).
  void Configure(SingboxManager& m, const std::string& words) {
    ASSERT_TRUE(m.WriteConfig(words + " piddir " + pid_dir_).ok());
  }

  // Waits until an engine not in `seen` has announced itself; adds it there.
  long NextPid(std::set<long>& seen) {
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      for (const auto& e : fs::directory_iterator(pid_dir_)) {
        std::string f = e.path().filename().string();
        if (f[0] == '.') continue;
        long pid = std::stol(f);
        if (seen.insert(pid).second) return pid;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no engine announced itself";
    return 0;
  }

  // Engines of ours in the process table, found by their program file, so
  // also those stopped before they could announce themselves.
  int EnginesAlive() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      auto exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe == bin_path() && !Gone(std::stol(e.path().filename().string()))) ++n;
    }
    return n;
  }

  std::vector<Status> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  bool WaitForReports(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reports_.size() >= n; });
  }

  TempDir dir_;
  const std::string exe_dir_ = dir_ / "program";
  const std::string data_dir_ = dir_ / "data/Kestrelon";
  const std::string pid_dir_ = dir_ / "pids";
  const std::string name_ = "kestrelon-test-engine-" + std::to_string(::getpid());
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> reports_;  // guarded by mu_
};

TEST_F(SingboxManagerTest, StartsTheEngineInTheProgramFolderWithItsOutputInTheLog) {
  auto m = Make();
  EXPECT_EQ(m->binPath(), exe_dir_ + "/" + name_);
  EXPECT_EQ(m->configPath(), data_dir_ + "/config.json");
  EXPECT_EQ(m->LogPath(), data_dir_ + "/singbox.log");
  m->Stop();  // before any launch: nothing to do
  Configure(*m, "");
  ASSERT_TRUE(m->Start().ok());
  EXPECT_TRUE(m->Running());
  std::set<long> seen;
  long pid = NextPid(seen);
  EXPECT_EQ(ReadAll(m->LogPath()),
            "engine stdout args=run -c stdin cwd=" + exe_dir_ + "\nengine stderr\n");

  m->Stop();
  EXPECT_FALSE(m->Running());
  EXPECT_TRUE(Gone(pid));
  auto again = Clock::now();
  m->Stop();
  EXPECT_LT(Clock::now() - again, 100ms);
  std::this_thread::sleep_for(100ms);  // room for a wrong report
  EXPECT_TRUE(Reports().empty());
}

// However the old engine's watcher is scheduled against the new launch, the
// stopped engine is never reported and never marks the new one as ended.
TEST_F(SingboxManagerTest, StartWhileRunningReplacesTheEngineWithoutAReport) {
  auto m = Make();
  Configure(*m, "");
  std::set<long> seen;
  long previous = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(m->Start().ok());
    long pid = NextPid(seen);
    if (previous != 0) {
      EXPECT_TRUE(Gone(previous)) << "launch " << i;
    }
    EXPECT_TRUE(m->Running());
    previous = pid;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(m->Running());
  EXPECT_FALSE(Gone(previous));
  EXPECT_TRUE(Reports().empty());
  m->Stop();
  EXPECT_TRUE(Gone(previous));
}

// Each Start stops whatever the others launched, so however they interleave
// one engine is left, and Stop ends it.
TEST_F(SingboxManagerTest, OverlappingStartsLeaveOneEngine) {
  auto m = Make();
  Configure(*m, "");
  for (int round = 0; round < 3; ++round) {
    {
      std::vector<std::jthread> starters;
      for (int t = 0; t < 3; ++t) {
        starters.emplace_back([&] {
          for (int i = 0; i < 4; ++i) EXPECT_TRUE(m->Start().ok());
        });
      }
    }
    EXPECT_EQ(EnginesAlive(), 1) << "round " << round;
    EXPECT_TRUE(m->Running());
    m->Stop();
    EXPECT_EQ(EnginesAlive(), 0);
  }
  EXPECT_TRUE(Reports().empty());
}

// Holds the next launch it is armed for in flight, at the point where the
// engine file is checked and its process not yet made.
class LaunchGate {
 public:
  std::function<void()> Hook() {
    return [this] {
      std::unique_lock lock(mu_);
      if (!armed_) return;
      armed_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    };
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return held_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, held_ = false, open_ = false;  // guarded by mu_
};

// Whether thread `tid` of this process sleeps in a lock or condition wait.
bool WaitingOnAFutex(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  if (ReadAll(task + "/wchan").find("futex") != std::string::npos) return true;
  // Where the kernel hides wait channels, a sleeping thread is the sign.
  std::string stat = ReadAll(task + "/stat");
  auto paren = stat.rfind(')');
  return ReadAll(task + "/wchan") == "0" && paren != std::string::npos && stat.compare(paren + 2, 1, "S") == 0;
}

// A launch in flight holds no lock. A Stop that comes then waits for the
// engine to exist and ends it; a second Start waits for it and replaces it,
// so one engine is left.
TEST_F(SingboxManagerTest, AStopOrAStartDuringALaunchInFlightWaitsForIt) {
  enum class Then { kStop, kStart };
  struct Case {
    const char* what;
    bool runningBefore;  // the launch in flight replaces a running engine
    Then then;
  } cases[] = {
      {"a Stop during the first launch", false, Then::kStop},
      {"a Stop during a launch that replaces an engine", true, Then::kStop},
      {"a second Start during the first launch", false, Then::kStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaunchGate gate;
    auto m = std::make_unique<SingboxManager>(SingboxManagerOptions{.exeDir = exe_dir_,
                                                                    .dataDir = data_dir_,
                                                                    .engineFileName = name_,
                                                                    .stopTimeout = 3000ms,
                                                                    .beforeLaunch = gate.Hook()});
    auto report = [this](Status s) {
      std::lock_guard lock(mu_);
      reports_.push_back(s);
    };
    m->SetOnExit(report);
    Configure(*m, "");
    if (c.runningBefore) {
      ASSERT_TRUE(m->Start().ok());
    }

    gate.Arm();
    auto first = std::async(std::launch::async, [&] { return m->Start(); });
    ASSERT_TRUE(gate.WaitHeld());
    // The exit handler is set under the supervisor's lock.
    auto handler = std::async(std::launch::async, [&] { m->SetOnExit(report); });
    if (handler.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the lock is held across the launch";
      gate.Open();  // lets the launch, and so the test, end
      continue;
    }

    std::atomic<pid_t> otherThread{0};
    auto other = std::async(std::launch::async, [&] {
      otherThread = static_cast<pid_t>(::gettid());
      if (c.then == Then::kStart) return m->Start();
      m->Stop();
      return Status::OK();
    });
    // Let the other call reach its wait before the launch goes on.
    const auto deadline = Clock::now() + 5s;
    while ((otherThread == 0 || !WaitingOnAFutex(otherThread)) && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(other.wait_for(0ms), std::future_status::ready) << "returned before the launch was done";

    gate.Open();
    EXPECT_TRUE(first.get().ok());
    EXPECT_TRUE(other.get().ok());
    const bool oneLeft = c.then == Then::kStart;
    EXPECT_EQ(EnginesAlive(), oneLeft ? 1 : 0);
    EXPECT_EQ(m->Running(), oneLeft);
    m.reset();  // joins the watchers: every report has been made
    EXPECT_EQ(EnginesAlive(), 0);
    EXPECT_TRUE(Reports().empty()) << "an engine we stopped was reported as ended";
  }
}

TEST_F(SingboxManagerTest, AnUnexpectedEndIsReportedOnceWithTheWaitResult) {
  struct Case {
    std::string words;
    bool kill_from_outside;
    std::string want;  // empty: an OK result
  } cases[] = {
      {"after 100 exit 3", false, "exit status 3"},
      {"after 100 exit 0", false, ""},
      {"", true, "signal 9 (Killed)"},
  };
  auto m = Make();
  std::set<long> seen;
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Configure(*m, c.words);
    ASSERT_TRUE(m->Start().ok());  // also from the exited-unexpectedly state
    long pid = NextPid(seen);
    if (c.kill_from_outside) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(WaitForReports(++n));
    std::this_thread::sleep_for(200ms);  // room for a second report
    auto reports = Reports();
    ASSERT_EQ(reports.size(), n);
    EXPECT_EQ(reports.back().ok(), c.want.empty());
    EXPECT_EQ(reports.back().message(), c.want);
    EXPECT_FALSE(m->Running());
    auto stop = Clock::now();
    m->Stop();
    EXPECT_LT(Clock::now() - stop, 100ms);
  }
}

TEST_F(SingboxManagerTest, StopKillsAnEngineThatIgnoresTerminate) {
  for (auto timeout : {300ms, 3000ms}) {
    SCOPED_TRACE(timeout.count());
    auto m = Make(timeout);
    Configure(*m, "ignore-term");
    ASSERT_TRUE(m->Start().ok());
    std::set<long> seen;
    long pid = NextPid(seen);  // announced after SIGTERM is ignored
    auto start = Clock::now();
    m->Stop();
    auto took = Clock::now() - start;
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, timeout + 1s);
    EXPECT_TRUE(Gone(pid));
    EXPECT_FALSE(m->Running());
    fs::remove(pid_dir_ + "/" + std::to_string(pid));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Reports().empty());
}

// The engine and the hold end together: two that ignore the request cost
// one stop timeout, not one each.
TEST_F(SingboxManagerTest, StoppedTogetherTheyShareOneTimeout) {
  constexpr auto kTimeout = 1000ms;
  auto engine = Make(kTimeout);
  auto hold = std::make_unique<SingboxManager>(SingboxManagerOptions{.exeDir = exe_dir_,
                                                                     .dataDir = data_dir_,
                                                                     .engineFileName = name_,
                                                                     .stopTimeout = kTimeout,
                                                                     .configFileName = "hold.json",
                                                                     .logFileName = "hold.log"});
  Configure(*engine, "ignore-term");
  ASSERT_TRUE(hold->WriteConfig("ignore-term piddir " + pid_dir_).ok());
  ASSERT_TRUE(engine->Start().ok());
  ASSERT_TRUE(hold->Start().ok());
  std::set<long> seen;
  const long first = NextPid(seen), second = NextPid(seen);
  const auto start = Clock::now();
  StopTogether({engine.get(), hold.get()});
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kTimeout);
  EXPECT_LT(took, kTimeout + 800ms) << "waited for each in turn";
  EXPECT_TRUE(Gone(first));
  EXPECT_TRUE(Gone(second));
  EXPECT_FALSE(engine->Running());
  EXPECT_FALSE(hold->Running());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SingboxManagerTest, TheLogIsEmptiedAtEveryLaunchAlsoOneThatFails) {
  auto m = Make();
  Configure(*m, "");
  WriteAll(m->LogPath(), "left from last time\n");
  ASSERT_TRUE(m->Start().ok());
  std::set<long> seen;
  long first = NextPid(seen);
  EXPECT_THAT(ReadAll(m->LogPath()), Not(HasSubstr("left from last time")));

  // The engine file turns into something that cannot be executed.
  fs::remove(bin_path());
  WriteAll(bin_path(), "not a program");
  fs::permissions(bin_path(), fs::perms::owner_all);
  Status s = m->Start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "启动失败：exec " + bin_path() + ": Exec format error");
  EXPECT_EQ(ReadAll(m->LogPath()), "");
  EXPECT_TRUE(Gone(first));  // the running engine was stopped first
  EXPECT_FALSE(m->Running());

  // A log that cannot be opened costs the output, not the launch.
  fs::remove(bin_path());
  fs::copy_file(KESTRELON_TEST_ENGINE_CHILD, bin_path());
  fs::remove(m->LogPath());
  fs::create_directory(m->LogPath());
  ASSERT_TRUE(m->Start().ok());
  long second = NextPid(seen);
  EXPECT_TRUE(m->Running());
  m->Stop();
  EXPECT_TRUE(Gone(second));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SingboxManagerTest, MissingEngineOrConfigurationLeavesTheRunningEngineAlone) {
  auto m = Make();
  Configure(*m, "");
  struct Case {
    std::string missing;
    std::string want;
  } cases[] = {
      // The folder is named: an installed client's folder is not the user's choice.
      {bin_path(), "找不到 " + name_ + "（请把它放到程序目录 " + exe_dir_ + "，见 README）"},
  };
  ASSERT_TRUE(m->Start().ok());
  std::set<long> seen;
  long pid = NextPid(seen);
  for (const auto& c : cases) {
    fs::rename(c.missing, c.missing + ".away");
    Status s = m->Start();
    fs::rename(c.missing + ".away", c.missing);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.want);
    EXPECT_TRUE(m->Running());
    EXPECT_FALSE(Gone(pid));
  }
  // Nothing written by this supervisor: the file left from another is no
  // configuration of its own.
  Status unwritten = Make()->Start();
  ASSERT_FALSE(unwritten.ok());
  EXPECT_EQ(unwritten.message(), "尚未生成配置，请先兑换匹配码");
  EXPECT_FALSE(Gone(pid));
  m->Stop();
}

// The engine runs with the client's rights: one that others may replace, or
// in a folder they may write to or put another in the place of, is never
// launched.
TEST_F(SingboxManagerTest, AnEngineOthersMayChangeIsNotLaunched) {
  auto m = Make();
  Configure(*m, "");
  for (const std::string& path : {dir_.str(), exe_dir_, bin_path()}) {
    SCOPED_TRACE(path);
    fs::permissions(path, fs::perms::others_write, fs::perm_options::add);
    Status s = m->Start();
    fs::permissions(path, fs::perms::others_write, fs::perm_options::remove);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "拒绝启动 sing-box：" + path + " 可被所有用户改写，请把程序装到只有管理员能改写的文件夹（见 README）");
    EXPECT_FALSE(m->Running());
    EXPECT_EQ(EnginesAlive(), 0);
  }
  EXPECT_TRUE(m->Start().ok()) << "the same folder passes once it is closed again";
  m->Stop();
}

TEST_F(SingboxManagerTest, DestroyingTheManagerStopsTheEngine) {
  auto m = Make(3000ms);
  Configure(*m, "");
  ASSERT_TRUE(m->Start().ok());
  std::set<long> seen;
  long pid = NextPid(seen);
  auto start = Clock::now();
  m.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(Gone(pid));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SingboxManagerTest, KillOrphansEndsEnginesLeftFromAnEarlierRun) {
  auto m = Make();
  Configure(*m, "ignore-term");
  auto r = platform::RunAndWait("sh", {"-c", "\"$0\" run -c \"$1\" >/dev/null 2>&1 &", bin_path(), m->configPath()});
  ASSERT_TRUE(r.ok() && *r == 0);
  std::set<long> seen;
  long orphan = NextPid(seen);
  EXPECT_FALSE(Gone(orphan));
  m->KillOrphans();
  EXPECT_TRUE(Gone(orphan));
  auto start = Clock::now();
  m->KillOrphans();  // none left
  EXPECT_LT(Clock::now() - start, 500ms);
}

// Stopping the old engine takes a while; a program folder put in the place
// of the checked one meanwhile, by someone who may change a folder above it,
// is checked again and never launched.
TEST_F(SingboxManagerTest, AProgramFolderSwappedWhileTheOldEngineStopsIsNotLaunched) {
  auto m = Make(2000ms);
  const std::string termed = dir_ / "termed";
  Configure(*m, "termfile " + termed);
  ASSERT_TRUE(m->Start().ok());
  std::set<long> seen;
  const long old = NextPid(seen);
  ASSERT_GT(old, 0);
  // Theirs: a copy of the engine in a folder that everyone may write to.
  const std::string theirs = dir_ / "theirs";
  fs::create_directories(theirs);
  fs::copy_file(bin_path(), theirs + "/" + name_);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  std::jthread swap([&] {
    while (!fs::exists(termed)) std::this_thread::sleep_for(1ms);
    fs::rename(exe_dir_, exe_dir_ + ".old");
    fs::create_directory_symlink(theirs, exe_dir_);
    ::kill(static_cast<pid_t>(old), SIGKILL);
  });
  Status s = m->Start();
  swap.join();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr(theirs + " 可被所有用户改写"));
  EXPECT_FALSE(m->Running());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto exe = fs::read_symlink(e.path() / "exe", ec);
    EXPECT_NE(exe, fs::path(theirs + "/" + name_)) << "their engine runs as " << e.path();
  }
  platform::KillLeftoverProcesses(theirs + "/" + name_);
}

// config.json lies in the user's folder, where any of their programs may
// change it: every launch, the first and one after an unexpected end alike,
// runs the text the client wrote, never what lies in the file.
TEST_F(SingboxManagerTest, LaunchesRunTheTextWrittenNotTheFile) {
  auto m = Make();
  Configure(*m, "");
  EXPECT_EQ(m->Config(), " piddir " + pid_dir_);
  // Swapped between the writing and the launch: the engine would end at once.
  WriteAll(m->configPath(), "exit 7");
  ASSERT_TRUE(m->Start().ok());
  std::set<long> seen;
  const long first = NextPid(seen);
  ASSERT_GT(first, 0);
  ::kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(WaitForReports(1));
  // The relaunch after that end still runs what was written.
  ASSERT_TRUE(m->Start().ok());
  NextPid(seen);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(m->Running());
  EXPECT_EQ(Reports().size(), 1u);
  m->Stop();
}

TEST_F(SingboxManagerTest, WriteConfigReplacesTheFileWhole) {
  auto m = Make();
  ASSERT_TRUE(m->WriteConfig("{}").ok());  // creates the data folder
  EXPECT_EQ(ReadAll(m->configPath()), "{}");
  struct stat st;
  ASSERT_EQ(::stat(m->configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string a(200000, 'a'), b(150000, 'b');
  std::atomic<bool> torn{false};
  {
    std::jthread reader([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::string now = ReadAll(m->configPath());
        if (now != a && now != b && now != "{}") torn = true;
      }
    });
    std::vector<std::jthread> writers;
    for (const std::string* text : {&a, &b}) {
      writers.emplace_back([&, text] {
        for (int i = 0; i < 30; ++i) EXPECT_TRUE(m->WriteConfig(*text).ok());
      });
    }
  }
  EXPECT_FALSE(torn);
  std::string last = ReadAll(m->configPath());
  EXPECT_TRUE(last == a || last == b);

  WriteAll(dir_ / "blocker", "a file where a folder should be");
  auto blocked = std::make_unique<SingboxManager>(
      SingboxManagerOptions{.exeDir = exe_dir_, .dataDir = dir_ / "blocker/data"});
  EXPECT_FALSE(blocked->WriteConfig("{}").ok());
}

}  // namespace
}  // namespace kestrelon::engine
