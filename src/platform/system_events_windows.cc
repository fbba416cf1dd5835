// Windows: a resume comes as WM_POWERBROADCAST / PBT_APMRESUMEAUTOMATIC to a
// hidden top-level window (message-only windows get no broadcasts); route
// changes come from NotifyRouteChange2 on a thread of the system's. The
// clock comparison runs on the window's thread between messages.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <future>
#include <thread>

#include "platform/system_events.h"

namespace kestrelon::platform {
namespace {

constexpr wchar_t kClassName[] = L"KestrelonSystemEvents";

class WindowsWatch final : public SystemEventWatch {
 public:
  WindowsWatch(std::function<void(SystemEvent)> callback, SystemEventOptions options)
      : callback_(std::move(callback)), options_(std::move(options)) {
    if (!options_.wallClock) options_.wallClock = [] { return std::chrono::system_clock::now(); };
    std::promise<void> ready;
    auto created = ready.get_future();
    thread_ = std::thread([this, &ready] { Run(ready); });
    created.wait();
    if (::NotifyRouteChange2(AF_UNSPEC, &WindowsWatch::OnRoute, this, FALSE, &route_) != NO_ERROR) route_ = nullptr;
  }

  ~WindowsWatch() override {
    // Returns only once a callback in progress has finished.
    if (route_ != nullptr) ::CancelMibChangeNotify2(route_);
    if (window_ != nullptr) ::PostMessageW(window_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void WINAPI OnRoute(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE) {
    // A null row is the initial notice, which is not asked for.
    if (row != nullptr && row->DestinationPrefix.PrefixLength == 0) {
      static_cast<WindowsWatch*>(context)->callback_(SystemEvent::kRouteChanged);
    }
  }

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WindowsWatch*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case WM_POWERBROADCAST:
        if (self != nullptr && wp == PBT_APMRESUMEAUTOMATIC) self->callback_(SystemEvent::kResumed);
        return TRUE;
      case WM_CLOSE:
        ::DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  void Run(std::promise<void>& ready) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowsWatch::WndProc;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    ::RegisterClassExW(&wc);  // fails harmlessly when already registered
    window_ = ::CreateWindowExW(0, kClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (window_ != nullptr) ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    HWND window = window_;
    ready.set_value();
    if (window == nullptr) return;

    ClockCheck clock(options_);
    for (;;) {
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(clock.TimeLeft().count()), QS_ALLINPUT);
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) return;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      if (clock.Resumed()) callback_(SystemEvent::kResumed);
    }
  }

  std::function<void(SystemEvent)> callback_;
  SystemEventOptions options_;
  HANDLE route_ = nullptr;
  HWND window_ = nullptr;  // written by the thread before `ready`, read after
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SystemEventWatch> SystemEventWatch::Start(std::function<void(SystemEvent)> callback,
                                                          SystemEventOptions options) {
  return std::make_unique<WindowsWatch>(std::move(callback), std::move(options));
}

}  // namespace kestrelon::platform
