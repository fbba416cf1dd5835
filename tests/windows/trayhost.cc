// The shell's side of the notification area, for the window tests: a
// "Shell_TrayWnd" window of its own that receives what Shell_NotifyIconW
// hands the taskbar, writes down what a user would be shown, and passes each
// request on to wine's own taskbar, which still draws the icon and answers.
//
//   trayhost LOG ICONDIR     runs until it gets WM_CLOSE (winhelper close
//                            "Kestrelon tray host")
//
// LOG receives one JSON line per request: the request ("add", "modify",
// "delete", "version"), the icon's identity, and what it changes: "tooltip"
// (the text the shell would show on hover, or null where it shows none),
// "icon" (the image as a file under ICONDIR, one per distinct image), and
// "balloon" ({"title","text"}) or "balloonRemoved".
//
// How the request arrives (wine 8, dlls/shell32/systray.c, Shell_NotifyIconW):
// shell32 sends WM_COPYDATA to the first top-level window of class
// "Shell_TrayWnd", with the message (NIM_*) in dwData and a `notify_data`
// (layout below) followed by the icon's mask and colour bits from
// GetBitmapBits. Wine's explorer rebuilds the icon from those bits with
// CreateIcon (programs/explorer/systray.c, handle_incoming), and so does
// this host. Windows itself sends the same message to the same window with
// a layout of its own, so this host is for wine only.
//
// What the shell shows, as Microsoft documents it (NOTIFYICONDATAW,
// https://learn.microsoft.com/en-us/windows/win32/api/shellapi/ns-shellapi-notifyicondataw):
//   - under NOTIFYICON_VERSION_4 the standard tooltip is shown only for a
//     request that carries NIF_SHOWTIP; before version 4, always;
//   - NIF_INFO with text shows a balloon (a notification on Windows 10 and
//     11); NIF_INFO with empty text removes it;
//   - with NIF_GUID the icon is known by its GUID, else by window and number.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "platform/win32_windows.h"

