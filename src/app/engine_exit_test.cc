#include "app/engine_exit.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace kestrelon::app {
namespace {

using ::kestrelon::testing::TempDir;
using ::kestrelon::testing::WriteAll;

constexpr char kNoRights[] = "启动失败：隧道程序没有创建网卡的权限（见 README 的 setcap 一行）";
constexpr char kInterrupted[] = "连接已中断（隧道进程退出）";

// The last lines sing-box writes when it may not create its interface: the
// ioctl refused (no CAP_NET_ADMIN) and the device node closed to the user.
constexpr char kTunsetiff[] =
    "\x1b[31mFATAL\x1b[0m[0000] start service: start inbound/tun[tun-in]: configure tun interface: open tun: "
    "TUNSETIFF: operation not permitted\n";
constexpr char kDeviceNode[] =
    "+0800 2026-12-16 04:07:01 FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: "
    "open tun: open /dev/net/tun: permission denied\n";

TEST(EngineExitMessage, OnlyTheEnginesOwnWordsForMissingRightsChangeTheMessage) {
  TempDir dir;
  const std::string earlier(200000, '.');
  struct Case {
    const char* name;
    std::string log;
    const char* want;
  } cases[] = {
      {"ioctl refused", std::string("INFO[0000] network: updated default interface\n") + kTunsetiff, kNoRights},
      {"device node closed", kDeviceNode, kNoRights},
      {"no line end at the end", std::string(kTunsetiff, sizeof kTunsetiff - 2), kNoRights},
      {"after a long log", earlier + "\n" + kTunsetiff, kNoRights},
      {"another fatal end", "FATAL[0000] start service: start outbound/vless[proxy]: dial tcp: i/o timeout\n",
       kInterrupted},
      {"tun busy, not a right", "FATAL[0000] start service: configure tun interface: device or resource busy\n",
       kInterrupted},
      {"a refusal that is not the interface's",
       "ERROR[0012] outbound/direct: open /etc/resolv.conf: permission denied\n", kInterrupted},
      {"the words split over two lines", "FATAL configure tun interface: open tun\noperation not permitted\n",
       kInterrupted},
      {"an empty log", "", kInterrupted},
      // Panel-chosen words (an inbound's tag) in the fatal line, or the
      // words in a line before the last one, are not the engine's verdict.
      {"the words in a tag",
       "FATAL[0000] start service: start inbound/tun[configure tun interface: operation not permitted]: "
       "dial tcp: i/o timeout\n",
       kInterrupted},
      {"the words in an earlier line",
       "INFO[0000] inbound/mixed[configure tun interface: permission denied]: started\n"
       "FATAL[0001] start service: start outbound/vless[proxy]: dial tcp: i/o timeout\n",
       kInterrupted},
      {"the fatal line followed by blank lines", std::string(kTunsetiff) + "\n\r\n", kNoRights},
      // Only the tail is read: a line that far back is not the engine's last word.
      {"long before the end", std::string(kTunsetiff) + earlier, kInterrupted},
  };
  for (const auto& c : cases) {
    WriteAll(dir / "singbox.log", c.log);
    EXPECT_EQ(engineExitMessage(dir / "singbox.log"), c.want) << c.name;
  }
  EXPECT_EQ(engineExitMessage(dir / "missing.log"), kInterrupted);
}

}  // namespace
}  // namespace kestrelon::app
