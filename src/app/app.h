// App: the one application object. It holds all backend state under one lock
// (`mu_`), answers the page's bound operations, runs the connect sequence,
// the teardown paths, the version poller and the traffic meter, and posts
// "status" and "traffic" events through the shell context.
//
// Threads: every bound operation may be called from any thread, concurrently.
// `startup` runs on a task of the shell's; `shutdown` and `beforeClose` on the
// shell's main thread (or the QuitApp task). `mu_` is held only for short
// reads and writes of fields (and while settings.json is written); it is never
// held while calling the shell, the network, the engine supervisor, a cancel
// handle or anything else that takes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/reload_guard.h"
#include "engine/hold_config.h"
#include "app/shell_context.h"
#include "app/status_info.h"
#include "base/task_group.h"
#include "platform/system_events.h"
#include "store/settings.h"

namespace kestrelon::net {
class HttpClient;
}
namespace kestrelon::engine {
class SingboxManager;
}

namespace kestrelon::app {

// What tests and the headless tool may set; defaults are the build settings.
struct AppOptions {
  std::string exeDir;   // empty: the executable's folder
  std::string dataDir;  // empty: "KestrelonClient" in the roaming data folder
  std::string engineFileName;  // empty: the platform's engine file name
  std::string defaultPanelURL;  // empty: the build setting
  std::string echoURL;          // empty: the build setting
  std::chrono::milliseconds panelTimeout{15000};
  std::chrono::milliseconds probeTimeout{4000};
  int probeAttempts = 6;
  std::chrono::milliseconds probePause{2000};
  // How long the connect task waits for the engine's control interface
  // before it probes anyway.
  std::chrono::milliseconds engineReadyTimeout{5000};
  std::chrono::milliseconds trafficTimeout{2000};
  std::chrono::milliseconds trafficInterval{1000};
  // The engine's traffic stream: how long its first line may take before
  // the meter falls back to asking once a second, and how often the totals
  // are re-synced from the connections answer.
  std::chrono::milliseconds trafficFirstLine{3000};
  std::chrono::milliseconds trafficResync{60000};
  std::chrono::milliseconds engineStopTimeout{3000};
  std::chrono::milliseconds quitFailsafe{3000};
  // Poll interval unit: one second in the product; tests shrink it.
  std::chrono::milliseconds pollUnit{1000};
  // Keeping a connection up: how often the watchdog probes the tunnel, and
  // the unit of the restart back-off (1, 2, 4, 8 units).
  std::chrono::milliseconds watchdogPeriod{30000};
  std::chrono::milliseconds recoveryUnit{1000};
  // The one probe after each restart.
  std::chrono::milliseconds recoveryProbeTimeout{3000};
  // A new configuration has run well once it survived this long.
  std::chrono::milliseconds configTrial{10000};
  // How long the roll-back notice stands, and how long before the version
  // that could not run is tried again.
  std::chrono::milliseconds rollBackNotice{5000};
  std::chrono::milliseconds badVersionRetry{300000};
  // How sleeps are noticed; tests move the wall clock to simulate one.
  platform::SystemEventOptions systemEvents;
  // Ends the process (quit failsafe, QuitApp before the shell is up).
  std::function<void(int)> exitProcess;
  // The process that must hold the control port, given the engine's id;
  // empty: the engine itself. Tests that serve the control interface
  // themselves name their own process.
  std::function<std::int64_t(std::int64_t enginePid)> controllerOwner;
};

// The meter's reading of the engine's traffic stream, one opened stream at a
// time. The engine's totals at line j are (its totals when the stream
// opened) + sum of lines 1..j; a re-sync from the connections answer tells
// how large that unknown start is, to within the bytes of one line.
struct trafficStreamState {
  std::int64_t lines = 0;               // read since the stream opened
  std::int64_t sumUp = 0, sumDown = 0;  // their sum
  // Known once a re-sync's line has come: the engine's totals at the
  // latest line are at least sum + base.
  bool based = false;
  std::int64_t baseUp = 0, baseDown = 0;
  // A re-sync whose totals are reached no later than line `pendingAt`.
  bool pending = false;
  std::int64_t pendingAt = 0, pendingUp = 0, pendingDown = 0;
};

// The counters of the traffic meter (member `traffic_` of App).
struct trafficState {
  std::int64_t upBps = 0, downBps = 0;
  std::int64_t accUp = 0, accDown = 0;
  std::int64_t curUp = 0, curDown = 0;
  std::int64_t prevUp = 0, prevDown = 0;
  std::chrono::steady_clock::time_point prevAt{};
  bool seeded = false;
  std::int64_t engine = 0;  // process id of the engine that gave curUp/curDown; 0: unknown
  trafficStreamState stream;
};

class App {
 public:
  // Builds the application object; cannot fail (each step falls back).
  static std::unique_ptr<App> NewApp(AppOptions options = {});
  // Stops every background task and the engine, then joins them.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Bound to the page ----
  StatusInfo Status();
  std::string GetSavedCode();
  StatusInfo Redeem(const std::string& code);
  StatusInfo Disconnect();
  void QuitApp();
  bool Quitting();
  store::Settings GetSettings();
  store::Settings SetMinimizeOnClose(bool on);
  store::Settings SetAutoStart(bool on);
  std::string GetPanelURL();
  std::string GetDefaultPanelURL();
  std::string SetPanelURL(const std::string& url);
  TrafficInfo Traffic();
  store::Settings SetAutoRecover(bool on);
  store::Settings SetAutoConnect(bool on);

