// The tunnel engine's supervisor: writes the engine's configuration, launches
// the engine with its output in a log file, watches for its end, stops it on
// request, and reports an end that nobody asked for through the exit handler.
//
// Threads: Start, Stop and WriteConfig come from the connect task, the poller
// and the teardown paths; each launch has its own exit watcher thread, owned
// by the manager. The manager's lock is never held while a process is
// launched or waited for, nor while the exit handler runs, so the handler may
// take the application's lock and call Stop. A launch in flight is waited for
// (by Stop, another Start, Running and Pid), never run over: Stop ends the
// engine it made, and two Starts never leave two engines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "platform/process.h"

namespace kestrelon::engine {

struct SingboxManagerOptions {
  std::string exeDir;   // where the engine lies; also its working directory
  std::string dataDir;  // where config.json and singbox.log lie
  // The engine's file name in exeDir.
  std::string engineFileName = platform::ExecutableName("sing-box");
  // How long Stop lets the engine end after the terminate request before it
  // is killed.
  std::chrono::milliseconds stopTimeout{3000};
  // The configuration and log files in dataDir; a second engine beside the
  // first (the holding engine) has files of its own.
  std::string configFileName = "config.json";
  std::string logFileName = "singbox.log";
  // Runs on Start's thread once the engine file is checked, just before its
  // process is made, with no lock held. Tests hold a launch in flight here.
  std::function<void()> beforeLaunch;
};

class SingboxManager {
 public:
  explicit SingboxManager(SingboxManagerOptions options);
  // Stops a running engine and joins every exit watcher: the engine never
  // keeps running once its supervisor is gone. Destroy the manager before
  // whatever its exit handler touches.
  ~SingboxManager() EXCLUDES(mu_);
  SingboxManager(const SingboxManager&) = delete;
  SingboxManager& operator=(const SingboxManager&) = delete;

  // The engine-exit handler, given the wait result ("exit status 3", or OK
  // for status 0). Called on the exit watcher's thread, at most once per
  // launch, only for the current launch and only if no Stop came first.
  void SetOnExit(std::function<void(Status)> onExit) EXCLUDES(mu_);

  std::string binPath() const;     // exeDir/<engine file name>
  std::string configPath() const;  // dataDir/config.json
  std::string LogPath() const;     // dataDir/singbox.log

  // Waits until the running engine says it has started (its inbounds, and
  // so its routes, are up), it ends, `limit` passes or `stop` is requested;
  // true only for the first.
  bool WaitStarted(std::chrono::milliseconds limit, std::stop_token stop);

  // Makes `text` the configuration of every later launch, and writes it
  // whole (mode 0600) to configPath for the user to read, creating dataDir
  // first. The file is never read back: whatever changes it there changes
  // nothing the engine runs. Overlapping calls leave one of the texts, the
  // same in the file and for the launch, never a mix.
  Status WriteConfig(const std::string& text) EXCLUDES(configMu_);

  // The text the next launch runs; empty before the first WriteConfig.
  std::string Config() const EXCLUDES(configMu_);

  // Launches the engine with `run -c stdin`, the configuration given whole
  // on its standard input, stopping a running one first (and first waiting
  // for another Start's launch in flight), and returns once the process
  // exists. The log is emptied at every launch, also one that then fails.
  // Errors are the texts the user sees.
  Status Start() EXCLUDES(mu_, configMu_);

  // Stops the engine if one was launched: a terminate request, then a kill
  // if it has not ended within stopTimeout. A launch in flight is waited for
  // and its engine stopped. Returns at once when nothing runs. The end is not
  // reported to the exit handler.
  void Stop() EXCLUDES(mu_);
  friend void StopTogether(std::initializer_list<SingboxManager*> managers);

  // True from a successful launch until its end is seen or Stop finishes.
  // During a launch in flight, waits for its outcome.
  bool Running() const EXCLUDES(mu_);
  // The running engine's process id while Running(), else 0.
  std::int64_t Pid() const EXCLUDES(mu_);

  // Ends every process of this user that runs this engine file (binPath;
  // on Windows, every process of its image name), including one this
  // manager launched: a terminate request, a kill after a grace time, and a
  // bounded wait until they are gone. For start-up and quitting. Another
  // client's engine in another program folder is not ours to end.
  // Returns how many were found.
  int KillOrphans();

 private:
  struct Launch;
  // Until nothing runs and nothing is being launched, then claims the launch.
  void ClaimLaunch() EXCLUDES(mu_);
  // The checks on the engine file and the process's creation, without a lock.
  Result<std::shared_ptr<Launch>> LaunchEngine(std::string config) EXCLUDES(mu_);
  // Stop in two halves: the request, and the wait until `deadline` with a
  // kill after it.
  std::shared_ptr<Launch> AskToStop() EXCLUDES(mu_);
  void FinishStop(const std::shared_ptr<Launch>& launch, std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mu_);
  void Watch(std::stop_token stop, std::shared_ptr<Launch> launch) EXCLUDES(mu_);
  void JoinFinishedWatchersLocked() REQUIRES(mu_);

  const SingboxManagerOptions options_;

  // Held only while the configuration is written and kept; never together
  // with mu_.
  mutable Mutex configMu_;
  std::string config_ GUARDED_BY(configMu_);

  mutable Mutex mu_;
  std::shared_ptr<Launch> current_ GUARDED_BY(mu_);  // latest successful launch
  bool running_ GUARDED_BY(mu_) = false;
  bool wantUp_ GUARDED_BY(mu_) = false;
  // A Start is between its claim and its launch's publication; launched_ is
  // signalled when that ends.
  bool launching_ GUARDED_BY(mu_) = false;
  mutable std::condition_variable_any launched_;
  std::function<void(Status)> onExit_ GUARDED_BY(mu_);
  std::vector<std::pair<std::shared_ptr<Launch>, std::jthread>> watchers_ GUARDED_BY(mu_);
};

// Stops every one of `managers` as Stop does, together: all are asked to
// end, then given one stop timeout (the longest of theirs) between them,
// then whichever still runs is killed.
void StopTogether(std::initializer_list<SingboxManager*> managers);

}  // namespace kestrelon::engine
