#include "app/engine_exit.h"

#include <string_view>

#include "app/messages.h"
#include "platform/files.h"

namespace kestrelon::app {
namespace {

// The engine's last words come at the end of its log; a long run may have
// left megabytes before them.
constexpr std::size_t kLogTail = 64 * 1024;

// sing-box ends with "FATAL[0000] start service: start inbound/tun[TAG]:
// configure tun interface: open tun: TUNSETIFF: operation not permitted"
// without CAP_NET_ADMIN, or "...: open tun: open /dev/net/tun: permission
// denied" where the device itself is closed to the user. Tags and other
// panel-chosen words appear in the log too, so only the end of the last line,
// the engine's own error, counts.
bool lacksTunRights(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.find("FATAL") == std::string_view::npos) return false;
  for (std::string_view end : {std::string_view("configure tun interface: open tun: TUNSETIFF: operation not permitted"),
                               std::string_view("configure tun interface: open tun: open /dev/net/tun: permission denied")}) {
    if (line.size() >= end.size() && line.substr(line.size() - end.size()) == end) return true;
  }
  return false;
}

}  // namespace

std::string engineExitMessage(const std::string& logPath) {
  auto tail = platform::ReadFileTail(logPath, kLogTail);
  if (tail.ok()) {
    std::string_view rest(*tail);
    // The engine's final line: the last one with anything on it.
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
    const std::size_t start = rest.rfind('\n');
    if (lacksTunRights(start == std::string_view::npos ? rest : rest.substr(start + 1))) return msg::kNoTunRights;
  }
  return msg::kInterrupted;
}

}  // namespace kestrelon::app
