#include "app/connection_state.h"

#include "app/messages.h"

namespace kestrelon::app {
namespace {

using Phase = connectionPhase;
using Kind = connectionEventKind;

// Puts `s` in `p` with the flags the page is shown for it.
void enter(connectionState& s, Phase p) {
  s.phase = p;
  switch (p) {
    case Phase::kIdle:
    case Phase::kInterrupted:
      s.connected = false;
      s.connecting = false;
      break;
    case Phase::kConnecting:
    case Phase::kRecovering:
      s.connected = false;
      s.connecting = true;
      break;
    case Phase::kConnected:
      s.connected = true;
      s.connecting = false;
      break;
    case Phase::kApplying:
      // A revive brings back a connection the page saw end; the others
      // change the engine under a connection it still sees.
      s.connected = s.apply != applyKind::kRevive;
      s.connecting = false;
      break;
    case Phase::kEnding:
      break;  // what the page last saw stands
  }
}

// Puts `s` in `p` knowing nothing of an engine yet: none has proved itself
// and no end is waiting to be judged.
void enterAnew(connectionState& s, Phase p) {
  enter(s, p);
  s.confirmed = false;
  s.engineEnded = false;
}

void show(connectionStep& r, const std::string& message, MessageKind kind = MessageKind::kPlain) {
  r.action.setMessage = true;
  r.action.message = message;
  r.action.messageKind = kind;
  r.action.emit = true;
}

connectionStep refuse(const connectionState& s) {
  connectionStep r{s, {}};
  r.action.refused = true;
  return r;
}

// The connection is no longer up, and the page is told why: what was known
// of its engine and its since and held version no longer applies.
connectionStep lost(const connectionState& s, Phase p, const std::string& text, bool pollerKept) {
  connectionStep r{s, {}};
  enterAnew(r.state, p);
  r.state.pollerKept = pollerKept;
  r.action.clearSince = true;
  r.action.clearHeld = true;
  // Every end but the user's own disconnect is a failure to the page.
  show(r, text, MessageKind::kFailure);
  return r;
}

// The connection ends: idle with `text`, everything stopped by one teardown.
connectionStep endIn(const connectionState& s, const std::string& text, bool keepPoller, bool keepMeter = false) {
  connectionStep r = lost(s, Phase::kIdle, text, keepPoller);
  r.state.holdWanted = false;
  r.action.teardown = true;
  r.action.keepPoller = keepPoller;
  r.action.keepMeter = keepMeter;
  if (s.connectTask && s.phase == Phase::kConnecting) r.action.stopConnectTask = true;
  return r;
}

// The engine is gone and nothing restarts it. The hold stays and refuses
// everything, since the user never asked to leave the tunnel; the poller
// stays, since a new version may bring the engine back; Disconnect or a new
// connect give the machine its own network back.
connectionStep interrupt(const connectionState& s, const std::string& text) {
  connectionStep r = lost(s, Phase::kInterrupted, text, /*pollerKept=*/true);
  r.action.stopMeter = true;
  return r;
}

// A crash or a dead tunnel under a confirmed connection.
connectionStep fault(const connectionState& s, const connectionEvent& e, connectionFault f) {
  const bool recoverable =
      s.phase == Phase::kConnected && s.confirmed && e.autoRecover && !s.quitting;
  if (!recoverable) {
    if (f == connectionFault::kEngineExit && s.phase == Phase::kConnected) return interrupt(s, e.text);
    return refuse(s);
  }
  if (e.held) {
    // The stream has broken anyway, and the version held back for it may be
    // the cure: it goes on trial now, and a roll-back restarts the old one.
    connectionStep r{s, {}};
    r.action.applyHeld = true;
    return r;
  }
  if (!e.triesLeft) {
    // The last minute used every try: no moment of "recovering" with
    // nothing behind it.
    if (f == connectionFault::kEngineExit) return interrupt(s, e.text);
    return endIn(s, msg::kNetworkLost, /*keepPoller=*/true);
  }
  connectionStep r{s, {}};
  r.state.fault = f;
  enterAnew(r.state, Phase::kRecovering);
  // The hold has run beside the engine since the connection was confirmed;
  // should it be down, it is brought back for the pause and the restart.
  r.action.startHold = true;
  r.action.spawnRecovery = true;
  show(r, f == connectionFault::kEngineExit ? msg::kRecoveringExit : msg::kRecoveringNetwork);
  return r;
}

// A step arrived at a connection: confirmed only if its engine still runs
// and no end slipped past it; otherwise that end is judged now, as one
// without recovery (the engine never proved itself).
connectionStep arrive(const connectionState& s, const connectionEvent& e, connectionStep r) {
  const bool ended = !e.engineRunning || s.engineEnded;
  r.state.confirmed = !ended;
  r.state.engineEnded = false;
  r.state.pollerKept = false;
  if (!ended) return r;
  connectionStep down = interrupt(r.state, s.engineEnded && !s.endedText.empty() ? s.endedText : e.text);
  // What the arrival started for a running engine has nothing to report on.
  down.action.startPoller = r.action.startPoller;
  down.action.startWatchdog = r.action.startWatchdog;
  down.action.stampSince = false;
  down.action.resetTries = r.action.resetTries;
  return down;
}

// The client is closing: everything stops and nothing comes back.
connectionStep closeDown(const connectionState& s) {
  connectionStep r{s, {}};
  enter(r.state, Phase::kEnding);
  r.state.holdWanted = false;
  r.action.teardown = true;
  r.action.closing = true;
  return r;
}

// An engine of a connection that was up before came up: connected again,
// with `text` shown (none: the one shown stands), if it still runs.
connectionStep upAgain(const connectionState& s, const connectionEvent& e, const char* text) {
  connectionStep r{s, {}};
  enter(r.state, Phase::kConnected);
  if (text != nullptr) show(r, text);
  return arrive(s, e, r);
}

connectionStep onRedeem(const connectionState& s) {
  // One connect task at a time; a recovery or an apply owns the engine;
  // nothing starts once quitting has begun.
  if (s.quitting || s.phase == Phase::kEnding || s.connectTask || s.phase == Phase::kRecovering ||
      s.phase == Phase::kApplying) {
    return refuse(s);
  }
  connectionStep r{s, {}};
  if (s.phase == Phase::kInterrupted) {
    // The hold refuses everything, the redeem call included.
    r.action.teardown = true;
    r.action.clearHeld = true;
    r.state.holdWanted = false;
  }
  enterAnew(r.state, Phase::kConnecting);
  r.state.connectTask = true;
  r.state.pollerKept = false;
  r.action.spawnConnect = true;
  show(r, msg::kConnecting);
  return r;
}

connectionStep onApplyBegin(const connectionState& s, const connectionEvent& e) {
  const bool revive = s.phase == Phase::kInterrupted || (s.phase == Phase::kIdle && s.pollerKept);
  if (s.quitting || (s.phase != Phase::kConnected && !revive)) return refuse(s);
  connectionStep r{s, {}};
  r.state.apply = revive ? applyKind::kRevive : (e.autoRecover ? applyKind::kTrial : applyKind::kUntried);
  // Until the new engine has proved itself, its end is the apply's to judge.
  enterAnew(r.state, Phase::kApplying);
  r.state.holdWanted = true;
  r.action.startHold = true;
  r.action.clearHeld = true;
  show(r, msg::kApplyingConfig, MessageKind::kApplying);
  return r;
}

// The connect's probes answered (or a revive's): the connection is up, and
// what reports on it starts; after a revive, again (the poller never
// stopped).
connectionStep onConfirmed(const connectionState& s, const connectionEvent& e) {
  const bool connect = s.phase == Phase::kConnecting;
  const bool revive = s.phase == Phase::kApplying && s.apply == applyKind::kRevive;
  if (s.quitting || (!connect && !revive)) return refuse(s);
  connectionStep r{s, {}};
  enter(r.state, Phase::kConnected);
  r.action.stampSince = true;
  r.action.resetTries = true;
  r.action.startPoller = connect;
  r.action.startWatchdog = true;
  r.action.startMeter = true;
  show(r, msg::kConnected);
  return arrive(s, e, r);
}

// What a trial or an untried apply reports about its engine.
connectionStep onApplyReport(const connectionState& s, const connectionEvent& e) {
  const bool applyingAs = s.phase == Phase::kApplying;
  switch (e.kind) {
    case Kind::kTrialProbed: {
      if (!applyingAs || s.apply != applyKind::kTrial) return refuse(s);
      // Shown from here on; it counts once the trial is over.
      connectionStep r{s, {}};
      show(r, msg::kConnected);
      return r;
    }

    case Kind::kRollingBack: {
      if (!applyingAs || s.apply != applyKind::kTrial) return refuse(s);
      // The hold follows the old configuration's route place before its
      // engine is launched.
      connectionStep r{s, {}};
      r.action.startHold = true;
      return r;
    }

    case Kind::kTrialPassed:
    case Kind::kRolledBack:
      if (!applyingAs || s.apply != applyKind::kTrial) return refuse(s);
      // A passed trial's text went up when its probe answered.
      return upAgain(s, e, e.kind == Kind::kRolledBack ? msg::kConfigRolledBack : nullptr);

    case Kind::kUntriedUp:
      if (!applyingAs || s.apply != applyKind::kUntried) return refuse(s);
      return upAgain(s, e, msg::kConnected);
    default:
      return refuse(s);
  }
}

}  // namespace

connectionStep nextConnectionState(const connectionState& s, const connectionEvent& e) {
  const bool applyingAs = s.phase == Phase::kApplying;
  switch (e.kind) {
    case Kind::kRedeem:
      return onRedeem(s);

    case Kind::kConnectTaskEnded: {
      connectionStep r{s, {}};
      r.state.connectTask = false;
      return r;
    }

    case Kind::kLaunched: {
      if (s.phase != Phase::kConnecting && !applyingAs && s.phase != Phase::kRecovering) return refuse(s);
      connectionStep r{s, {}};
      r.state.engineEnded = false;
      return r;
    }

    case Kind::kProbed: {
      if (s.phase != Phase::kConnecting || s.quitting) return refuse(s);
      connectionStep r{s, {}};
      // Beside the engine from now on, and up before the status says
      // connected: the page may disconnect from then on.
      r.state.holdWanted = true;
      r.action.startHold = true;
      return r;
    }

    case Kind::kConfirmed:
      return onConfirmed(s, e);

    case Kind::kFailed: {
      if (s.quitting || s.phase == Phase::kEnding) return refuse(s);
      // A revive that could not run leaves the poller for the next version.
      const bool revive = applyingAs && s.apply == applyKind::kRevive;
      return endIn(s, e.text, /*keepPoller=*/revive);
    }

    case Kind::kDisconnect: {
      if (s.phase == Phase::kEnding) return refuse(s);
      connectionStep r = endIn(s, msg::kDisconnected, /*keepPoller=*/false);
      r.action.messageKind = MessageKind::kDisconnected;
      r.action.stopConnectTask = s.connectTask;
      return r;
    }

    case Kind::kRefused: {
      if (s.quitting || s.phase == Phase::kEnding || (s.phase == Phase::kIdle && !s.pollerKept)) return refuse(s);
      // The meter runs on and shows zero rates: the engine it reads is gone.
      return endIn(s, e.text, /*keepPoller=*/false, /*keepMeter=*/true);
    }

    case Kind::kEngineExit: {
      if (s.phase == Phase::kConnecting || (applyingAs && s.apply != applyKind::kTrial)) {
        // The step under way finds out for itself; it must not take the
        // engine for running when it is through.
        connectionStep r{s, {}};
        r.state.engineEnded = true;
        r.state.endedText = e.text;
        return r;
      }
      // A recovery or a trial judges the engines it started.
      if (s.phase != Phase::kConnected) return refuse(s);
      return fault(s, e, connectionFault::kEngineExit);
    }

    case Kind::kDeadTunnel:
      return fault(s, e, connectionFault::kDeadTunnel);

    case Kind::kRecovered:
      if (s.phase != Phase::kRecovering) return refuse(s);
      return upAgain(s, e, msg::kConnected);

    case Kind::kRecoveryFailed: {
      if (s.phase != Phase::kRecovering) return refuse(s);
      return endIn(s, e.text, /*keepPoller=*/true);
    }

    case Kind::kApplyBegin:
      return onApplyBegin(s, e);

    case Kind::kTrialProbed:
    case Kind::kTrialPassed:
    case Kind::kRollingBack:
    case Kind::kRolledBack:
    case Kind::kUntriedUp:
      return onApplyReport(s, e);

    case Kind::kQuit: {
      if (s.quitting) return refuse(s);
      connectionStep r = closeDown(s);
      r.state.quitting = true;
      r.action.stopConnectTask = true;
      return r;
    }

    case Kind::kShutdown:
      // Also after a quit, which ran it already: stopping twice is harmless.
      return closeDown(s);
  }
  return refuse(s);
}

const char* phaseName(connectionPhase p) {
  switch (p) {
    case Phase::kIdle: return "idle";
    case Phase::kConnecting: return "connecting";
    case Phase::kConnected: return "connected";
    case Phase::kApplying: return "applying";
    case Phase::kRecovering: return "recovering";
    case Phase::kInterrupted: return "interrupted";
    case Phase::kEnding: return "ending";
  }
  return "?";
}

const char* eventName(connectionEventKind k) {
  switch (k) {
    case Kind::kRedeem: return "redeem";
    case Kind::kConnectTaskEnded: return "connect task ended";
    case Kind::kLaunched: return "launched";
    case Kind::kProbed: return "probed";
    case Kind::kConfirmed: return "confirmed";
    case Kind::kFailed: return "failed";
    case Kind::kDisconnect: return "disconnect";
    case Kind::kRefused: return "refused";
    case Kind::kEngineExit: return "engine exit";
    case Kind::kDeadTunnel: return "dead tunnel";
    case Kind::kRecovered: return "recovered";
    case Kind::kRecoveryFailed: return "recovery failed";
    case Kind::kApplyBegin: return "apply begin";
    case Kind::kTrialProbed: return "trial probed";
    case Kind::kTrialPassed: return "trial passed";
    case Kind::kRollingBack: return "rolling back";
    case Kind::kRolledBack: return "rolled back";
    case Kind::kUntriedUp: return "untried up";
    case Kind::kQuit: return "quit";
    case Kind::kShutdown: return "shutdown";
  }
  return "?";
}

}  // namespace kestrelon::app
