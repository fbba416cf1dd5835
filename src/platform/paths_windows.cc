// Windows paths: "\" is the separator and "/" is accepted as one; a path may
// start with a volume ("C:" or "\\server\share") that cleaning never touches.
#include <vector>

#include "platform/env.h"
#include "platform/path_clean.h"
#include "platform/paths.h"
#include "platform/win32_windows.h"

namespace kestrelon::platform {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Length of the volume at the start of the path: "C:" or "\\server\share".
std::size_t VolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2]) && p[2] != '.') {
    // \\server\share: the server, a separator, then the share.
    std::size_t i = 3;
    while (i < p.size() && !IsSep(p[i])) ++i;
    if (i + 1 < p.size() && !IsSep(p[i + 1])) {
      ++i;
      while (i < p.size() && !IsSep(p[i])) ++i;
      return i;
    }
  }
  return 0;
}

}  // namespace

const char kPathSeparator = '\\';

// Lexical cleaning as Go's filepath.Clean does it on Windows.
std::string CleanPath(std::string_view path) {
  const std::size_t volLen = VolumeLength(path);
  std::string vol(path.substr(0, volLen));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    if (volLen > 2) return vol;  // a UNC share is a root of its own
    return vol + ".";
  }
  const bool rooted = IsSep(rest.front());
  std::string out = vol;
  if (rooted) out += '\\';
  out += JoinParts(CleanParts(rest, rooted, IsSep), '\\');
  if (out.size() == vol.size()) out += '.';
  return out;
}

std::string ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // A full buffer means the path was cut short.
    if (n < buf.size()) return win32::Utf8(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string TunDriverFile() { return "wintun.dll"; }

std::string RoamingDataFolder() {
  if (auto appData = GetEnv("AppData"); appData && !appData->empty()) return *appData;
  return "";
}

std::string LocalDataFolder() {
  if (auto local = GetEnv("LocalAppData"); local && !local->empty()) return *local;
  return "";
}

std::string DirName(std::string_view path) {
  const std::size_t volLen = VolumeLength(path);
  std::size_t i = path.size();
  while (i > volLen && !IsSep(path[i - 1])) --i;
  if (i == volLen && volLen == 0) return ".";
  std::string dir = CleanPath(std::string(path.substr(0, volLen)) + std::string(path.substr(volLen, i - volLen)));
  return dir;
}

std::string BaseName(std::string_view path) {
  path.remove_prefix(VolumeLength(path));
  while (path.size() > 1 && IsSep(path.back())) path.remove_suffix(1);
  if (path.size() == 1 && IsSep(path[0])) return "\\";
  std::size_t i = path.size();
  while (i > 0 && !IsSep(path[i - 1])) --i;
  return std::string(path.substr(i));
}

}  // namespace kestrelon::platform
