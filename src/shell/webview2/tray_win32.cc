#include "shell/webview2/tray_win32.h"

#include <shellapi.h>

#include <cstddef>
#include <string>

#include "platform/win32_windows.h"

namespace kestrelon::shell::webview2 {
namespace {

// The icon is known to the shell by this GUID rather than by window and
// number, so that its place and the user's "always show" choice survive
// restarts.
// https://learn.microsoft.com/en-us/windows/win32/shell/notification-area
constexpr GUID kIconGuid = {0x6b1e4c52, 0x9a3d, 0x4f7e, {0xb5, 0xc1, 0x2d, 0x8a, 0x0f, 0x4e, 0x7c, 0x93}};

// A fixed-size field of the icon data, cut short rather than overrun, and
// never between the halves of a surrogate pair (the shell would show a
// broken character).
template <std::size_t N>
void Put(wchar_t (&field)[N], const std::string& utf8) {
  std::wstring w = platform::win32::Wide(utf8);
  std::size_t n = w.size() < N ? w.size() : N - 1;
  if (n > 0 && n < w.size() && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
  w.copy(field, n);
  field[n] = L'\0';
}

}  // namespace

UINT Win32Tray::TaskbarCreated() {
  static const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

Win32Tray::Win32Tray(HWND owner, HINSTANCE instance) : owner_(owner) {
  // The small icon's size at the window's dpi, which is what the
  // notification area draws.
  // https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-getsystemmetricsfordpi
  UINT dpi = ::GetDpiForWindow(owner);
  int cx = ::GetSystemMetricsForDpi(SM_CXSMICON, dpi ? dpi : 96);
  int cy = ::GetSystemMetricsForDpi(SM_CYSMICON, dpi ? dpi : 96);
  for (std::size_t i = 0; i < icons_.size(); ++i) {
    icons_[i] = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(kFirstIcon + static_cast<int>(i)),
                                                IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
    // A program built without the tray's icons still shows its own.
    if (icons_[i] == nullptr) icons_[i] = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  }
  // The client runs elevated, and the window-message filter of an elevated
  // process drops Explorer's broadcast unless it is let through.
  // https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-changewindowmessagefilterex
  ::ChangeWindowMessageFilterEx(owner, TaskbarCreated(), MSGFLT_ALLOW, nullptr);
  view_ = TrayView{};
  view_.tooltip = "Kestrelon 直播端";
  Add();
}

Win32Tray::~Win32Tray() {
  if (added_) {
    NOTIFYICONDATAW d = Data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &d);
  }
  for (HICON icon : icons_) {
    if (icon != nullptr) ::DestroyIcon(icon);
  }
}

NOTIFYICONDATAW Win32Tray::Data(UINT flags) const {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof(d);
  d.hWnd = owner_;
  d.uFlags = flags | NIF_GUID;
  d.guidItem = kIconGuid;
  return d;
}

// https://learn.microsoft.com/en-us/windows/win32/api/shellapi/nf-shellapi-shell_notifyiconw
// https://learn.microsoft.com/en-us/windows/win32/api/shellapi/ns-shellapi-notifyicondataw
bool Win32Tray::Add() {
  // Under version 4 the standard tooltip is shown only with NIF_SHOWTIP.
  NOTIFYICONDATAW d = Data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  d.uCallbackMessage = kCallback;
  d.hIcon = icons_[static_cast<std::size_t>(view_.look)];
  Put(d.szTip, view_.tooltip);
  added_ = ::Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
  if (!added_) {
    // The shell ties a GUID to the path of the program that first used it;
    // after an update to another folder the old entry must go first. An
    // icon left by a copy that crashed is taken over the same way.
    NOTIFYICONDATAW gone = Data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &gone);
    added_ = ::Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
  }
  if (!added_) return false;
  // Version 4: left click comes as NIN_SELECT, the menu key and right
  // click as WM_CONTEXTMENU, with the place in wParam.
  NOTIFYICONDATAW v = Data(0);
  v.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &v);
  return true;
}

void Win32Tray::Show(const TrayView& view) {
  if (view == view_ && added_) return;
  view_ = view;
  if (!added_) {
    Add();
    return;
  }
  NOTIFYICONDATAW d = Data(NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  d.hIcon = icons_[static_cast<std::size_t>(view_.look)];
  Put(d.szTip, view_.tooltip);
  // An icon the shell lost without telling (Explorer still starting) is
  // added again.
  if (::Shell_NotifyIconW(NIM_MODIFY, &d) == FALSE) Add();
}

// Windows 10 and 11 show the balloon as a notification of the program.
void Win32Tray::Notify(const Notice& notice) {
  if (!added_ && !Add()) return;
  NOTIFYICONDATAW d = Data(NIF_INFO);
  d.dwInfoFlags = NIIF_INFO;
  Put(d.szInfoTitle, notice.title);
  Put(d.szInfo, notice.body.empty() ? notice.title : notice.body);  // an empty text removes the balloon
  ::Shell_NotifyIconW(NIM_MODIFY, &d);
}

// https://learn.microsoft.com/en-us/windows/win32/shell/taskbar#taskbar-creation-notification
void Win32Tray::Readd() {
  added_ = false;
  Add();
}

void Win32Tray::OpenMenu(POINT at) const {
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;
  ::AppendMenuW(menu, MF_STRING, kShow, L"显示窗口");
  if (view_.canDisconnect) {
    ::AppendMenuW(menu, MF_STRING, kDisconnect, L"断开连接");
  } else {
    ::AppendMenuW(menu, MF_STRING | (view_.canConnect ? 0 : MF_GRAYED), kConnect, L"连接");
  }
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, kQuit, L"退出程序");
  // The owner must be the foreground window or the menu does not close when
  // the user clicks elsewhere; the message posted after lets a second
  // opening stay open.
  // https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-trackpopupmenu
  ::SetForegroundWindow(owner_);
  UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  ::TrackPopupMenu(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, owner_, nullptr);
  ::PostMessageW(owner_, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
}

}  // namespace kestrelon::shell::webview2
