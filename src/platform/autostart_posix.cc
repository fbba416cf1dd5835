#include <string_view>

#include "platform/autostart.h"

#include "base/text.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kestrelon::platform {
namespace {

constexpr char kEntryName[] = "KestrelonClient.desktop";

// Well-formed UTF-8 without overlong forms, surrogates or values past U+10FFFF.
bool IsUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = text::Utf8Length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

Result<std::string> AutostartEntryPath() {
  // Relative values are invalid by the XDG rules and are ignored.
  std::string config;
  if (auto xdg = GetEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    config = *xdg;
  } else if (auto home = GetEnv("HOME"); home && !home->empty()) {
    config = JoinPath(*home, ".config");
  } else {
    return Status::Error("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  }
  return JoinPath(JoinPath(config, "autostart"), kEntryName);
}

Result<std::string> AutostartEntryText(const std::string& exePath) {
  if (exePath.empty() || exePath.front() != '/') return Status::Error("the executable's full path is unknown");
  if (!IsUTF8(exePath)) return Status::Error("the executable's path is not UTF-8");
  // Two layers, innermost first: the Exec quoting (the path is one argument
  // in double quotes, with " ` $ \ escaped and % doubled so no field code
  // arises), then the escapes of a string value (\\, \n, \t, \r).
  std::string quoted = "\"";
  for (char c : exePath) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  for (char c : quoted) {
    switch (c) {
      case '\\': exec += "\\\\"; break;
      case '\n': exec += "\\n"; break;
      case '\t': exec += "\\t"; break;
      case '\r': exec += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          return Status::Error("the executable's path holds a control character");
        }
        exec += c;
    }
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestrelon 直播端\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status applyAutoStart(bool on, const std::string& exePath) {
  auto path = AutostartEntryPath();
  if (!path.ok()) return path.status();
  if (!on) return RemoveFile(*path);
  auto text = AutostartEntryText(exePath);
  if (!text.ok()) return text.status();
  if (Status s = MakeDirs(DirName(*path)); !s.ok()) return s;
  return WriteFileAtomic(*path, *text, 0644);
}

}  // namespace kestrelon::platform
