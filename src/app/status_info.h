// The snapshots that cross the page bridge, and the status text with its
// kind that App keeps for them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/json_read.h"

namespace kestrelon::app {

// What the status text reports, so that the page and the tray style it
// without reading its words: the panel's own refusal texts are whatever the
// operator wrote, and an ordinary text may well contain "检查".
enum class MessageKind {
  kPlain,         // a hint, a step under way, a connection that is up
  kApplying,      // a new configuration is being put in place
  kFailure,       // the connection failed, was refused or ended by itself
  kDisconnected,  // the user's own disconnect
};

// Its name under the status's "messageKind" key.
inline const char* MessageKindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::kApplying:
      return "applying";
    case MessageKind::kFailure:
      return "failure";
    case MessageKind::kDisconnected:
      return "disconnected";
    case MessageKind::kPlain:
      break;
  }
  return "plain";
}

// The status text with its kind. Any plain assignment marks it plain, so a
// failure's mark never outlives its text; the serial tells whether the text
// shown was changed since.
struct StatusMessage {
  std::string text;
  MessageKind kind = MessageKind::kPlain;
  std::uint64_t serial = 0;

  StatusMessage& operator=(std::string plain) {
    Set(std::move(plain), MessageKind::kPlain);
    return *this;
  }
  void Set(std::string t, MessageKind k) {
    text = std::move(t);
    kind = k;
    ++serial;
  }
};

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
  MessageKind Kind = MessageKind::kPlain;

  json::Value ToJson() const {
    return json::Value{{"connected", Connected}, {"connecting", Connecting}, {"exitName", ExitName},
                       {"exitIP", ExitIP},       {"code", Code},             {"version", Version},
                       {"message", Message},     {"since", Since},           {"held", Held},
                       {"messageKind", MessageKindName(Kind)}};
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
