// The App's own texts for the user: the status line's and the settings
// sheet's answers. Other texts are made where they arise: the panel calls'
// (panel/panel_api.*), the configuration adjustment's refusals
// (engine/tune_config.h), the engine supervisor's launch refusals
// (engine/singbox_manager.cc), the program folder check's
// (platform/program_folder_*), the start-at-logon refusal and the
// diagnostics report (app/app.cc), the logon entry's name
// (platform/autostart_posix.cc), each main's launch failure line, the window
// title (shell/window_options.cc), the tray's tooltip and notices
// (shell/tray_model.cc) and menus (shell/webkitgtk/tray_gtk.cc,
// shell/webview2/tray_win32.cc), the WebView2 runtime check's boxes
// (English) and the page's own (ui/).
#pragma once

namespace kestrelon::app::msg {

inline constexpr char kReady[] = "已就绪，点击连接";
// At start, when the last run ended without its teardown (it was killed or
// crashed) and left its tunnel running: the leftover is gone and the
// machine has its own network again, which the user had no other way of
// learning.
inline constexpr char kLeftoverClosed[] = "上次未正常退出：遗留的隧道已关闭，本机网络已恢复";
inline constexpr char kEnterCode[] = "请输入匹配码";
inline constexpr char kConnecting[] = "正在连接…";
inline constexpr char kRedeeming[] = "正在兑换匹配码…";
inline constexpr char kWriteConfigFailed[] = "写入配置失败：";
inline constexpr char kStartFailed[] = "启动失败：";
inline constexpr char kLeakGuardFailed[] = "无法启用防泄露保护：";
inline constexpr char kBuildingTunnel[] = "正在建立隧道…";
inline constexpr char kCheckingNetwork[] = "正在检测网络连通性…";
inline constexpr char kConnected[] = "已连接";
inline constexpr char kNoInternet[] =
    "隧道已建立，但无法上网。多为节点/线路不通，或该网络需要排查。已自动恢复本机网络，可稍后重试。日志见 ";
inline constexpr char kDisconnected[] = "已断开";
inline constexpr char kInterrupted[] = "连接已中断（隧道进程退出）";
inline constexpr char kNoTunRights[] = "启动失败：隧道程序没有创建网卡的权限（见 README 的 setcap 一行）";
inline constexpr char kDisabled[] = "连接已被停用";
inline constexpr char kOtherDevice[] = "匹配码已在其它设备使用，本机已断开";
inline constexpr char kApplyingConfig[] = "配置已更新，正在应用…";
inline constexpr char kConfigHeld[] = "新配置已就绪，推流间隙自动应用";
inline constexpr char kRecoveringExit[] = "隧道中断，正在自动恢复…";
inline constexpr char kRecoveringNetwork[] = "网络异常，正在自动恢复…";
inline constexpr char kNetworkLost[] = "网络异常，无法恢复连接";
inline constexpr char kConfigRolledBack[] = "新配置无法运行，已恢复上一版本";
inline constexpr char kSaveFailed[] = "保存失败：";

}  // namespace kestrelon::app::msg
