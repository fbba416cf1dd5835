// The notification-area icon of the Windows window and its balloon notices,
// drawn from TrayModel's view. The icon's callback message and menu commands
// arrive at the owner window, which routes them here.
//
// Threads: the owner window's UI thread only.
#pragma once

#include <windows.h>

#include <array>

#include "shell/tray_model.h"

namespace kestrelon::shell::webview2 {

class Win32Tray {
 public:
  // The icon's callback message to the owner window.
  static constexpr UINT kCallback = WM_APP + 3;
  // The menu's commands, as WM_COMMAND identifiers.
  enum Command : UINT { kShow = 40001, kConnect, kDisconnect, kQuit };

  // The five looks' icons are the resource groups kFirstIcon + TrayLook.
  static constexpr int kFirstIcon = 11;

  Win32Tray(HWND owner, HINSTANCE instance);
  ~Win32Tray();  // the icon goes with the window
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  void Show(const TrayView& view);
  void Notify(const Notice& notice);
  // Explorer started again with an empty notification area.
  void Readd();
  // Opens the menu at the point, in screen coordinates; its choice comes
  // back to the owner as WM_COMMAND.
  void OpenMenu(POINT at) const;

  // "TaskbarCreated", registered once.
  static UINT TaskbarCreated();

 private:
  bool Add();
  NOTIFYICONDATAW Data(UINT flags) const;

  HWND owner_;
  std::array<HICON, 5> icons_{};
  TrayView view_;
  bool added_ = false;
};

}  // namespace kestrelon::shell::webview2