  // ---- Shell hooks ----
  void startup(ShellContext* ctx);
  void shutdown();
  // True vetoes the close.
  bool beforeClose(ShellContext& ctx);

  // ---- For the shells and tests ----
  const std::string& dataDir() const { return dataDir_; }
  const std::string& exeDir() const { return exeDir_; }
  const std::string& deviceID() const { return deviceID_; }
  const std::string& controllerSecret() const { return controllerSecret_; }
  engine::SingboxManager& supervisor() { return *sb_; }
  // Applies one traffic answer as the meter would, at time `now`, for the run
  // identified by `run`; false when that run is no longer current.
  bool applyTrafficSample(const std::stop_source& run, std::int64_t up, std::int64_t down,
                          std::chrono::steady_clock::time_point now, std::int64_t engine = 0);
  // The window can be seen again: the meter re-syncs its totals with its
  // next line. Any thread; returns at once.
  void windowShown();

 private:
  explicit App(AppOptions options);

  void setMessage(const std::string& message);
  void emit();
  void emitTraffic();
  kestrelon::Status saveSettingsLocked();  // caller holds mu_
  std::string panelURL();
  bool minimizeOnClose();

  // Connect sequence.
  void doRedeemAndConnect(const std::string& code, std::stop_token stop);
  std::pair<std::string, bool> waitConnectivity(int attempts, std::chrono::milliseconds pause, std::stop_token stop);
  std::pair<std::string, bool> checkEgress(std::stop_token stop);
  void waitEngineReady(std::stop_token stop);
  // The written configuration carries the control interface this client
  // added (and so waitEngineReady has something to wait for).
  bool ownControllerConfigured();

  // Teardown.
  void setConnFail(const std::string& text);
  void onEngineExit(const kestrelon::Status& waitResult);
  // The text shown when the engine ended and the connection is not kept up.
  std::string engineExitText();

  // Recovery: restarting the engine when a confirmed connection breaks.
  enum class Fault { kEngineExit, kDeadTunnel };
  // True when a recovery took over (or one already runs); false when the
  // ordinary handling applies (switch off, not connected, quitting).
  bool beginRecovery(Fault fault);
  // `switchedOff` is requested when the user turns recovery off meanwhile.
  void recover(Fault fault, std::stop_token stop, std::stop_token switchedOff);
  void failRecovery(Fault fault);
  void stopRecovery();
  void switchOffRecovery();
  // The watchdog: probes the tunnel while connected.
  void startWatchdog();
  void stopWatchdog();
  void watchdogLoop(std::stop_token stop);
  // Wakes the watchdog for a probe at once (resume, network change).
  void nudgeWatchdog();
  // Marks the running engine as confirmed (or not) for recovery; called once
  // a connection or a restart has been confirmed through the tunnel.
  void confirmEngine();

  // The holding engine (hold.cc): keeps the routes and refuses all traffic
  // while no confirmed engine carries it.
  // Starts it beside the engine in config.json (again, if that engine's
  // routes moved); true once its routes are up. Does nothing once a
  // teardown has stopped the hold.
  bool startHold(const std::stop_token& stop);
  // For the teardown paths: the hold ends, and no start under way outlives
  // this.
  void stopHold();
  // After an engine ended by itself and none runs: a short run of the
  // holding configuration in that engine's own place removes the rules it
  // left. Does nothing when no engine ended so.
  void sweepEngineLeftovers();
  // The engine's configuration as it must be for the hold to run beside it.
  static std::string besideHold(std::string config);

  // Keeping the last good configuration through a reload.
  std::string keptConfigPath() const;
  // The configuration in force, read whole for a trial; empty when it
  // cannot be read, and then the reload is not applied. Its copy in
  // config.prev.json serves only a start after the client ended mid-trial.
  std::optional<std::string> keepConfig();
  void dropKeptConfig();
  // A client that ended during a trial runs the configuration before it.
  void restoreKeptConfig();
  void endTrial(bool trial);  // the trial is over: forget the kept copy
  // The new engine's first probe through the tunnel; true once it answered.
  bool probeNewEngine(const std::stop_token& stop);
  // The rest of the trial: true when the new engine ran until its end.
  bool surviveTrial(std::chrono::steady_clock::time_point until, const std::stop_token& stop);
  // The trial task: confirm, then count the version, or roll back.
  void runTrial(const std::string& code, const std::string& exitName, std::int64_t oldVersion,
                std::int64_t newVersion, const std::string& kept, const std::stop_token& stop);
  void rollBackConfig(const std::string& code, const std::string& exitName, std::int64_t oldVersion,
                      std::int64_t badVersion, const std::string& kept, const std::stop_token& stop);

