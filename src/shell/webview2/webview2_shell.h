// The desktop shell on Windows: one Win32 window hosting a WebView2 web view
// that shows the embedded page from a private origin, publishes the App's
// bound operations to it as `window.kestrelon.App.<Operation>(...)` (each
// returning a Promise) and delivers events through
// `window.kestrelon.EventsOn(name, fn)`, as the WebKitGTK shell does.
//
// Threads: Run, and everything that touches the window or the web view, runs
// on the thread that called Run (the UI thread, a single-threaded COM
// apartment). PostEvent, Quit, Minimise and Raise may be called from any
// thread; they queue their work for the UI thread, which runs the queue in
// order. Each page call runs on a task of its own; those tasks are joined
// before Run returns.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/shell_context.h"
#include "base/status.h"
#include "shell/shell.h"

namespace kestrelon::shell {

namespace webview2 {
struct ShellState;
}

class WebView2Shell : public Shell, private app::ShellContext {
 public:
  // `bootstrapperUrl`: where the runtime's installer is fetched from when the
  // runtime is missing or outdated. `showAfter`: how long the window waits
  // hidden for the page's first load before it is shown anyway.
  explicit WebView2Shell(std::string bootstrapperUrl, std::chrono::milliseconds showAfter = std::chrono::seconds(5));
  // Must outlive the App it runs (see WebKitShell).
  ~WebView2Shell() override;
  WebView2Shell(const WebView2Shell&) = delete;
  WebView2Shell& operator=(const WebView2Shell&) = delete;

  // Checks the runtime (offering to install it), shows the window once the
  // page has loaded (or `showAfter` has passed) and runs the message loop
  // until the window is closed or the app quits; `shutdown` has run when this
  // returns. An error means no hook ran: the runtime is missing and was not
  // installed, or the window or its web view could not be made; a web view
  // that could not be made has been reported in the "Error" box with the
  // runtime's HRESULT. The runtime's browser process ending ends the process
  // here with exit code -1, after the "Error" box; its renderer ending
  // reloads the page.
  Status Run(const WindowOptions& options) override;

  // Brings the window to the front, showing it if it still waits for the
  // page (another copy of the program was started).
  void Raise();

 private:
  void PostEvent(std::string_view name, const json::Value& payload) override;
  void Quit() override;
  void Minimise() override;

  const std::string bootstrapperUrl_;
  const std::chrono::milliseconds showAfter_;
  std::shared_ptr<webview2::ShellState> impl_;
};

}  // namespace kestrelon::shell
