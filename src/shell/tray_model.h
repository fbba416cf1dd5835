// What the notification-area icon shows and which desktop notices go out,
// decided from the same "status" events the page gets. No calls into the
// system: each window draws the view and shows the notices its own way.
//
// Threads: the window's UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_read.h"

namespace kestrelon::shell {

enum class TrayLook { kDisconnected, kConnecting, kConnected, kRecovering, kFailed };

// The icon's name among the client's tray icons ("kestrelon-tray-connected", ...).
const char* TrayIconName(TrayLook look);

struct TrayView {
  TrayLook look = TrayLook::kDisconnected;
  std::string tooltip;
  // 连接 with the saved code, or 断开连接, as the state allows; 显示窗口 and
  // 退出程序 are always there.
  bool canConnect = false;
  bool canDisconnect = false;

  bool operator==(const TrayView&) const = default;
};

enum class NoticeKind { kEnded, kRecovered, kApplied };

struct Notice {
  NoticeKind kind;
  std::string title;
  std::string body;  // the status text
};

class TrayModel {
 public:
  using Clock = std::chrono::steady_clock;

  // Notices of one kind closer together than this are dropped.
  static constexpr std::chrono::seconds kPerKind{60};
  // A recovery that took less than this went by unnoticed; no need to tell.
  static constexpr std::chrono::seconds kQuickRecovery{5};

  // Takes one status snapshot. Returns the notice it calls for, unless the
  // window has the focus (the user sees it there), notices are switched off,
  // or one of the same kind went out within the last minute.
  std::optional<Notice> OnStatus(const json::Value& status, Clock::time_point now, bool windowFocused,
                                 bool noticesOn);

  const TrayView& view() const { return view_; }

 private:
  TrayView view_;
  bool up_ = false;            // a connection is up or being kept up
  std::int64_t version_ = 0;   // of the connection last seen up
  std::optional<Clock::time_point> recoveringSince_;
  std::optional<Clock::time_point> last_[3];
};

// The view of one status snapshot alone.
TrayView TrayViewOf(const json::Value& status);

}  // namespace kestrelon::shell
