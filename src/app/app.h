// App: the one application object. It answers the page's bound operations,
// runs the connect sequence and the teardown paths, and posts "status" and
// "traffic" events through the shell context. Its parts: the traffic meter
// (traffic_meter.h), the version poller (poller.h), and what keeps a
// connection up, recovery, watchdog and configuration trial (recovery.h).
//
// Threads: every bound operation may be called from any thread, concurrently.
// `startup` runs on a task of the shell's; `shutdown` and `beforeClose` on the
// shell's main thread (or the QuitApp task). The connection's lock `mu_` is
// held only for short reads and writes of fields (and while settings.json is
// written); it is never held while calling the shell, the network, the engine
// supervisor, a cancel handle, a part or anything else that takes it: the
// functions that do are marked EXCLUDES(mu_).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/leak_guard.h"
#include "app/poller.h"
#include "app/recovery.h"
#include "app/shell_context.h"
#include "app/status_info.h"
#include "app/stream_detector.h"
#include "app/traffic_meter.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "engine/hold_config.h"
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
  // What counts as the user streaming; tests shorten its spells.
  StreamSignal stream;
  // How sleeps are noticed; tests move the wall clock to simulate one.
  platform::SystemEventOptions systemEvents;
  // Ends the process (quit failsafe, QuitApp before the shell is up).
  std::function<void(int)> exitProcess;
  // The process that must hold the control port, given the engine's id;
  // empty: the engine itself. Tests that serve the control interface
  // themselves name their own process.
  std::function<std::int64_t(std::int64_t enginePid)> controllerOwner;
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
  store::Settings SetNotify(bool on);
  // The support report, redacted (diagnostics.h).
  std::string Diagnostics() EXCLUDES(mu_);
  // Applies a new configuration held back for the stream now; nothing when
  // none is held.
  StatusInfo ApplyConfigNow();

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

  void setMessage(const std::string& message) EXCLUDES(mu_);
  void emit() EXCLUDES(mu_);
  void emitTraffic() EXCLUDES(mu_);
  StatusInfo statusLocked() REQUIRES(mu_);
  kestrelon::Status saveSettingsLocked() REQUIRES(mu_);
  std::string panelURL() EXCLUDES(mu_);
  bool minimizeOnClose() EXCLUDES(mu_);

  // Connect sequence.
  void doRedeemAndConnect(const std::string& code, std::stop_token stop) EXCLUDES(mu_);
  std::pair<std::string, bool> waitConnectivity(int attempts, std::chrono::milliseconds pause, std::stop_token stop);
  std::pair<std::string, bool> checkEgress(std::stop_token stop);
  std::pair<std::string, bool> checkEgress(net::HttpClient& client, std::stop_token stop);
  void waitEngineReady(std::stop_token stop);
  // The written configuration carries the control interface this client
  // added (and so waitEngineReady has something to wait for).
  bool ownControllerConfigured();

  // Teardown.
  enum class Poller { kStop, kKeep };
  // Ends the connection and shows `text`: whatever keeps it up or reports
  // on it stops (recovery and trial, watchdog, the poller unless kept, the
  // meter), then the engine and the hold; the machine gets its own network
  // back and a configuration kept for a trial is dropped. `text` is asked
  // for once the engine is down, as an exit text comes from its log's end.
  // Every end but the user's own disconnect is a failure to the page.
  void endConnection(const std::function<std::string()>& text, Poller poller = Poller::kStop,
                     MessageKind kind = MessageKind::kFailure) EXCLUDES(mu_);
  void endConnection(const std::string& text) EXCLUDES(mu_) {
    endConnection([&text] { return text; });
  }
  void onEngineExit(const kestrelon::Status& waitResult) EXCLUDES(mu_);
  // The text shown when the engine ended and the connection is not kept up.
  std::string engineExitText();

  // Recovery (recovery.cc): restarting the engine when a confirmed
  // connection breaks.
  enum class Fault { kEngineExit, kDeadTunnel };
  // True when a recovery took over (or one already runs); false when the
  // ordinary handling applies (switch off, not connected, quitting).
  bool beginRecovery(Fault fault) EXCLUDES(mu_);
  // `switchedOff` is requested when the user turns recovery off meanwhile.
  void recover(Fault fault, std::stop_token stop, std::stop_token switchedOff) EXCLUDES(mu_);
  // Pause before the next try, or none when the last minute used every try.
  std::optional<std::chrono::steady_clock::duration> nextTryPause() REQUIRES(mu_);
  void failRecovery(Fault fault) EXCLUDES(mu_);
  // Ends a recovery and a configuration trial under way.
  void stopRecovery() EXCLUDES(mu_);
  void switchOffRecovery() EXCLUDES(mu_);
  // Marks the running engine as confirmed (or not) for recovery; called once
  // a connection or a restart has been confirmed through the tunnel.
  void confirmEngine() EXCLUDES(mu_);

  // The watchdog (watchdog.cc): probes the tunnel while connected.
  void startWatchdog() EXCLUDES(mu_);
  void stopWatchdog() EXCLUDES(mu_);
  void watchdogLoop(std::stop_token stop, std::uint64_t seen) EXCLUDES(mu_);
  // Wakes the watchdog for a probe at once (resume, network change).
  void nudgeWatchdog() { wake_.Nudge(); }
  // The user's stream stopped sending: probes come at once and quickly, so
  // a silent exit is told within seconds rather than minutes.
  void urgeWatchdog() {
    urgent_.store(true);
    wake_.Nudge();
  }

  // Streaming (poller.cc): the meter's upload rate, read once a second.
  void onUploadRate(std::int64_t upBps) EXCLUDES(mu_);
  // Applies the held configuration on a task of the poller's, so that a
  // teardown cuts it short as it would a reload; false when none is held
  // or another change of engine is under way.
  bool applyHeld() EXCLUDES(mu_);

  // The holding engine (hold.cc): keeps the routes and refuses all traffic
  // while no confirmed engine carries it.
  // Starts it beside the engine in config.json (again, if that engine's
  // routes moved); true once its routes are up. Does nothing once a
  // teardown has stopped the hold.
  bool startHold(const std::stop_token& stop) EXCLUDES(mu_);
  // For the teardown paths: the engine and the hold end together (one stop
  // timeout for both), and no hold start under way outlives this.
  void stopEngineAndHold() EXCLUDES(mu_);
  // Runs on the hold's exit watcher, only for an end nobody asked for: the
  // next engine restart would otherwise find nothing behind it.
  void onHoldExit() EXCLUDES(mu_);
  // After an engine start: connections opened before it follow the route
  // they were opened on, the machine's own network or a tunnel now gone, so
  // no later call may reuse them.
  void freshConnections();
  // After an engine ended by itself and none runs: a short run of the
  // holding configuration in that engine's own place removes the rules it
  // left. Does nothing when no engine ended so.
  void sweepEngineLeftovers() EXCLUDES(mu_);
  // The engine's configuration as it must be for the hold to run beside it,
  // and for its routes to catch what is sent from the machine's own
  // addresses.
  static std::string besideHold(std::string config);

  // The configuration trial (trial.cc): keeping the last good
  // configuration through a reload.
  std::string keptConfigPath() const;
  // The configuration in force, read whole for a trial; empty when it
  // cannot be read, and then the reload is not applied. Its copy in
  // config.prev.json serves only a start after the client ended mid-trial.
  std::optional<std::string> keepConfig() EXCLUDES(mu_);
  void dropKeptConfig();
  // A client that ended during a trial runs the configuration before it.
  void restoreKeptConfig();
  void endTrial(bool trial) EXCLUDES(mu_);  // the trial is over: forget the kept copy
  // The new engine's first probe through the tunnel; true once it answered.
  bool probeNewEngine(const std::stop_token& stop);
  // The rest of the trial: true when the new engine ran until its end.
  bool surviveTrial(std::chrono::steady_clock::time_point until, const std::stop_token& stop);
  // The trial task: confirm, then count the version, or roll back.
  void runTrial(const std::string& code, const std::string& exitName, std::int64_t oldVersion,
                std::int64_t newVersion, const std::string& kept, const std::stop_token& stop) EXCLUDES(mu_);
  void rollBackConfig(const std::string& code, const std::string& exitName, std::int64_t oldVersion,
                      std::int64_t badVersion, const std::string& kept, const std::stop_token& stop) EXCLUDES(mu_);

  // Version poller (poller.cc): what each tick does.
  void startPoller() EXCLUDES(mu_);
  void pollOnce(const std::stop_token& stop) EXCLUDES(mu_);
  void reloadConfig(std::int64_t newVersion, const std::stop_token& stop) EXCLUDES(mu_);
  // The new configuration, adjusted for the engine; nothing when it could
  // not be had whole.
  std::optional<std::string> fetchConfig(const std::stop_token& stop) EXCLUDES(mu_);
  // Keeps the new configuration for the stream's next gap.
  void holdConfig(std::int64_t newVersion, const std::stop_token& stop) EXCLUDES(mu_);
  void applyConfig(std::int64_t newVersion, const std::string& config, const std::stop_token& stop) EXCLUDES(mu_);

  const AppOptions opts_;
  std::atomic<ShellContext*> ctx_{nullptr};  // written once by startup

  // The connection's lock.
  Mutex mu_;
  std::unique_ptr<engine::SingboxManager> sb_;
  std::unique_ptr<net::HttpClient> http_;   // panel requests
  std::unique_ptr<net::HttpClient> probe_;  // egress probe
  const std::string dataDir_;
  const std::string exeDir_;
  store::Settings settings_ GUARDED_BY(mu_);
  std::string code_ GUARDED_BY(mu_);
  const std::string deviceID_;
  const std::string deviceName_;
  std::string exitName_ GUARDED_BY(mu_);
  std::string exitIP_ GUARDED_BY(mu_);
  std::int64_t version_ GUARDED_BY(mu_) = 0;
  std::int64_t poll_ GUARDED_BY(mu_) = 20;
  bool connected_ GUARDED_BY(mu_) = false;
  bool connecting_ GUARDED_BY(mu_) = false;
  bool quitting_ GUARDED_BY(mu_) = false;
  StatusMessage message_ GUARDED_BY(mu_);
  std::int64_t since_ GUARDED_BY(mu_) = 0;
  bool connectTaskRunning_ GUARDED_BY(mu_) = false;  // one connect task at a time
  std::stop_source connectStop_ GUARDED_BY(mu_);     // stops the connect task on quit
  // startup has removed leftover engines and loaded the saved state; the
  // connect task waits for it.
  bool started_ GUARDED_BY(mu_) = false;
  std::condition_variable_any startedCv_;

  // Recovery, watchdog and configuration trial.
  keeperState keep_ GUARDED_BY(mu_);
  WakeSignal wake_;
  std::unique_ptr<net::HttpClient> recoverProbe_;  // the one probe after a restart

  VersionPoller poller_;
  // A new configuration waiting for a gap in the stream, and until when at
  // the latest.
  struct heldConfig {
    std::int64_t version = 0;
    std::string config;
    std::chrono::steady_clock::time_point until;
  };
  std::optional<heldConfig> held_ GUARDED_BY(mu_);
  // A reload is being applied (by a poll, or a held one): one at a time.
  bool reloading_ GUARDED_BY(mu_) = false;
  StreamDetector stream_ GUARDED_BY(mu_);
  std::atomic<bool> urgent_{false};  // set by urgeWatchdog, taken by the watchdog

  // The holding engine: its own files (hold.json, hold.log) and no exit
  // handler; whoever starts it stops it.
  std::unique_ptr<engine::SingboxManager> hold_;
  // The last engine ended by itself and its rules may still be in place.
  bool engineLeftovers_ GUARDED_BY(mu_) = false;
  // From a confirmed connection until a teardown: the hold should run.
  bool holdWanted_ GUARDED_BY(mu_) = false;
  std::string holdText_ GUARDED_BY(mu_);  // the running hold's configuration
  // The latest restart of a hold that ended by itself, and the pause it had.
  std::chrono::steady_clock::time_point holdRestartedAt_ GUARDED_BY(mu_){};
  std::chrono::milliseconds holdRestartPause_ GUARDED_BY(mu_){0};

  // Generated once per run; the engine's control interface requires it.
  const std::string controllerSecret_;

  // Wakes and network changes, watched from startup on; it calls only
  // nudgeWatchdog. Guarded by mu_ for the hand-over; stopped outside it.
  std::unique_ptr<platform::SystemEventWatch> events_ GUARDED_BY(mu_);

  // The client's own filters, from before the first engine start of a
  // connect to the teardown.
  LeakGuard guard_;

  // Reads the engine's pid, so it goes before the engine supervisor does.
  std::unique_ptr<TrafficMeter> meter_;

  // Declared last: destroyed (stopped and joined) before the fields above.
  TaskGroup tasks_;
};

}  // namespace kestrelon::app
