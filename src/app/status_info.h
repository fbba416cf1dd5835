// The snapshots that cross the page bridge.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_read.h"

namespace kestrelon::app {

struct StatusInfo {
  bool Connected = false;
  bool Connecting = false;
  std::string ExitName;
  std::string ExitIP;
  std::string Code;
  std::int64_t Version = 0;
  std::string Message;
  std::int64_t Since = 0;  // Unix seconds
  // A new configuration is waiting for a gap in the user's stream; the page
  // offers to apply it now.
  bool Held = false;

  json::Value ToJson() const {
    return json::Value{{"connected", Connected}, {"connecting", Connecting}, {"exitName", ExitName},
                       {"exitIP", ExitIP},       {"code", Code},             {"version", Version},
                       {"message", Message},     {"since", Since},           {"held", Held}};
  }
};

struct TrafficInfo {
  std::int64_t UpBps = 0;
  std::int64_t DownBps = 0;
  std::int64_t UpTotal = 0;
  std::int64_t DownTotal = 0;

  json::Value ToJson() const {
    return json::Value{{"upBps", UpBps}, {"downBps", DownBps}, {"upTotal", UpTotal}, {"downTotal", DownTotal}};
  }
};

}  // namespace kestrelon::app
