// App: the one application object. It answers the page's bound operations,
// runs the connect sequence and the teardown paths, and posts "status" and
// "traffic" events through the shell context. Its parts: the connection's
// state machine (connection_state.h), the traffic meter (traffic_meter.h),
// the version poller (poller.h), and the tasks that keep a connection up,
// recovery, watchdog and configuration trial (keep_up_tasks.h).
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

#include "app/connection_state.h"
#include "app/leak_guard.h"
#include "app/poller.h"
#include "app/keep_up_tasks.h"
#include "app/shell_context.h"
#include "app/status_info.h"
#include "app/stream_detector.h"
#include "app/traffic_meter.h"
#include "app/wake_signal.h"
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
  // Sets one of the plain switches and stores the whole record.
  store::Settings setFlag(bool store::Settings::*flag, bool on) EXCLUDES(mu_);
  std::string panelURL() EXCLUDES(mu_);
  bool minimizeOnClose() EXCLUDES(mu_);

  // The connection's one state (connection_state.h): every change goes
  // through dispatch, which decides under mu_ and then carries out the
  // actions on the calling thread, outside it. `stop` is the calling task's,
  // for what the actions wait on (the hold's start). The answer tells the
  // caller whether its event was taken.
  connectionStep dispatch(connectionEvent e, const std::stop_token& stop = {}) EXCLUDES(mu_);
  // The event's context as the App knows it, and the step's effects on the
  // fields beside the state.
  struct actionHandles;
  actionHandles applyStepLocked(const connectionState& from, const connectionEvent& e, const connectionStep& step)
      REQUIRES(mu_);
  void carryOut(const connectionStep& step, const connectionEvent& e, actionHandles handles,
                const std::stop_token& stop) EXCLUDES(mu_);
  // Sets a progress text of the connect task while it still owns the
  // connection; a Disconnect meanwhile keeps its own.
  void progress(const char* message) EXCLUDES(mu_);

  // Connect sequence.
  void doRedeemAndConnect(const std::string& code, std::stop_token stop) EXCLUDES(mu_);
  // The egress probe: the exit address as the echo service saw it, empty
  // when it gave none. One try with `client`, or `attempts` tries `pause`
  // apart with the connect's client.
  std::string probeEgress(net::HttpClient& client, const std::stop_token& stop);
  std::string waitConnectivity(int attempts, std::chrono::milliseconds pause, const std::stop_token& stop);
  void waitEngineReady(const std::stop_token& stop) EXCLUDES(mu_);
  // The configuration in force carries the control interface this client
  // added (and so waitEngineReady has something to wait for).
  bool ownControllerConfigured() EXCLUDES(mu_);
  std::string configInForce() EXCLUDES(mu_);

  // The one teardown: whatever keeps the connection up or reports on it
  // stops (recovery and trial, watchdog, the poller unless kept, the meter
  // unless kept), then the engine and the hold together; the machine gets
  // its own network back and, unless closing, a configuration kept for a
  // trial is dropped (closing keeps it for the next start to put back).
  struct teardownOptions {
    bool keepPoller = false;  // a later version may bring the engine back
    bool keepMeter = false;   // a refusal: the meter shows zero rates
    bool closing = false;     // shutdown: the status stays as it was
  };
  void teardown(teardownOptions options) EXCLUDES(mu_);
  // Runs on the supervisor's exit watcher, only for an end nobody asked for.
  void onEngineExit() EXCLUDES(mu_);
  // The text shown when the engine ended and the connection is not kept up.
  std::string engineExitText();

  // Recovery (recovery.cc): restarting the engine when a confirmed
  // connection breaks.
  using Fault = connectionFault;
  // `switchedOff` is requested when the user turns recovery off meanwhile.
  void recover(Fault fault, std::stop_token stop, std::stop_token switchedOff) EXCLUDES(mu_);
  // Pause before the next try, or none when the last minute used every try.
  std::optional<std::chrono::steady_clock::duration> nextTryPause() REQUIRES(mu_);
  std::string recoveryFailedText(Fault fault);
  // Ends a recovery and a configuration trial under way.
  void stopRecovery() EXCLUDES(mu_);
  void switchOffRecovery() EXCLUDES(mu_);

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
  // The new engine's first probe through the tunnel; true once it answered.
  bool probeNewEngine(const std::stop_token& stop) EXCLUDES(mu_);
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
  // After an interruption or a failed recovery: the new engine is probed as
  // a connect's is, and the connection comes back whole.
  void reviveWith(const std::string& code, const std::string& exitName, std::int64_t newVersion,
                  const std::stop_token& stop) EXCLUDES(mu_);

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
  // Whether the user is connected, connecting, recovering...: the page's
  // "connected" and "connecting" are read from it.
  connectionState conn_ GUARDED_BY(mu_);
  StatusMessage message_ GUARDED_BY(mu_);
  // The serial of the roll-back notice while it is shown: the notice gives
  // way to "已连接" only if nothing was said since.
  std::uint64_t rollBackNotice_ GUARDED_BY(mu_) = 0;
  std::int64_t since_ GUARDED_BY(mu_) = 0;
  std::stop_source connectStop_ GUARDED_BY(mu_);  // stops the connect task on quit or disconnect
  // startup has removed leftover engines and loaded the saved state; the
  // connect task waits for it.
  bool started_ GUARDED_BY(mu_) = false;
  std::condition_variable_any startedCv_;

  // Recovery, watchdog and configuration trial.
  keepUpTasks keep_ GUARDED_BY(mu_);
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
