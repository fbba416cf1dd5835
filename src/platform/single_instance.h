// One running copy per user. The first copy to claim a name holds it for as
// long as its SingleInstance object lives and is told when a later copy
// starts; a later copy finds the holder, asks it to come forward and learns
// that it should end without touching anything.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/status.h"

namespace kestrelon::platform {

class SingleInstance {
 public:
  // Claims `name` (a plain file name: no separators) for this user. Returns a
  // holder whose first() is true when no other copy held it; `onRaise` then
  // runs, on a thread of the holder's, each time a later copy asks. When
  // another live copy of this user holds the name and answered the request
  // to come forward, first() is false.
  //
  // Only this user can create or reach the claim, so another user cannot
  // take the name first. POSIX: a lock file and a socket in a folder of this
  // user's alone (mode 0700): "kestrelon" in $XDG_RUNTIME_DIR when that is an
  // absolute path to a folder of this user's with mode 0700, else "run" in
  // `dataFolder` (created when missing). Windows: a named event that admits
  // this user alone, in a private namespace bounded by this user and this
  // integrity level (so an unelevated program cannot take the name first);
  // where none can be had, in the session's namespace, where an event
  // labelled below our integrity level is refused. `dataFolder` is unused.
  //
  // An error is everything else: the folder or the event belongs to someone
  // else or cannot be made, or a copy holds the claim but did not answer
  // within about a second. The claim is not held then, so the caller must
  // not run as the one copy. Never waits much longer than that second.
  static Result<std::unique_ptr<SingleInstance>> Claim(const std::string& name, const std::string& dataFolder,
                                                       std::function<void()> onRaise);

  virtual ~SingleInstance() = default;  // stops listening and joins the thread
  virtual bool first() const = 0;
};

}  // namespace kestrelon::platform
