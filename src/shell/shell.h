// A desktop shell: runs the one window with the embedded page, binds the App
// to it, and calls the App's start-up, before-close and shut-down hooks.
// Implementations: the WebKitGTK window (Linux), the WebView2 window
// (Windows) and the headless JSON-lines shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/status.h"

namespace kestrelon::shell {

struct WindowOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;  // no maximum
  std::uint8_t bgRed = 0, bgGreen = 0, bgBlue = 0, bgAlpha = 255;
  std::string_view page;         // the whole HTML document
  app::App* bound = nullptr;     // the one bound object; its hooks are the shell's hooks
};

// The client's window: "Kestrelon 直播端", 460 × 640, at least 400 × 560,
// background (17, 18, 24) with alpha byte 1, showing the embedded page.
WindowOptions DefaultWindowOptions(app::App& app);

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs until the application ends; `shutdown` has run when this returns.
  // An error means the shell could not run at all.
  virtual Status Run(const WindowOptions& options) = 0;
};

}  // namespace kestrelon::shell
