#include "engine/singbox_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/sleep.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/program_folder.h"

namespace kestrelon::engine {

namespace {

// Once killed, an engine is normally gone within milliseconds; waiting that
// long keeps the next launch from meeting a dying engine that still holds
// the tunnel device and the control port.
constexpr std::chrono::milliseconds kKilledGrace{500};

// Where the engine needs a driver file beside it, the text names that file;
// elsewhere it names the folder that was looked in, which an installed client
// chose and the user did not.
std::string MissingEngineText(const std::string& engine, const std::string& folder) {
  const std::string driver = platform::TunDriverFile();
  if (!driver.empty()) return "找不到 " + engine + "（请把它和 " + driver + " 放到程序同目录，见 README）";
  return "找不到 " + engine + "（请把它放到程序目录 " + folder + "，见 README）";
}

Status RefusedText(const Status& s) {
  return Status::Error("拒绝启动 sing-box：" + s.message() + "，请把程序装到只有管理员能改写的文件夹（见 README）");
}

}  // namespace

// One successful launch. The manager's current_ and the launch's exit
// watcher share it; the process handle may be waited on from both.
struct SingboxManager::Launch {
  Launch(platform::Process p, platform::OutputFile f) : process(std::move(p)), log(std::move(f)) {}

  const platform::Process process;
  platform::OutputFile log;          // guarded by the manager's mu_; closed by the watcher
  std::atomic<bool> watched{false};  // the watcher thread has nothing left to do
};

SingboxManager::SingboxManager(SingboxManagerOptions options) : options_(std::move(options)) {}

SingboxManager::~SingboxManager() {
  Stop();
  std::vector<std::pair<std::shared_ptr<Launch>, std::jthread>> watchers;
  {
    MutexLock lock(mu_);
    watchers.swap(watchers_);
  }
  for (auto& [launch, thread] : watchers) {
    thread.request_stop();
    // A handler that destroys the manager runs on a watcher; that watcher
    // touches only its own launch from here on.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
  }
}

void SingboxManager::SetOnExit(std::function<void(Status)> onExit) {
  MutexLock lock(mu_);
  onExit_ = std::move(onExit);
}

std::string SingboxManager::binPath() const {
  return platform::JoinPath(options_.exeDir, options_.engineFileName);
}

std::string SingboxManager::configPath() const {
  return platform::JoinPath(options_.dataDir, options_.configFileName);
}

std::string SingboxManager::LogPath() const {
  return platform::JoinPath(options_.dataDir, options_.logFileName);
}

Status SingboxManager::WriteConfig(const std::string& text) {
  MutexLock lock(configMu_);
  if (Status s = platform::MakeDirs(options_.dataDir); !s.ok()) return s;
  if (Status s = platform::WriteFileAtomic(configPath(), text, 0600); !s.ok()) return s;
  config_ = text;
  return Status::OK();
}

std::string SingboxManager::Config() const {
  MutexLock lock(configMu_);
  return config_;
}

Status SingboxManager::Start() {
  // Checked before anything is stopped, so a running engine survives a
  // launch that could never succeed.
  if (!platform::CanStat(binPath())) {
    return Status::Error(MissingEngineText(options_.engineFileName, options_.exeDir));
  }
  // The data folder is the user's: any program of theirs may change a file
  // there between its writing and the engine's reading. The engine reads
  // the text this client checked from its standard input instead.
  std::string config = Config();
  if (config.empty()) return Status::Error("尚未生成配置，请先兑换匹配码");
  // The engine runs with the client's rights; one that others could replace
  // would run their code with them.
  if (Status s = platform::CheckOnlyAdminsCanChange(
          {options_.exeDir, binPath(), platform::JoinPath(options_.exeDir, platform::TunDriverFile())});
      !s.ok()) {
    return RefusedText(s);
  }

  ClaimLaunch();
  // Without the lock, so the exit watchers never wait for a process to be
  // made; Stop, Running, Pid and other Starts wait for this launch's outcome.
  Result<std::shared_ptr<Launch>> launched = LaunchEngine(std::move(config));
  std::string watcherFailure;
  {
    MutexLock lock(mu_);
    if (launched.ok()) {
      // Made under the lock, so the watcher cannot see the end of a launch
      // that is not yet the current one.
      try {
        std::jthread watcher([this, launch = *launched](std::stop_token stop) { Watch(std::move(stop), launch); });
        current_ = *launched;
        running_ = true;
        wantUp_ = true;
        watchers_.emplace_back(*launched, std::move(watcher));
      } catch (const std::system_error& e) {
        watcherFailure = e.what();
      }
    }
    if (watcherFailure.empty()) {
      launching_ = false;
      launched_.notify_all();
    }
  }
  if (!launched.ok()) return launched.status();
  if (watcherFailure.empty()) return Status::OK();
  // An engine nobody watches must not be left running; the next launch waits
  // until it is gone.
  (*launched)->process.Kill();
  (*launched)->process.WaitForExitWithTimeout(kKilledGrace);
  MutexLock lock(mu_);
  launching_ = false;
  launched_.notify_all();
  return Status::Error("启动失败：" + watcherFailure);
}

void SingboxManager::ClaimLaunch() {
  MutexLock lock(mu_);
  // Another Start may launch while we stop; loop until nothing runs and
  // nothing is being launched, so overlapping Starts never leave two engines.
  for (;;) {
    if (launching_) {
      launched_.wait(lock);
    } else if (running_) {
      lock.unlock();
      Stop();
      lock.lock();
    } else {
      break;
    }
  }
  JoinFinishedWatchersLocked();
  launching_ = true;
}

Result<std::shared_ptr<SingboxManager::Launch>> SingboxManager::LaunchEngine(std::string config) {
  // Checked again now that the old engine is gone, and the very file checked
  // is what runs: stopping takes long enough for someone who may change a
  // folder above to put another in its place.
  auto program = platform::CheckedProgram::Open(options_.exeDir, options_.engineFileName,
                                                {platform::TunDriverFile()});

  // Without a log file the engine still runs; its output is discarded.
  auto log = platform::OutputFile::CreateTruncated(LogPath());
  if (!program.ok()) return RefusedText(program.status());
  platform::LaunchOptions launchOptions;
  launchOptions.program = binPath();
  launchOptions.checked = &*program;
  launchOptions.args = {"run", "-c", "stdin"};
  launchOptions.input = std::move(config);
  launchOptions.inputName = options_.configFileName;
  launchOptions.workingDir = options_.exeDir;
  launchOptions.output = log.ok() ? &*log : nullptr;
  launchOptions.hideWindow = true;
  if (options_.beforeLaunch) options_.beforeLaunch();
  auto process = platform::Launch(launchOptions);
  if (!process.ok()) return Status::Error("启动失败：" + process.status().message());
  return std::make_shared<Launch>(std::move(*process), log.ok() ? std::move(*log) : platform::OutputFile());
}

void SingboxManager::Stop() { StopTogether({this}); }

void StopTogether(std::initializer_list<SingboxManager*> managers) {
  // Each is asked before any is waited for, so that engines which ignore
  // the request cost one stop timeout together, not one each.
  std::vector<std::shared_ptr<SingboxManager::Launch>> launches;
  std::chrono::milliseconds timeout{0};
  for (SingboxManager* m : managers) {
    launches.push_back(m->AskToStop());
    timeout = std::max(timeout, m->options_.stopTimeout);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t i = 0;
  for (SingboxManager* m : managers) m->FinishStop(launches[i++], deadline);
}

std::shared_ptr<SingboxManager::Launch> SingboxManager::AskToStop() {
  std::shared_ptr<Launch> launch;
  {
    MutexLock lock(mu_);
    // A launch in flight is the engine to stop, once it exists.
    while (launching_) launched_.wait(lock);
    // Unwanted first, so the end we cause is not reported as a crash.
    wantUp_ = false;
    launch = current_;
  }
  // Terminate rather than kill: the engine removes its routes on SIGTERM.
  if (launch) launch->process.Terminate();
  return launch;
}

void SingboxManager::FinishStop(const std::shared_ptr<Launch>& launch,
                                std::chrono::steady_clock::time_point deadline) {
  if (launch) {
    // Rounded up: the whole timeout is the engine's, never a fraction less.
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!launch->process.WaitForExitWithTimeout(left)) {
      launch->process.Kill();
      launch->process.WaitForExitWithTimeout(kKilledGrace);
    }
  }
  MutexLock lock(mu_);
  // A Start that overlapped ours may have launched again meanwhile; that
  // engine still runs, and its Start loop or a later Stop will see it.
  if (current_ == launch) running_ = false;
}

bool SingboxManager::Running() const {
  MutexLock lock(mu_);
  // The engine a launch in flight makes is the answer: a caller that asks
  // whether an engine owns the tunnel's rules must not hear "no" just
  // before one does.
  while (launching_) launched_.wait(lock);
  return running_;
}

std::int64_t SingboxManager::Pid() const {
  MutexLock lock(mu_);
  while (launching_) launched_.wait(lock);
  return running_ && current_ ? current_->process.Pid() : 0;
}

bool SingboxManager::WaitStarted(std::chrono::milliseconds limit, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The engine writes this line once every inbound has started.
    auto log = platform::ReadFileTail(LogPath(), 64 * 1024);
    if (log.ok() && log->find("sing-box started") != std::string::npos) return Running();
    if (!Running() || std::chrono::steady_clock::now() >= deadline) return false;
    if (!SleepFor(stop, std::chrono::milliseconds(10))) return false;
  }
}

int SingboxManager::KillOrphans() { return platform::KillLeftoverProcesses(binPath()); }


void SingboxManager::Watch(std::stop_token stop, std::shared_ptr<Launch> launch) {
  std::optional<platform::ExitStatus> exit = launch->process.WaitForExit(stop);
  std::function<void(Status)> report;
  {
    MutexLock lock(mu_);
    // A launch that a newer one replaced changes nothing and reports nothing.
    if (exit && current_ == launch) {
      running_ = false;
      if (wantUp_) report = onExit_;
    }
    launch->log.Close();
  }
  if (report) report(exit->ToStatus());
  launch->watched = true;
}

void SingboxManager::JoinFinishedWatchersLocked() {
  // A finished watcher holds no lock, so joining it here cannot block on us.
  std::erase_if(watchers_, [](auto& w) {
    if (!w.first->watched || w.second.get_id() == std::this_thread::get_id()) return false;
    w.second.join();
    return true;
  });
}

}  // namespace kestrelon::engine
