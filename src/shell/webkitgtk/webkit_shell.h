// The desktop shell on Linux: one GTK 3 window holding a WebKitGTK web view
// that shows the embedded page from a private origin, publishes the App's
// bound operations to it as `window.kestrelon.App.<Operation>(...)` (each
// returning a Promise) and delivers events through
// `window.kestrelon.EventsOn(name, fn)`.
//
// Threads: Run, and everything that touches GTK, runs on the thread that
// called Run (the main thread). PostEvent, Quit, Minimise, Raise and
// EvaluateForTest may be called from any thread; they hand their GTK work to
// the main loop. Each page call runs on a task of its own; those tasks are
// joined before Run returns.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/shell_context.h"
#include "base/status.h"
#include "shell/shell.h"

namespace kestrelon::shell {

namespace webkitgtk {
struct ShellState;
}

class WebKitShell : public Shell, private app::ShellContext {
 public:
  WebKitShell();
  // Must outlive the App it runs: the App's tasks may post events until the
  // App is gone (they are dropped once the window is closed). Destroy it on
  // the thread that ran Run.
  ~WebKitShell() override;
  WebKitShell(const WebKitShell&) = delete;
  WebKitShell& operator=(const WebKitShell&) = delete;

  // Shows the window and runs the main loop until the window is closed or the
  // app quits; `shutdown` has run when this returns. An error (no display)
  // means nothing was shown and no hook ran.
  Status Run(const WindowOptions& options) override;

  // Brings the window to the front (another copy of the program was started).
  void Raise();

  // For tests: runs `body` as the body of an async function in the page and
  // returns its result as JSON text ("null" for undefined). Not callable on
  // the main thread. Fails when there is no page or the script throws.
  Result<std::string> EvaluateForTest(const std::string& body,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

  // For tests: posts an event as the App does.
  void PostEventForTest(std::string_view name, const json::Value& payload) { PostEvent(name, payload); }

 private:
  void PostEvent(std::string_view name, const json::Value& payload) override;
  void Quit() override;
  void Minimise() override;

  std::shared_ptr<webkitgtk::ShellState> impl_;
};

}  // namespace kestrelon::shell
