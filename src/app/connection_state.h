// The connection as one state machine. `connectionState` is everything the
// client has decided about its connection; `nextConnectionState` is the one
// place where it changes: given the state and what happened, it answers the
// next state and what must be done about it. It makes no OS call and takes
// no lock, so every decision can be read, and tested, as one table.
//
// Contract: the App keeps one `connectionState` under its connection lock,
// passes every event through `nextConnectionState` under that lock, and
// carries out the answered actions after letting the lock go, on the thread
// that brought the event, in the order of `connectionAction`'s members. No
// task starts or stops another: they report events, and actions start and
// stop them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/status_info.h"

namespace kestrelon::app {

enum class connectionPhase {
  kIdle,         // no engine of ours runs (the poller may, after a failed recovery)
  kConnecting,   // a connect task owns the engine
  kConnected,    // confirmed through the tunnel
  kApplying,     // a new configuration version is being brought in
  kRecovering,   // a recovery task restarts the engine
  kInterrupted,  // the engine ended and is not restarted: the hold refuses all until the user acts
  kEnding,       // shutdown or quit has begun: nothing starts any more
};

// How a new version is brought in.
enum class applyKind {
  kTrial,    // recovery on and connected: the version in force is kept for a roll-back
  kUntried,  // recovery off and connected: taken once the engine says it started
  kRevive,   // after an interruption or a failed recovery: probed as a connect is
};

// Why the engine is restarted.
enum class connectionFault { kEngineExit, kDeadTunnel };

struct connectionState {
  connectionPhase phase = connectionPhase::kIdle;
  applyKind apply = applyKind::kTrial;  // meaningful in kApplying
  connectionFault fault = connectionFault::kEngineExit;  // meaningful in kRecovering
  // What the page is shown; frozen while ending.
  bool connected = false;
  bool connecting = false;
  bool connectTask = false;  // a connect task runs (it may outlive its phase)
  bool confirmed = false;    // the running engine carried a probe: its end is a crash
  bool holdWanted = false;   // the hold runs beside the engine
  bool pollerKept = false;   // idle, yet the poller runs: a later version may bring the engine back
  bool engineEnded = false;  // an end the current step could not judge yet
  std::string endedText;     // ... and the text it left
  bool quitting = false;     // QuitApp has begun; never cleared
};

enum class connectionEventKind {
  kRedeem,            // the user asked to connect
  kConnectTaskEnded,  // the connect task returned, whatever became of it
  kLaunched,          // an engine was launched for the current step
  kProbed,            // the connect's probes answered: the hold goes up next
  kConfirmed,         // the connect or a revive is through: hold up, filters in step
  kFailed,            // the current step failed with `text`: the connection ends
  kDisconnect,        // the user asked to disconnect
  kRefused,           // the panel refused the code (`text`)
  kEngineExit,        // the engine ended unasked (`text`: its exit text)
  kDeadTunnel,        // the watchdog gave up on the tunnel
  kRecovered,         // a restart's probe answered
  kRecoveryFailed,    // out of tries, or switched off (`text`)
  kApplyBegin,        // a new version was written and is about to run
  kTrialProbed,       // the version on trial answered its first probe
  kTrialPassed,       // ... and ran for the trial's length
  kRollingBack,       // ... or failed: the version before it is written again
  kRolledBack,        // ... and runs again
  kUntriedUp,         // an untried version's engine started
  kQuit,              // QuitApp
  kShutdown,          // the shell's main loop ended
};

struct connectionEvent {
  connectionEventKind kind;
  std::string text;  // the message it brings, where it brings one
  // What the App knew when the event came, for the decisions that need it.
  bool autoRecover = false;
  bool triesLeft = false;      // the last minute has tries left for a recovery
  bool held = false;           // a version waits for the stream's gap
  bool engineRunning = false;  // the engine ran when the step finished
  // Carried to the App's fields when the event is taken; no decision reads them.
  std::string ip;                       // the exit address a probe saw
  std::optional<std::int64_t> version;  // the version now shown
};

// What the App does after a transition: stops and the teardown first, so
// that nothing they stop is started again by the same answer; then the hold
// and the status event; then what starts.
struct connectionAction {
  bool refused = false;        // the event changed nothing (a refused Redeem, a late report)
  bool stopConnectTask = false;
  bool teardown = false;       // end the connection, with the options below
  bool keepPoller = false;     //   a later version may bring the engine back
  bool keepMeter = false;      //   the meter runs on, showing zero rates
  bool closing = false;        //   shutdown: the message and status stay as they were
  bool stopMeter = false;      // the engine is gone and is not coming back by itself
  bool startHold = false;
  bool spawnConnect = false;
  bool spawnRecovery = false;  // with state.fault
  bool applyHeld = false;      // the held version goes on trial instead of a restart
  bool startPoller = false;
  bool startWatchdog = false;
  bool startMeter = false;
  bool stampSince = false;     // the connection begins now
  bool clearSince = false;
  bool clearHeld = false;      // a held version is dropped (the next poll finds the latest)
  bool resetTries = false;
  bool emit = false;           // the page sees a new status
  bool setMessage = false;
  std::string message;         // with `setMessage`
  MessageKind messageKind = MessageKind::kPlain;
};

struct connectionStep {
  connectionState state;
  connectionAction action;
};

connectionStep nextConnectionState(const connectionState& s, const connectionEvent& e);

// For logs and test names.
const char* phaseName(connectionPhase p);
const char* eventName(connectionEventKind k);

}  // namespace kestrelon::app
