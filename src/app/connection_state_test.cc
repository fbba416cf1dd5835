// The connection's decisions as one table: a state, what happened, the
// state it leads to and what the App must do about it.
#include "app/connection_state.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/messages.h"

namespace kestrelon::app {
namespace {

using Phase = connectionPhase;
using Kind = connectionEventKind;

// The states the rows start from.
connectionState Make(Phase p, std::initializer_list<const char*> flags = {}) {
  connectionState s;
  s.phase = p;
  s.connected = p == Phase::kConnected || p == Phase::kApplying;
  s.connecting = p == Phase::kConnecting || p == Phase::kRecovering;
  for (std::string f : flags) {
    if (f == "confirmed") s.confirmed = true;
    if (f == "task") s.connectTask = true;
    if (f == "hold") s.holdWanted = true;
    if (f == "kept") s.pollerKept = true;
    if (f == "ended") s.engineEnded = true, s.endedText = "ended before";
    if (f == "quitting") s.quitting = true;
    if (f == "untried") s.apply = applyKind::kUntried;
    if (f == "revive") s.apply = applyKind::kRevive, s.connected = false;
  }
  return s;
}

const connectionState kIdle = Make(Phase::kIdle);
const connectionState kIdleKept = Make(Phase::kIdle, {"kept"});
const connectionState kConnecting = Make(Phase::kConnecting, {"task"});
const connectionState kConnectingHeld = Make(Phase::kConnecting, {"task", "hold"});
const connectionState kConnectingEnded = Make(Phase::kConnecting, {"task", "hold", "ended"});
const connectionState kUp = Make(Phase::kConnected, {"confirmed", "hold"});
const connectionState kUpUnconfirmed = Make(Phase::kConnected, {"hold"});
const connectionState kTrial = Make(Phase::kApplying, {"hold"});
const connectionState kUntried = Make(Phase::kApplying, {"hold", "untried"});
const connectionState kRevive = Make(Phase::kApplying, {"hold", "revive", "kept"});
const connectionState kRecovering = Make(Phase::kRecovering, {"hold"});
const connectionState kInterrupted = Make(Phase::kInterrupted, {"hold", "kept"});
const connectionState kEnding = Make(Phase::kEnding, {"quitting"});

// The state as the rows spell it: its phase, then the flags that are set.
std::string Spell(const connectionState& s) {
  std::ostringstream o;
  o << phaseName(s.phase);
  if (s.phase == Phase::kApplying) o << (s.apply == applyKind::kTrial ? "/trial" : s.apply == applyKind::kUntried ? "/untried" : "/revive");
  if (s.phase == Phase::kRecovering) o << (s.fault == connectionFault::kEngineExit ? "/exit" : "/dead");
  if (s.connected) o << " shown-connected";
  if (s.connecting) o << " shown-connecting";
  if (s.confirmed) o << " confirmed";
  if (s.connectTask) o << " task";
  if (s.holdWanted) o << " hold";
  if (s.pollerKept) o << " kept";
  if (s.engineEnded) o << " ended";
  if (s.quitting) o << " quitting";
  return o.str();
}

std::string Spell(const connectionAction& a) {
  std::ostringstream o;
  auto put = [&](bool on, const char* name) {
    if (on) o << (o.tellp() > 0 ? " " : "") << name;
  };
  put(a.refused, "refused");
  put(a.stopConnectTask, "stopConnect");
  put(a.teardown, "teardown");
  put(a.keepPoller, "keepPoller");
  put(a.keepMeter, "keepMeter");
  put(a.closing, "closing");
  put(a.stopMeter, "stopMeter");
  put(a.startHold, "startHold");
  put(a.spawnConnect, "spawnConnect");
  put(a.spawnRecovery, "spawnRecovery");
  put(a.applyHeld, "applyHeld");
  put(a.startPoller, "startPoller");
  put(a.startWatchdog, "startWatchdog");
  put(a.startMeter, "startMeter");
  put(a.stampSince, "stampSince");
  put(a.clearSince, "clearSince");
  put(a.clearHeld, "clearHeld");
  put(a.resetTries, "resetTries");
  put(a.emit, "emit");
  return o.str();
}

connectionEvent Ev(Kind k, std::initializer_list<const char*> flags = {}, std::string text = "") {
  connectionEvent e{k, std::move(text)};
  for (std::string f : flags) {
    if (f == "recover") e.autoRecover = true;
    if (f == "tries") e.triesLeft = true;
    if (f == "held") e.held = true;
    if (f == "running") e.engineRunning = true;
  }
  return e;
}

TEST(ConnectionState, Transitions) {
  const std::string kExit = msg::kInterrupted;
  const struct {
    const char* name;
    connectionState from;
    connectionEvent event;
    const char* state;    // as Spell writes it
    const char* actions;  // as Spell writes them
    const char* message;  // null: none set
  } rows[] = {
      // Connecting.
      {"redeem when idle", kIdle, Ev(Kind::kRedeem), "connecting shown-connecting task", "spawnConnect emit",
       msg::kConnecting},
      {"redeem reconnects in place", kUp, Ev(Kind::kRedeem), "connecting shown-connecting task hold",
       "spawnConnect emit", msg::kConnecting},
      {"redeem after an interruption first gives the network back", kInterrupted, Ev(Kind::kRedeem),
       "connecting shown-connecting task", "teardown spawnConnect clearHeld emit", msg::kConnecting},
      {"redeem while a connect task runs", kConnecting, Ev(Kind::kRedeem), "connecting shown-connecting task",
       "refused", nullptr},
      {"redeem during a recovery", kRecovering, Ev(Kind::kRedeem), "recovering/exit shown-connecting hold",
       "refused", nullptr},
      {"redeem during a trial", kTrial, Ev(Kind::kRedeem), "applying/trial shown-connected hold", "refused",
       nullptr},
      {"redeem while ending", kEnding, Ev(Kind::kRedeem), "ending quitting", "refused", nullptr},
      {"probes answered", kConnecting, Ev(Kind::kProbed), "connecting shown-connecting task hold", "startHold",
       nullptr},
      {"probes answered after a disconnect", kIdle, Ev(Kind::kProbed), "idle", "refused", nullptr},
      {"connect confirmed", kConnectingHeld, Ev(Kind::kConfirmed, {"running"}),
       "connected shown-connected confirmed task hold",
       "startPoller startWatchdog startMeter stampSince resetTries emit", msg::kConnected},
      {"connect confirmed, engine gone meanwhile", kConnectingHeld, Ev(Kind::kConfirmed, {}, kExit),
       "interrupted task hold kept", "stopMeter startPoller startWatchdog clearSince clearHeld resetTries emit",
       kExit.c_str()},
      {"connect confirmed after an end it could not judge", kConnectingEnded, Ev(Kind::kConfirmed, {"running"}),
       "interrupted task hold kept", "stopMeter startPoller startWatchdog clearSince clearHeld resetTries emit",
       "ended before"},
      {"connect confirmed while quitting", Make(Phase::kEnding, {"quitting", "task"}),
       Ev(Kind::kConfirmed, {"running"}), "ending task quitting", "refused", nullptr},
      {"connect failed", kConnectingHeld, Ev(Kind::kFailed, {}, "bad"), "idle task",
       "stopConnect teardown clearSince clearHeld emit", "bad"},
      {"a failed connect forgets the end it saw", kConnectingEnded, Ev(Kind::kFailed, {}, "bad"), "idle task",
       "stopConnect teardown clearSince clearHeld emit", "bad"},
      {"connect task ended", kConnecting, Ev(Kind::kConnectTaskEnded), "connecting shown-connecting", "", nullptr},
      {"an engine end while connecting waits for the connect", kConnectingHeld, Ev(Kind::kEngineExit, {}, kExit),
       "connecting shown-connecting task hold ended", "", nullptr},
      {"a launch forgets an earlier end", kConnectingEnded, Ev(Kind::kLaunched),
       "connecting shown-connecting task hold", "", nullptr},

      // Ending a connection.
      {"disconnect", kUp, Ev(Kind::kDisconnect), "idle", "teardown clearSince clearHeld emit", msg::kDisconnected},
      {"disconnect stops a connect task", kConnecting, Ev(Kind::kDisconnect), "idle task",
       "stopConnect teardown clearSince clearHeld emit", msg::kDisconnected},
      {"disconnect after an interruption", kInterrupted, Ev(Kind::kDisconnect), "idle",
       "teardown clearSince clearHeld emit", msg::kDisconnected},
      {"disconnect while ending", kEnding, Ev(Kind::kDisconnect), "ending quitting", "refused", nullptr},
      {"refusal keeps the meter", kUp, Ev(Kind::kRefused, {}, msg::kDisabled), "idle",
       "teardown keepMeter clearSince clearHeld emit", msg::kDisabled},
      {"refusal during a recovery", kRecovering, Ev(Kind::kRefused, {}, msg::kOtherDevice), "idle",
       "teardown keepMeter clearSince clearHeld emit", msg::kOtherDevice},
      {"refusal with the poller kept", kIdleKept, Ev(Kind::kRefused, {}, msg::kDisabled), "idle",
       "teardown keepMeter clearSince clearHeld emit", msg::kDisabled},
      {"late refusal when idle", kIdle, Ev(Kind::kRefused, {}, msg::kDisabled), "idle", "refused", nullptr},
      {"quit", kUp, Ev(Kind::kQuit), "ending shown-connected confirmed quitting",
       "stopConnect teardown closing", nullptr},
      {"quit twice", kEnding, Ev(Kind::kQuit), "ending quitting", "refused", nullptr},
      {"shutdown", kRecovering, Ev(Kind::kShutdown), "ending shown-connecting", "teardown closing", nullptr},

      // An engine crash and a dead tunnel.
      {"crash, recovery on", kUp, Ev(Kind::kEngineExit, {"recover", "tries"}, kExit),
       "recovering/exit shown-connecting hold", "startHold spawnRecovery emit", msg::kRecoveringExit},
      {"crash, recovery off: the hold stays", kUp, Ev(Kind::kEngineExit, {"tries"}, kExit), "interrupted hold kept",
       "stopMeter clearSince clearHeld emit", kExit.c_str()},
      {"crash, no tries left", kUp, Ev(Kind::kEngineExit, {"recover"}, kExit), "interrupted hold kept",
       "stopMeter clearSince clearHeld emit", kExit.c_str()},
      {"crash of an unconfirmed engine", kUpUnconfirmed, Ev(Kind::kEngineExit, {"recover", "tries"}, kExit),
       "interrupted hold kept", "stopMeter clearSince clearHeld emit", kExit.c_str()},
      {"crash with a version held", kUp, Ev(Kind::kEngineExit, {"recover", "tries", "held"}, kExit),
       "connected shown-connected confirmed hold", "applyHeld", nullptr},
      {"crash during a recovery", kRecovering, Ev(Kind::kEngineExit, {"recover", "tries"}, kExit),
       "recovering/exit shown-connecting hold", "refused", nullptr},
      {"crash during a trial", kTrial, Ev(Kind::kEngineExit, {"recover", "tries"}, kExit),
       "applying/trial shown-connected hold", "refused", nullptr},
      {"crash during an untried apply", kUntried, Ev(Kind::kEngineExit, {}, kExit),
       "applying/untried shown-connected hold ended", "", nullptr},
      {"crash after an interruption", kInterrupted, Ev(Kind::kEngineExit, {}, kExit), "interrupted hold kept",
       "refused", nullptr},
      {"crash when idle", kIdle, Ev(Kind::kEngineExit, {"recover", "tries"}, kExit), "idle", "refused", nullptr},
      {"crash while ending", kEnding, Ev(Kind::kEngineExit, {"recover", "tries"}, kExit), "ending quitting",
       "refused", nullptr},
      {"dead tunnel", kUp, Ev(Kind::kDeadTunnel, {"recover", "tries"}), "recovering/dead shown-connecting hold",
       "startHold spawnRecovery emit", msg::kRecoveringNetwork},
      {"dead tunnel, no tries left", kUp, Ev(Kind::kDeadTunnel, {"recover"}), "idle kept",
       "teardown keepPoller clearSince clearHeld emit", msg::kNetworkLost},
      {"dead tunnel, recovery switched off", kUp, Ev(Kind::kDeadTunnel, {"tries"}),
       "connected shown-connected confirmed hold", "refused", nullptr},
      {"dead tunnel during a recovery", kRecovering, Ev(Kind::kDeadTunnel, {"recover", "tries"}),
       "recovering/exit shown-connecting hold", "refused", nullptr},
      {"recovered", kRecovering, Ev(Kind::kRecovered, {"running"}), "connected shown-connected confirmed hold",
       "emit", msg::kConnected},
      {"recovered, engine gone meanwhile", kRecovering, Ev(Kind::kRecovered, {}, kExit), "interrupted hold kept",
       "stopMeter clearSince clearHeld emit", kExit.c_str()},
      {"recovered after a disconnect", kIdle, Ev(Kind::kRecovered, {"running"}), "idle", "refused", nullptr},
      {"recovery failed keeps the poller", kRecovering, Ev(Kind::kRecoveryFailed, {}, msg::kNetworkLost),
       "idle kept", "teardown keepPoller clearSince clearHeld emit", msg::kNetworkLost},

      // A new version.
      {"apply, recovery on: a trial", kUp, Ev(Kind::kApplyBegin, {"recover"}), "applying/trial shown-connected hold",
       "startHold clearHeld emit", msg::kApplyingConfig},
      {"apply, recovery off: untried", kUp, Ev(Kind::kApplyBegin), "applying/untried shown-connected hold",
       "startHold clearHeld emit", msg::kApplyingConfig},
      {"apply after an interruption: revive", kInterrupted, Ev(Kind::kApplyBegin, {"recover"}),
       "applying/revive hold kept", "startHold clearHeld emit", msg::kApplyingConfig},
      {"apply after a failed recovery: revive with the hold", kIdleKept, Ev(Kind::kApplyBegin, {"recover"}),
       "applying/revive hold kept", "startHold clearHeld emit", msg::kApplyingConfig},
      {"apply when idle", kIdle, Ev(Kind::kApplyBegin), "idle", "refused", nullptr},
      {"apply during a recovery", kRecovering, Ev(Kind::kApplyBegin), "recovering/exit shown-connecting hold",
       "refused", nullptr},
      {"apply while connecting", kConnecting, Ev(Kind::kApplyBegin), "connecting shown-connecting task", "refused",
       nullptr},
      {"apply during an apply", kTrial, Ev(Kind::kApplyBegin), "applying/trial shown-connected hold", "refused",
       nullptr},
      {"trial probed", kTrial, Ev(Kind::kTrialProbed), "applying/trial shown-connected hold", "emit",
       msg::kConnected},
      {"trial passed", kTrial, Ev(Kind::kTrialPassed, {"running"}), "connected shown-connected confirmed hold", "",
       nullptr},
      {"rolling back moves the hold", kTrial, Ev(Kind::kRollingBack), "applying/trial shown-connected hold",
       "startHold", nullptr},
      {"rolling back after a disconnect", kIdle, Ev(Kind::kRollingBack), "idle", "refused", nullptr},
      {"rolled back", kTrial, Ev(Kind::kRolledBack, {"running"}), "connected shown-connected confirmed hold", "emit",
       msg::kConfigRolledBack},
      {"trial passed after a disconnect", kIdle, Ev(Kind::kTrialPassed, {"running"}), "idle", "refused", nullptr},
      {"untried up", kUntried, Ev(Kind::kUntriedUp, {"running"}), "connected shown-connected confirmed hold", "emit",
       msg::kConnected},
      {"untried up after an end it could not judge", Make(Phase::kApplying, {"hold", "untried", "ended"}),
       Ev(Kind::kUntriedUp, {"running"}), "interrupted hold kept", "stopMeter clearSince clearHeld emit",
       "ended before"},
      {"revived: everything starts again", kRevive, Ev(Kind::kConfirmed, {"running"}),
       "connected shown-connected confirmed hold", "startWatchdog startMeter stampSince resetTries emit",
       msg::kConnected},
      {"revive failed keeps the poller", kRevive, Ev(Kind::kFailed, {}, "no answer"), "idle kept",
       "teardown keepPoller clearSince clearHeld emit", "no answer"},
      {"untried report to a revive", kRevive, Ev(Kind::kUntriedUp, {"running"}), "applying/revive hold kept",
       "refused", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const connectionStep got = nextConnectionState(row.from, row.event);
    EXPECT_EQ(Spell(got.state), row.state);
    EXPECT_EQ(Spell(got.action), row.actions);
    if (row.message == nullptr) {
      EXPECT_FALSE(got.action.setMessage) << got.action.message;
    } else {
      EXPECT_TRUE(got.action.setMessage);
      EXPECT_EQ(got.action.message, row.message);
    }
  }
}

// The page and the tray style a text by the kind it comes with, never by its
// words: every end is a failure but the user's own disconnect, and the
// applying text is told apart from the plain ones.
TEST(ConnectionState, EachTextComesWithWhatItReports) {
  const struct {
    const char* name;
    connectionState from;
    connectionEvent event;
    MessageKind kind;
  } rows[] = {
      {"disconnect", kUp, Ev(Kind::kDisconnect), MessageKind::kDisconnected},
      {"a connect that failed", kConnecting, Ev(Kind::kFailed, {}, "账户已到期"), MessageKind::kFailure},
      {"a refusal in the operator's words", kUp, Ev(Kind::kRefused, {}, "请联系客服"), MessageKind::kFailure},
      {"the engine ended, recovery off", kUp, Ev(Kind::kEngineExit, {}, msg::kInterrupted), MessageKind::kFailure},
      {"a recovery out of tries", kRecovering, Ev(Kind::kRecoveryFailed, {}, msg::kNetworkLost),
       MessageKind::kFailure},
      {"a recovery begins", kUp, Ev(Kind::kEngineExit, {"recover", "tries"}, msg::kInterrupted), MessageKind::kPlain},
      {"a new version", kUp, Ev(Kind::kApplyBegin), MessageKind::kApplying},
      {"connected", kConnectingHeld, Ev(Kind::kConfirmed, {"running"}), MessageKind::kPlain},
      {"redeem", kIdle, Ev(Kind::kRedeem), MessageKind::kPlain},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const connectionStep got = nextConnectionState(row.from, row.event);
    ASSERT_TRUE(got.action.setMessage);
    EXPECT_EQ(MessageKindName(got.action.messageKind), std::string(MessageKindName(row.kind)));
  }
}

}  // namespace
}  // namespace kestrelon::app