  // Version poller.
  void startPoller();
  void stopPoller();
  void pollOnce(const std::stop_token& stop);
  void reloadConfig(std::int64_t newVersion, const std::stop_token& stop);

  // Traffic meter.
  void startTraffic();
  void stopTraffic();
  void pollTraffic(net::HttpClient& client, const std::stop_source& run);
  bool controllerIsEngine();
  void trafficSampleFailed(const std::stop_source& run);
  void meterLoop(const std::stop_source& run);
  enum class StreamEnd { kUnreachable, kNotServed, kBroken, kStopped };
  StreamEnd streamTraffic(net::HttpClient& stream, net::HttpClient& resync, const std::stop_source& run,
                          std::int64_t engine);
  // One connections answer as a re-sync of the stream opened at `opened`.
  bool resyncTraffic(net::HttpClient& client, const std::stop_source& run, std::int64_t engine,
                     std::chrono::steady_clock::time_point opened);
  // Runs `fold` on the counters if `run` is still the current meter run.
  template <typename Fold>
  bool foldForRun(const std::stop_source& run, Fold fold);

  const AppOptions opts_;
  std::atomic<ShellContext*> ctx_{nullptr};  // written once by startup

  std::mutex mu_;
  std::unique_ptr<engine::SingboxManager> sb_;
  std::unique_ptr<net::HttpClient> http_;   // panel requests
  std::unique_ptr<net::HttpClient> probe_;  // egress probe
  const std::string dataDir_;
  const std::string exeDir_;
  store::Settings settings_;  // guarded by mu_
  std::string code_;          // guarded by mu_
  const std::string deviceID_;
  const std::string deviceName_;
  std::string exitName_;  // guarded by mu_
  std::string exitIP_;    // guarded by mu_
  std::int64_t version_ = 0;      // guarded by mu_
  std::int64_t poll_ = 20;        // guarded by mu_
  bool connected_ = false;        // guarded by mu_
  bool connecting_ = false;       // guarded by mu_
  bool quitting_ = false;         // guarded by mu_
  std::string message_;           // guarded by mu_
  std::int64_t since_ = 0;        // guarded by mu_
  std::optional<std::stop_source> pollCancel_;     // guarded by mu_
  trafficState traffic_;                           // guarded by mu_
  std::optional<std::stop_source> trafficCancel_;  // guarded by mu_
  std::atomic<bool> trafficResyncWanted_{false};   // set by windowShown, taken by the meter
  bool connectTaskRunning_ = false;                // guarded by mu_; one connect task at a time
  std::stop_source connectStop_;                   // guarded by mu_; stops the connect task on quit
  bool shutdownDone_ = false;                      // guarded by mu_
  // startup has removed leftover engines and loaded the saved state; the
  // connect task waits for it.
  bool started_ = false;                           // guarded by mu_
  std::condition_variable_any startedCv_;

  // Recovery state, all guarded by mu_.
  bool confirmed_ = false;  // the engine ran when the connection was last confirmed
  bool closing_ = false;    // shutdown has begun: nothing is restarted any more
  std::optional<std::stop_source> recoverCancel_;  // present while a recovery runs
  // Present with recoverCancel_; stopped when recovery is switched off
  // meanwhile, which cuts the recovery's pause short.
  std::optional<std::stop_source> recoverSwitch_;
  std::deque<std::chrono::steady_clock::time_point> recoveryTries_;  // restarts in the last minute
  std::optional<std::stop_source> watchdogCancel_;
  int watchdogFails_ = 0;
  // The watchdog's wake-up; its own small lock, never held with mu_.
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  std::uint64_t wakeSeq_ = 0;  // guarded by wakeMu_
  std::unique_ptr<net::HttpClient> recoverProbe_;  // the one probe after a restart
  std::optional<std::stop_source> trialCancel_;  // guarded by mu_; a new configuration is on trial
  reloadGuard reloads_;  // guarded by mu_; the pauses after failed trials
  // The configuration text last written for the engine: what a trial rolls
  // back to, whatever its size and whatever became of the file.
  std::string configInForce_;  // guarded by mu_

  // The holding engine: its own files (hold.json, hold.log) and no exit
  // handler; whoever starts it stops it.
  std::unique_ptr<engine::SingboxManager> hold_;
  // The last engine ended by itself and its rules may still be in place.
  bool engineLeftovers_ = false;  // guarded by mu_
  // From a confirmed connection until a teardown: the hold should run.
  bool holdWanted_ = false;  // guarded by mu_
  engine::RoutePlace holdPlace_;  // guarded by mu_; where the running hold is

  // Generated once per run; the engine's control interface requires it.
  const std::string controllerSecret_;

  // Wakes and network changes, watched from startup on; it calls only
  // nudgeWatchdog. Guarded by mu_ for the hand-over; stopped outside it.
  std::unique_ptr<platform::SystemEventWatch> events_;

  // Declared last: destroyed (stopped and joined) before the fields above.
  TaskGroup tasks_;
};

}  // namespace kestrelon::app
