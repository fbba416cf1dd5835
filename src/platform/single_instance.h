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
  // Claims `name` for this user. Returns a holder whose first() is true when
  // no other copy held it; `onRaise` then runs, on a thread of the holder's,
  // each time a later copy asks. When another live copy of this user already
  // holds the name, that copy has been asked to come forward before this
  // returns, and first() is false. An error means the name could not be
  // claimed or reached (the caller may run without the guarantee).
  static Result<std::unique_ptr<SingleInstance>> Claim(const std::string& name, std::function<void()> onRaise);

  virtual ~SingleInstance() = default;  // stops listening and joins the thread
  virtual bool first() const = 0;
};

}  // namespace kestrelon::platform
