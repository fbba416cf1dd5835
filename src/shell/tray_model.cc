#include "shell/tray_model.h"

namespace kestrelon::shell {
namespace {

bool Flag(const json::Value& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

std::string Text(const json::Value& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_string() ? it->get<std::string>() : "";
}

std::int64_t Number(const json::Value& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The backend says what its text reports; a text's words say nothing (the
// panel's refusals are the operator's own).
bool Says(const json::Value& s, const char* kind) { return Text(s, "messageKind") == kind; }

}  // namespace

const char* TrayIconName(TrayLook look) {
  switch (look) {
    case TrayLook::kDisconnected:
      return "kestrelon-tray-disconnected";
    case TrayLook::kConnecting:
      return "kestrelon-tray-connecting";
    case TrayLook::kConnected:
      return "kestrelon-tray-connected";
    case TrayLook::kRecovering:
      return "kestrelon-tray-recovering";
    case TrayLook::kFailed:
      return "kestrelon-tray-failed";
  }
  return "kestrelon-tray-disconnected";
}

TrayView TrayViewOf(const json::Value& s) {
  TrayView v;
  if (!s.is_object()) return v;
  const bool connected = Flag(s, "connected");
  const bool connecting = Flag(s, "connecting");
  std::string state;
  if (connected && Says(s, "applying")) {
    // The old engine carries the traffic until the new one takes over.
    v.look = TrayLook::kConnecting;
    state = "正在应用新配置";
  } else if (connected) {
    v.look = TrayLook::kConnected;
    state = "已连接";
    if (std::string exit = Text(s, "exitName"); !exit.empty()) state += " · " + exit;
    // A streamer behind OBS should see that a new configuration waits for
    // the stream's gap without opening the window.
    if (Flag(s, "held")) state += " · 新配置待推流间隙应用";
  } else if (connecting) {
    // A connection that keeps its start is being restarted by the client
    // itself.
    bool keeps = Number(s, "since") > 0;
    v.look = keeps ? TrayLook::kRecovering : TrayLook::kConnecting;
    state = keeps ? "正在恢复" : "连接中";
  } else {
    // The user's own disconnect is no failure to show in the tray.
    v.look = Says(s, "failure") ? TrayLook::kFailed : TrayLook::kDisconnected;
    state = v.look == TrayLook::kFailed ? "连接失败" : "未连接";
  }
  v.tooltip = "Kestrelon 直播端 · " + state;
  v.canDisconnect = connected || connecting;
  v.canConnect = !v.canDisconnect && !Text(s, "code").empty();
  return v;
}

std::optional<Notice> TrayModel::OnStatus(const json::Value& s, Clock::time_point now, bool windowFocused,
                                          bool noticesOn) {
  view_ = TrayViewOf(s);
  if (!s.is_object()) return std::nullopt;
  const bool connected = Flag(s, "connected");
  const bool connecting = Flag(s, "connecting");
  const std::string message = Text(s, "message");
  const std::int64_t version = Number(s, "version");

  std::optional<Notice> notice;
  if (connected) {
    if (recoveringSince_ && now - *recoveringSince_ >= kQuickRecovery) {
      notice = Notice{NoticeKind::kRecovered, "连接已恢复", message};
    } else if (up_ && version_ != 0 && version != 0 && version != version_) {
      notice = Notice{NoticeKind::kApplied, "已换用新配置", message};
    }
    up_ = true;
    version_ = version;
    recoveringSince_.reset();
  } else if (connecting) {
    if (view_.look == TrayLook::kRecovering && !recoveringSince_) recoveringSince_ = now;
  } else {
    // The user's own disconnect needs no telling.
    if (up_ && !Says(s, "disconnected")) notice = Notice{NoticeKind::kEnded, "连接已断开", message};
    up_ = false;
    version_ = 0;
    recoveringSince_.reset();
  }
  if (!notice || windowFocused || !noticesOn) return std::nullopt;
  auto& last = last_[static_cast<int>(notice->kind)];
  if (last && now - *last < kPerKind) return std::nullopt;
  last = now;
  return notice;
}

}  // namespace kestrelon::shell
