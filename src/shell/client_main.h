// The desktop client's program body, one for both windows: the window is the
// only thing a platform's main chooses.
#pragma once

#include <functional>

#include "base/status.h"
#include "shell/shell.h"

namespace kestrelon::shell {

struct ClientWindow {
  Shell* shell = nullptr;
  // Brings the window forward; called on the single-instance claim's thread
  // when a later copy starts.
  std::function<void()> raise;
  // Whether a failed start is the user's own choice, already put to them by
  // the window (declining to install the web view's runtime). Unset: none is.
  std::function<bool(const Status&)> userChoseNotToStart;
};

// Claims the single-instance name, builds the App and runs the window until
// the application ends. Returns the process's exit code: 0 when the window
// ran and ended, when a first copy was asked to come forward instead, or when
// the user chose not to start; 1 when the start failed, after the
// launch-failure line on standard error, so that whatever started the
// program (an installer, the logon task) can tell.
int RunClient(const ClientWindow& window);

}  // namespace kestrelon::shell
