// What the window tests ask of Windows from outside the program under test:
//
//   winhelper window TITLE       the top-level window of that title, as JSON:
//                                visibility, minimised, client size, frame,
//                                the work area, and the dpi
//   winhelper box TITLE          waits for a message box of that title and
//                                prints its text
//   winhelper press TITLE ok|cancel   presses that button of the box
//   winhelper close TITLE        asks the window to close (WM_CLOSE)
//   winhelper resize TITLE W H   asks for a W x H frame, then prints the window
//   winhelper minimise TITLE
//   winhelper post TITLE MESSAGE WPARAM LPARAM   posts the message (a number,
//                                or a registered message's name) to the window
//   winhelper trayicons          the windows wine's notification area shows
//                                the icons in, one JSON line each
//   winhelper kill PID           ends the process of that (Windows) id at
//                                once, as a crash would
//
// Each waits up to 20 s for the window and exits 1 (with a line on standard
// error) when it never comes.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const char* s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

std::string Utf8(const std::wstring& w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

// A message box is a dialog (#32770); the client's window is not.
HWND Find(const std::wstring& title, bool box) {
  for (int i = 0; i < 200; ++i) {
    HWND h = ::FindWindowW(box ? L"#32770" : nullptr, title.c_str());
    wchar_t cls[64] = {};
    if (h != nullptr) ::GetClassNameW(h, cls, 64);
    if (h != nullptr && box == (std::wstring(cls) == L"#32770")) return h;
    ::Sleep(100);
  }
  std::fprintf(stderr, "winhelper: no %s titled \"%s\"\n", box ? "message box" : "window", Utf8(title).c_str());
  std::exit(1);
}

void PrintWindow(HWND h) {
  RECT client{}, frame{};
  ::GetClientRect(h, &client);
  ::GetWindowRect(h, &frame);
  MONITORINFO m{};
  m.cbSize = sizeof(m);
  ::GetMonitorInfoW(::MonitorFromWindow(h, MONITOR_DEFAULTTOPRIMARY), &m);
  wchar_t title[256] = {};
  ::GetWindowTextW(h, title, 256);
  std::printf(
      "{\"title\":\"%s\",\"visible\":%s,\"iconic\":%s,\"client\":[%ld,%ld],\"frame\":[%ld,%ld,%ld,%ld],"
      "\"work\":[%ld,%ld,%ld,%ld],\"dpi\":%u}\n",
      Utf8(title).c_str(), ::IsWindowVisible(h) ? "true" : "false", ::IsIconic(h) ? "true" : "false", client.right,
      client.bottom, frame.left, frame.top, frame.right, frame.bottom, m.rcWork.left, m.rcWork.top, m.rcWork.right,
      m.rcWork.bottom, ::GetDpiForWindow(h));
}

// Wine's X11 driver draws each icon in a window of this class: a child of
// its own tray window when no X tray host runs, as under Xvfb.
BOOL CALLBACK PrintTrayIcon(HWND h, LPARAM) {
  wchar_t cls[64] = {};
  ::GetClassNameW(h, cls, 64);
  if (std::wstring(cls) == L"__winex11_tray_icon") {
    RECT r{};
    ::GetWindowRect(h, &r);
    std::printf("{\"visible\":%s,\"rect\":[%ld,%ld,%ld,%ld]}\n", ::IsWindowVisible(h) ? "true" : "false", r.left,
                r.top, r.right, r.bottom);
    return TRUE;
  }
  if (::GetParent(h) == nullptr) ::EnumChildWindows(h, &PrintTrayIcon, 0);
  return TRUE;
}

}  // namespace

int main() {
  // The title is not ASCII: take the arguments as the system gives them.
  int argc = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Utf8(wargv[i]));
  std::vector<const char*> argvStore;
  for (auto& a : args) argvStore.push_back(a.c_str());
  const char* const* argv = argvStore.data();
  if (argc == 2 && std::string(argv[1]) == "trayicons") {
    ::EnumWindows(&PrintTrayIcon, 0);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "kill") {
    HANDLE p = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
    bool ended = p != nullptr && ::TerminateProcess(p, 1) != FALSE;
    if (p != nullptr) ::CloseHandle(p);
    if (!ended) std::fprintf(stderr, "winhelper: cannot end process %s\n", argv[2]);
    return ended ? 0 : 1;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: winhelper window|box|press|close|resize|minimise TITLE [...]\n");
    return 2;
  }
  std::string cmd = argv[1];
  std::wstring title = Wide(argv[2]);
  if (cmd == "window") {
    PrintWindow(Find(title, false));
  } else if (cmd == "box") {
    HWND box = Find(title, true);
    wchar_t text[1024] = {};
    ::GetDlgItemTextW(box, 0xFFFF, text, 1024);  // the box's static text
    std::printf("%s\n", Utf8(text).c_str());
  } else if (cmd == "press" && argc > 3) {
    HWND box = Find(title, true);
    int button = std::string(argv[3]) == "ok" ? IDOK : IDCANCEL;
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(box, button)));
  } else if (cmd == "close") {
    ::PostMessageW(Find(title, false), WM_CLOSE, 0, 0);
  } else if (cmd == "post" && argc > 5) {
    std::wstring name = Wide(argv[3]);
    UINT msg = (name[0] >= L'0' && name[0] <= L'9') ? static_cast<UINT>(std::wcstoul(name.c_str(), nullptr, 0))
                                                    : ::RegisterWindowMessageW(name.c_str());
    ::PostMessageW(Find(title, false), msg, static_cast<WPARAM>(std::strtoull(argv[4], nullptr, 0)),
                   static_cast<LPARAM>(std::strtoll(argv[5], nullptr, 0)));
  } else if (cmd == "minimise") {
    ::ShowWindow(Find(title, false), SW_MINIMIZE);
  } else if (cmd == "resize" && argc > 4) {
    HWND h = Find(title, false);
    ::SetWindowPos(h, nullptr, 0, 0, std::atoi(argv[3]), std::atoi(argv[4]), SWP_NOMOVE | SWP_NOZORDER);
    PrintWindow(h);
  } else {
    std::fprintf(stderr, "winhelper: unknown command %s\n", cmd.c_str());
    return 2;
  }
  return 0;
}