namespace {

// wine's `struct notify_data` (dlls/shell32/systray.c, programs/explorer/systray.c).
struct NotifyData {
  LONG hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  UINT uTimeoutOrVersion;
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  UINT width;
  UINT height;
  UINT planes;
  UINT bpp;
};

std::FILE* logFile = nullptr;
std::wstring iconDir;
HWND self = nullptr;
std::vector<std::vector<BYTE>> images;  // distinct icon images seen, by index
std::map<std::string, UINT> versions;   // per icon

// A fixed-size field of the request, up to its terminator.
std::string Utf8(const WCHAR* w, std::size_t max) {
  std::size_t n = 0;
  while (n < max && w[n] != 0) ++n;
  return kestrelon::platform::win32::Utf8(std::wstring_view(w, n));
}

using kestrelon::json::Quoted;

std::string Identity(const NotifyData& d) {
  char buf[96];
  if (d.uFlags & NIF_GUID) {
    const GUID& g = d.guidItem;
    std::snprintf(buf, sizeof buf, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  } else {
    std::snprintf(buf, sizeof buf, "%ld/%u", static_cast<long>(d.hWnd), d.uID);
  }
  return buf;
}

// The icon drawn as the taskbar draws it, over a dark taskbar's colour, into
// a 32-bit bottom-up BMP file; returns its name, or "" when the bits do not
// make an icon.
std::string SaveIcon(const NotifyData& d, const BYTE* bits, std::size_t size) {
  const LONG maskBytes = static_cast<LONG>((d.width * d.height + 15) / 16 * 2);
  const LONG colourBytes = static_cast<LONG>((d.planes * d.width * d.height * d.bpp + 15) / 16 * 2);
  if (d.width == 0 || d.height == 0 || d.width > 256 || d.height > 256 ||
      size < static_cast<std::size_t>(maskBytes + colourBytes)) {
    return "";
  }
  std::vector<BYTE> image(bits, bits + maskBytes + colourBytes);
  std::size_t index = 0;
  while (index < images.size() && images[index] != image) ++index;
  char name[32];
  std::snprintf(name, sizeof name, "icon-%zu.bmp", index);
  if (index < images.size()) return name;
  images.push_back(image);

  HICON icon = ::CreateIcon(nullptr, static_cast<int>(d.width), static_cast<int>(d.height),
                            static_cast<BYTE>(d.planes), static_cast<BYTE>(d.bpp), bits, bits + maskBytes);
  if (icon == nullptr) return "";
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = static_cast<LONG>(d.width);
  bi.bmiHeader.biHeight = static_cast<LONG>(d.height);
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* pixels = nullptr;
  HDC dc = ::CreateCompatibleDC(nullptr);
  HBITMAP dib = ::CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &pixels, nullptr, 0);
  HGDIOBJ old = ::SelectObject(dc, dib);
  RECT all{0, 0, static_cast<LONG>(d.width), static_cast<LONG>(d.height)};
  HBRUSH taskbar = ::CreateSolidBrush(RGB(0x20, 0x20, 0x20));
  ::FillRect(dc, &all, taskbar);
  ::DeleteObject(taskbar);
  ::DrawIconEx(dc, 0, 0, icon, static_cast<int>(d.width), static_cast<int>(d.height), 0, nullptr, DI_NORMAL);
  ::GdiFlush();
  const DWORD pixelBytes = d.width * d.height * 4;
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;  // "BM"
  fh.bfOffBits = sizeof(fh) + sizeof(bi.bmiHeader);
  fh.bfSize = fh.bfOffBits + pixelBytes;
  std::wstring path = iconDir + L"\\" + std::wstring(name, name + std::strlen(name));
  if (std::FILE* f = ::_wfopen(path.c_str(), L"wb")) {
    std::fwrite(&fh, sizeof(fh), 1, f);
    std::fwrite(&bi.bmiHeader, sizeof(bi.bmiHeader), 1, f);
    std::fwrite(pixels, 1, pixelBytes, f);
    std::fclose(f);
  }
  ::SelectObject(dc, old);
  ::DeleteObject(dib);
  ::DeleteDC(dc);
  ::DestroyIcon(icon);
  return name;
}

// The first "Shell_TrayWnd" after this one: wine's explorer's.
HWND WineTaskbar() { return ::FindWindowExW(nullptr, self, L"Shell_TrayWnd", nullptr); }

LRESULT Incoming(WPARAM wp, const COPYDATASTRUCT* cds) {
  // A short request is wine's own answer to a malformed one: refused.
  if (cds == nullptr || cds->cbData < sizeof(NotifyData)) return FALSE;
  NotifyData d;
  std::memcpy(&d, cds->lpData, sizeof d);
  const BYTE* extra = static_cast<const BYTE*>(cds->lpData) + sizeof d;
  const std::size_t extraSize = cds->cbData - sizeof d;

  // Wine's taskbar still draws the icon and has the last word on the answer.
  LRESULT answer = TRUE;
  if (HWND wine = WineTaskbar()) answer = ::SendMessageW(wine, WM_COPYDATA, wp, reinterpret_cast<LPARAM>(cds));

  const std::string id = Identity(d);
  const char* op = cds->dwData == NIM_ADD      ? "add"
                   : cds->dwData == NIM_MODIFY ? "modify"
                   : cds->dwData == NIM_DELETE ? "delete"
                   : cds->dwData == NIM_SETVERSION ? "version"
                                                   : "other";
  if (cds->dwData == NIM_SETVERSION) versions[id] = d.uTimeoutOrVersion;
  if (cds->dwData == NIM_DELETE) versions.erase(id);
  std::string line = "{\"t\":" + std::to_string(::GetTickCount64()) + ",\"op\":\"" + op + "\",\"id\":" + Quoted(id) +
                     ",\"answer\":" + (answer ? "true" : "false");
  if (cds->dwData == NIM_SETVERSION) line += ",\"version\":" + std::to_string(d.uTimeoutOrVersion);
  if (d.uFlags & NIF_TIP) {
    bool shown = versions[id] < NOTIFYICON_VERSION_4 || (d.uFlags & NIF_SHOWTIP) != 0;
    line += ",\"tooltip\":" + (shown ? Quoted(Utf8(d.szTip, 128)) : std::string("null"));
  }
  if ((d.uFlags & NIF_ICON) && extraSize > 0) line += ",\"icon\":" + Quoted(SaveIcon(d, extra, extraSize));
  if (d.uFlags & NIF_INFO) {
    if (d.szInfo[0] != 0) {
      line += ",\"balloon\":{\"title\":" + Quoted(Utf8(d.szInfoTitle, 64)) + ",\"text\":" + Quoted(Utf8(d.szInfo, 256)) +
              "}";
    } else {
      line += ",\"balloonRemoved\":true";
    }
  }
  line += "}\n";
  std::fputs(line.c_str(), logFile);
  std::fflush(logFile);
  return answer;
}

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COPYDATA:
      return Incoming(wp, reinterpret_cast<const COPYDATASTRUCT*>(lp));
    case WM_CLOSE:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc != 3) {
    std::fprintf(stderr, "usage: trayhost LOG ICONDIR\n");
    return 2;
  }
  logFile = ::_wfopen(argv[1], L"w");
  iconDir = argv[2];
  if (logFile == nullptr) {
    std::fprintf(stderr, "trayhost: cannot write the log\n");
    return 1;
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = &Proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"Shell_TrayWnd";
  ::RegisterClassW(&wc);
  // Topmost, so that it comes before wine's own taskbar in the order that
  // shell32's FindWindowExW looks in.
  self = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, wc.lpszClassName,
                           L"Kestrelon tray host", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
  if (self == nullptr || ::FindWindowExW(nullptr, nullptr, L"Shell_TrayWnd", nullptr) != self) {
    std::fprintf(stderr, "trayhost: not the first taskbar window; requests would go elsewhere\n");
    return 1;
  }
  std::fprintf(stdout, "trayhost: ready%s\n", WineTaskbar() != nullptr ? ", passing requests on to wine's taskbar" : "");
  std::fflush(stdout);
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  std::fclose(logFile);
  return 0;
}
