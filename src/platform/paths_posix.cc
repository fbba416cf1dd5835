#include <unistd.h>

#include <climits>
#include <vector>

#include "platform/env.h"
#include "platform/path_clean.h"
#include "platform/paths.h"

namespace kestrelon::platform {

std::string ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string TunDriverFile() { return ""; }

std::string RoamingDataFolder() {
  // Relative values are invalid by the XDG rules and are ignored: the engine
  // runs in the program folder and would not find files put relative to ours.
  if (auto xdg = GetEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  if (auto home = GetEnv("HOME"); home && !home->empty()) return JoinPath(*home, ".config");
  return "";
}

const char kPathSeparator = '/';

// Lexical cleaning as Plan 9 and Go do it, for '/' paths.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::string out = rooted ? "/" : "";
  out += JoinParts(CleanParts(path, rooted, [](char c) { return c == '/'; }), '/');
  return out.empty() ? "." : out;
}

std::string DirName(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

}  // namespace kestrelon::platform
