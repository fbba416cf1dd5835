// The tray's look and menu for each kind of status, and which notices go
// out over a run of status events.
#include "shell/tray_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kestrelon::shell {
namespace {

using json::Value;
using std::chrono::seconds;

TEST(TrayModel, LookTooltipAndMenuFollowTheStatus) {
  struct Case {
    Value status;
    TrayLook look;
    const char* tooltip;
    bool canConnect, canDisconnect;
  } cases[] = {
      {Value::object(), TrayLook::kDisconnected, "Kestrelon 直播端 · 未连接", false, false},
      {{{"code", "AB12"}, {"message", "已断开"}, {"messageKind", "disconnected"}}, TrayLook::kDisconnected,
       "Kestrelon 直播端 · 未连接", true, false},
      {{{"code", "AB12"}, {"message", "连接已被停用"}, {"messageKind", "failure"}}, TrayLook::kFailed,
       "Kestrelon 直播端 · 连接失败", true, false},
      // The kind decides, never the words: the panel's own refusal, and a
      // hint that happens to say "无法".
      {{{"code", "AB12"}, {"message", "账户余额不足"}, {"messageKind", "failure"}}, TrayLook::kFailed,
       "Kestrelon 直播端 · 连接失败", true, false},
      {{{"code", "AB12"}, {"message", "未开启开机自启：无法写入任务"}, {"messageKind", "plain"}},
       TrayLook::kDisconnected, "Kestrelon 直播端 · 未连接", true, false},
      {{{"connecting", true}, {"message", "正在兑换匹配码…"}}, TrayLook::kConnecting, "Kestrelon 直播端 · 连接中",
       false, true},
      {{{"connecting", true}, {"since", 100}, {"message", "隧道中断，正在自动恢复…"}}, TrayLook::kRecovering,
       "Kestrelon 直播端 · 正在恢复", false, true},
      {{{"connected", true}, {"since", 100}, {"message", "配置已更新，正在应用…"}, {"messageKind", "applying"}},
       TrayLook::kConnecting,
       "Kestrelon 直播端 · 正在应用新配置", false, true},
      {{{"connected", true}, {"since", 100}, {"exitName", "东京 01"}, {"code", "AB12"}}, TrayLook::kConnected,
       "Kestrelon 直播端 · 已连接 · 东京 01", false, true},
      {{{"connected", true}, {"since", 100}, {"exitName", "东京 01"}, {"held", true},
        {"message", "新配置已就绪，推流间隙自动应用"}},
       TrayLook::kConnected, "Kestrelon 直播端 · 已连接 · 东京 01 · 新配置待推流间隙应用", false, true},
      // Text from the panel of the wrong type counts as absent.
      {{{"connected", "yes"}, {"exitName", 5}}, TrayLook::kDisconnected, "Kestrelon 直播端 · 未连接", false, false},
      {Value("not a record"), TrayLook::kDisconnected, "", false, false},
  };
  for (const auto& c : cases) {
    TrayView v = TrayViewOf(c.status);
    EXPECT_EQ(v.look, c.look) << c.status.dump();
    EXPECT_EQ(v.tooltip, c.tooltip) << c.status.dump();
    EXPECT_EQ(v.canConnect, c.canConnect) << c.status.dump();
    EXPECT_EQ(v.canDisconnect, c.canDisconnect) << c.status.dump();
  }
}

const Value kUp{{"connected", true}, {"since", 100}, {"version", 1}, {"message", "已连接"}};
const Value kUpV2{{"connected", true}, {"since", 100}, {"version", 2}, {"message", "已连接"}};
const Value kRecovering{{"connecting", true}, {"since", 100}, {"message", "隧道中断，正在自动恢复…"}};
const Value kInterrupted{{"message", "连接已中断（隧道进程退出）"}, {"messageKind", "failure"}};
const Value kUserDisconnect{{"message", "已断开"}, {"messageKind", "disconnected"}};
const Value kConnectFailed{{"message", "匹配码无效"}, {"messageKind", "failure"}};
const Value kConnectingFresh{{"connecting", true}, {"message", "正在连接…"}};

struct Step {
  Value status;
  int at;  // seconds
  bool focused = false;
  bool on = true;
  std::optional<NoticeKind> want = std::nullopt;
};

void Replay(const char* name, const std::vector<Step>& steps) {
  TrayModel m;
  const auto t0 = TrayModel::Clock::time_point{} + std::chrono::hours(1);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    auto got = m.OnStatus(s.status, t0 + seconds(s.at), s.focused, s.on);
    ASSERT_EQ(got.has_value(), s.want.has_value()) << name << ", step " << i << ": " << s.status.dump();
    if (!got) continue;
    EXPECT_EQ(got->kind, *s.want) << name << ", step " << i;
    EXPECT_EQ(got->body, s.status["message"].get<std::string>()) << name << ", step " << i;
  }
}

TEST(TrayModel, NoticesGoOutOnlyForWhatTheUserDidNotAskFor) {
  Replay("a connect that fails while the user waits",
      {{kConnectingFresh, 0}, {kConnectFailed, 1}});
  Replay("the user's own disconnect", {{kConnectingFresh, 0}, {kUp, 1}, {kUserDisconnect, 9}});
  Replay("the engine ends and nothing recovers it", {{kUp, 0}, {kInterrupted, 5, false, true, NoticeKind::kEnded}});
  Replay("a refusal while recovering", {{kUp, 0}, {kRecovering, 3}, {kConnectFailed, 4, false, true, NoticeKind::kEnded}});
  Replay("a quick recovery goes by", {{kUp, 0}, {kRecovering, 10}, {kUp, 12}});
  Replay("a slow recovery is told",
      {{kUp, 0}, {kRecovering, 10}, {kRecovering, 12}, {kUp, 16, false, true, NoticeKind::kRecovered}});
  Replay("a new configuration applied",
      {{kUp, 0},
       {{{"connected", true}, {"since", 100}, {"version", 1}, {"message", "配置已更新，正在应用…"}, {"messageKind", "applying"}},
        30},
       {kUpV2, 32, false, true, NoticeKind::kApplied}});
  Replay("the first connection of a run is no change of configuration", {{kConnectingFresh, 0}, {kUpV2, 2}});
}

TEST(TrayModel, NoticesAreHeldBackByFocusTheSwitchAndTheRateLimit) {
  Replay("the window has the focus", {{kUp, 0}, {kInterrupted, 5, true}});
  Replay("notices switched off", {{kUp, 0}, {kInterrupted, 5, false, false}});
  Replay("one a minute of a kind",
      {{kUp, 0},
       {kInterrupted, 10, false, true, NoticeKind::kEnded},
       {kUp, 20},
       {kInterrupted, 30},  // 20 s after the last one
       {kUp, 40},
       {kRecovering, 41},
       {kUp, 50, false, true, NoticeKind::kRecovered},  // another kind goes out
       {kInterrupted, 70, false, true, NoticeKind::kEnded}});
  Replay("a notice held back by focus does not count against the minute",
      {{kUp, 0}, {kInterrupted, 10, true}, {kUp, 20}, {kInterrupted, 30, false, true, NoticeKind::kEnded}});
}

}  // namespace
}  // namespace kestrelon::shell
