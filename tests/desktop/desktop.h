// Equipment for the desktop tests, which run under their own X server
// (xvfb-run): finding windows, closing them as a window manager would, and
// taking screenshots.
#pragma once

#include <stdio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"

namespace kestrelon::desktop {

using namespace std::chrono_literals;
using e2e::Json;
using kestrelon::testing::BuildDir;

inline const char* kTitle = "Kestrelon 直播端";

// Standard output of a shell command (with its trailing line end removed).
inline std::string Sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The X window ids of the visible windows titled exactly `title`.
inline std::vector<std::string> VisibleWindows(const std::string& title) {
  std::string ids = Sh("xdotool search --onlyvisible --name " + Quote("^" + title + "$") + " 2>/dev/null");
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < ids.size()) {
    std::size_t j = ids.find('\n', i);
    if (j == std::string::npos) j = ids.size();
    if (j > i) out.push_back(ids.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

inline std::optional<std::string> WaitForWindow(const std::string& title, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto w = VisibleWindows(title);
    if (!w.empty()) return w.front();
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};

inline Geometry WindowGeometry(const std::string& window) {
  Geometry g;
  std::string out = Sh("xdotool getwindowgeometry --shell " + window);
  auto field = [&](const std::string& key) {
    auto at = out.find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size() + 1);
  };
  g.x = field("X");
  g.y = field("Y");
  g.width = field("WIDTH");
  g.height = field("HEIGHT");
  return g;
}

inline Geometry ScreenGeometry() {
  Geometry g;
  std::string out = Sh("xdotool getdisplaygeometry");
  std::sscanf(out.c_str(), "%d %d", &g.width, &g.height);
  g.x = g.y = 0;
  return g;
}

// Asks the window to close as a window manager's close button does.
inline void RequestClose(const std::string& window) {
  Sh(BuildDir() + "/tests/desktop/xhelper close " + window);
}

// Saves a picture of the window under the build tree; returns its path.
inline std::string Screenshot(const std::string& window, const std::string& name) {
  std::string dir = BuildDir() + "/tests/desktop/screenshots";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name + ".png";
  Sh("import -window " + window + " " + Quote(path) + " 2>/dev/null");
  return path;
}

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Starts openbox and waits until it manages the screen: minimising and
// covering a window need a window manager. Null when it did not come up.
inline std::unique_ptr<kestrelon::testing::Child> StartWindowManager() {
  auto wm = std::make_unique<kestrelon::testing::Child>(
      std::vector<std::string>{"/bin/sh", "-c", "exec openbox --sm-disable 2>/dev/null"});
  if (!WaitUntil([] { return Sh("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; },
                 10s)) {
    return nullptr;
  }
  return wm;
}

}  // namespace kestrelon::desktop
