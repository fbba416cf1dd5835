#include "shell/webview2/webview2_shell.h"

#include <windows.h>
#include <shlwapi.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string_view>

#include "app/bridge.h"
#include "platform/win32_windows.h"
#include "shell/bridge_script.h"
#include "shell/page_channel.h"
#include "shell/page_policy.h"
#include "shell/tray_model.h"
#include "shell/webview2/handler.h"
#include "shell/webview2/loader.h"
#include "shell/webview2/runtime_check.h"
#include "shell/webview2/tray_win32.h"

namespace kestrelon::shell {
namespace {

namespace wv = ::kestrelon::webview2;
using platform::win32::Utf8;
using platform::win32::Wide;

// The runtime looks up a host name before it asks our filter, even a name
// that can never resolve, and with DNS broken that wait comes before the
// first paint. An address literal needs no lookup; the loopback one also
// keeps any request that ever got past the filter on this machine.
constexpr const wchar_t* kOrigin = L"https://127.0.0.1";
constexpr const wchar_t* kPageURI = L"https://127.0.0.1/";
constexpr const wchar_t* kFilter = L"https://127.0.0.1/*";
constexpr const wchar_t* kWindowClass = L"KestrelonWindow";
constexpr const wchar_t* kCrashText = L"The WebView2 process crashed and the application needs to be restarted.";
constexpr UINT kDrain = WM_APP + 1;
constexpr UINT kDrag = WM_APP + 2;
constexpr UINT_PTR kShowTimer = 1;
constexpr UINT_PTR kRetryTimer = 2;

// A busy user-data folder or a runtime still starting answers "not in the
// correct state" for a while; a few spaced attempts ride that out.
constexpr int kCreateAttempts = 3;
constexpr UINT kRetryDelayMs = 700;
bool Transient(HRESULT hr) { return hr == HRESULT_FROM_WIN32(ERROR_INVALID_STATE); }

// A page whose renderer keeps dying is left on the runtime's error page
// rather than reloaded for ever.
constexpr int kReloadsPerMinute = 3;

std::string HexResult(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

bool IsPageURI(std::wstring_view uri) { return uri.rfind(kPageURI, 0) == 0; }

// A string the runtime handed out, freed as its contract says.
class TaskString {
 public:
  TaskString() = default;
  ~TaskString() { ::CoTaskMemFree(p_); }
  TaskString(const TaskString&) = delete;
  TaskString& operator=(const TaskString&) = delete;
  LPWSTR* put() { return &p_; }
  std::wstring_view view() const { return p_ ? std::wstring_view(p_) : std::wstring_view(); }

 private:
  LPWSTR p_ = nullptr;
};

// Window sizes are given at 96 dpi and scaled to the monitor's.
SIZE FrameFor(int clientWidth, int clientHeight, UINT dpi) {
  RECT r{0, 0, MulDiv(clientWidth, static_cast<int>(dpi), 96), MulDiv(clientHeight, static_cast<int>(dpi), 96)};
  ::AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// Browser keys the page must not get: reload, find, print, caret browsing,
// view source, developer tools, zoom, history navigation.
bool IsBrowserKey(UINT key, bool ctrl, bool alt) {
  switch (key) {
    case VK_F3:
    case VK_F5:
    case VK_F7:
    case VK_F12:
    case VK_BROWSER_BACK:
    case VK_BROWSER_FORWARD:
    case VK_BROWSER_REFRESH:
    case VK_BROWSER_SEARCH:
    case VK_PRINT:
      return true;
    case VK_LEFT:
    case VK_RIGHT:
      return alt;
    default:
      break;
  }
  if (!ctrl) return false;
  switch (key) {
    case 'R':
    case 'F':
    case 'G':
    case 'P':
    case 'U':
    case 'I':
    case 'J':
    case '0':
    case VK_OEM_PLUS:
    case VK_OEM_MINUS:
    case VK_ADD:
    case VK_SUBTRACT:
    case VK_NUMPAD0:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace webview2 {

// Everything the window needs, shared with the work queued for the UI thread.
struct ShellState : std::enable_shared_from_this<ShellState>, PageChannel::Window {
  explicit ShellState(app::ShellContext* c) : ctx(c) {}

  // ---- the page channel's transport (UI thread but Wake) ----

  std::uintptr_t Wake() override { return ::PostMessageW(hwnd, kDrain, 0, 0) != FALSE ? 1 : 0; }

  void Send(const PageMessage& m) override {
    if (view && !crashed) view->PostWebMessageAsJson(view.get(), Wide(m.json).c_str());
  }

  // Posted: see MoveWithCaption.
  void Drag() override { ::PostMessageW(hwnd, kDrag, 0, 0); }

  void OnStatus(const json::Value& status) override {
    app::App* app = channel.app();
    bool noticesOn = app != nullptr && app->GetSettings().Notify;
    bool focused = hwnd != nullptr && ::GetForegroundWindow() == hwnd && ::IsIconic(hwnd) == FALSE;
    auto notice = trayModel.OnStatus(status, TrayModel::Clock::now(), focused, noticesOn);
    if (!tray) return;
    tray->Show(trayModel.view());
    if (notice) tray->Notify(*notice);
  }

  // ---- UI thread ----

  // A minimised window keeps its web view visible to the runtime, which then
  // goes on drawing and running timers; the page is not told either.
  void SetUnseen(bool now) {
    if (now == channel.unseen()) return;
    if (controller && shown) controller->put_IsVisible(controller.get(), now ? FALSE : TRUE);
    channel.SetUnseen(now);
    if (!now && ::GetForegroundWindow() == hwnd) Focus();
  }

  // The window is shown first and the view made visible after, switched off
  // and on so the runtime attaches its drawing to a window that can be seen:
  // a view made visible inside a hidden window can stay blank and ignore
  // input once the window appears. Showing before the page has loaded
  // instead would flash a half-built page; this keeps the wait unseen.
  void Show() {
    if (shown || hwnd == nullptr) return;
    shown = true;
    ::KillTimer(hwnd, kShowTimer);
    ::ShowWindow(hwnd, SW_SHOWNORMAL);
    RevealView();
    ::SetForegroundWindow(hwnd);
  }

  // From the tray: shown, restored when minimised, and brought forward.
  void ShowFromTray() {
    if (hwnd == nullptr) return;
    if (!shown) {
      Show();
      return;
    }
    if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
    ::ShowWindow(hwnd, SW_SHOW);
    ::SetForegroundWindow(hwnd);
  }

  // The icon's events, as version 4 of the notification area sends them:
  // the event in the low word of lParam, the place in wParam.
  // https://learn.microsoft.com/en-us/windows/win32/api/shellapi/ns-shellapi-notifyicondataw
  void OnTrayEvent(WPARAM wp, LPARAM lp) {
    if (!tray) return;
    switch (LOWORD(lp)) {
      case NIN_SELECT:
      case NIN_KEYSELECT:
        ShowFromTray();
        break;
      case WM_CONTEXTMENU:
        tray->OpenMenu(POINT{static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp))});
        break;
      default:
        break;
    }
  }

  // The menu's choices run as page calls do, on the call pool: Disconnect
  // can take seconds, which the UI thread must not wait out.
  void OnTrayCommand(UINT command) {
    switch (command) {
      case webview2::Win32Tray::kShow:
        ShowFromTray();
        break;
      case webview2::Win32Tray::kConnect:
        channel.RunAction([](app::App& a) {
          std::string code = a.GetSavedCode();
          if (!code.empty()) (void)a.Redeem(code);
        });
        break;
      case webview2::Win32Tray::kDisconnect:
        channel.RunAction([](app::App& a) { (void)a.Disconnect(); });
        break;
      case webview2::Win32Tray::kQuit:
        // The page's own quit, so a connected user is asked as the page's
        // button asks; without a page to ask, the quit goes ahead.
        if (!view || crashed || !shown) {
          channel.RunAction([](app::App& a) { a.QuitApp(); });
          break;
        }
        ShowFromTray();
        view->ExecuteScript(view.get(), L"doQuit(null)", nullptr);
        break;
      default:
        break;
    }
  }

  void RevealView() {
    if (!controller) return;
    controller->put_IsVisible(controller.get(), FALSE);
    controller->put_IsVisible(controller.get(), TRUE);
    FitView();
    if (::GetForegroundWindow() == hwnd) Focus();
  }

  // Activating the window gives the keyboard to the window, not to the page
  // inside it; without this a paste needs a click into the page first.
  void Focus() {
    if (controller && shown && !channel.unseen()) controller->MoveFocus(controller.get(), wv::kMoveFocusProgrammatic);
  }

  void Fail(Status s) {
    if (error.ok()) error = std::move(s);
    if (hwnd != nullptr) ::DestroyWindow(hwnd);
  }

  // A failed creation of the environment or of the view: retried while the
  // cause may pass, else the start fails with the runtime's own code, which
  // is what a support request needs.
  void CreationFailed(const char* what, HRESULT hr) {
    if (Transient(hr) && attempts < kCreateAttempts && hwnd != nullptr) {
      ::SetTimer(hwnd, kRetryTimer, kRetryDelayMs * static_cast<UINT>(attempts), nullptr);
      return;
    }
    Fail(Status::Error(std::string(what) + ": " + platform::win32::ErrorText(static_cast<DWORD>(hr)) + " (HRESULT " +
                       HexResult(hr) + ")"));
  }

  void CreateEnvironment();
  void CreateController();
  void Retry() {
    ::KillTimer(hwnd, kRetryTimer);
    if (environment) {
      CreateController();
    } else {
      CreateEnvironment();
    }
  }

  void RenderGone();

  void FitView() {
    if (!controller || hwnd == nullptr) return;
    RECT r;
    ::GetClientRect(hwnd, &r);
    controller->put_Bounds(controller.get(), r);
  }

  void OnEnvironment(wv::ICoreWebView2Environment* env);
  void MoveWithCaption();
  void OnController(wv::ICoreWebView2Controller* c);
  HRESULT ServeResource(wv::ICoreWebView2WebResourceRequestedEventArgs* args);
  void Crashed();

  app::ShellContext* const ctx;
  std::string page;  // as served, with the bridge script

  // Written on the UI thread only while the channel is closed; the channel's
  // lock orders that before any wake-up reads it.
  HWND hwnd = nullptr;

  SIZE client{}, minClient{};
  wv::Color background{};
  UINT showAfterMs = 0;
  const wv::InstalledRuntime* runtime = nullptr;  // for the length of Run
  int attempts = 0;                               // of the current creation step
  bool shown = false;
  bool crashed = false;
  std::deque<std::chrono::steady_clock::time_point> reloads;
  Status error;  // why the window could not be made
  wv::Ref<wv::ICoreWebView2Environment> environment;
  wv::Ref<wv::ICoreWebView2Controller> controller;
  wv::Ref<wv::ICoreWebView2> view;
  TrayModel trayModel;
  std::unique_ptr<webview2::Win32Tray> tray;

  // Last, so that the calls it joins as it goes find the rest still here.
  PageChannel channel{*this};
};

}  // namespace webview2

namespace {

using State = webview2::ShellState;

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = reinterpret_cast<State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
  if (s == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case kDrain:
      s->channel.Drain();
      return 0;
    case kDrag:
      s->MoveWithCaption();
      return 0;
    case webview2::Win32Tray::kCallback:
      s->OnTrayEvent(wp, lp);
      return 0;
    case WM_COMMAND:
      if (HIWORD(wp) == 0 && lp == 0) s->OnTrayCommand(LOWORD(wp));
      return 0;
    case WM_TIMER:
      if (wp == kShowTimer) s->Show();  // the page is slow: a window without it beats no window
      if (wp == kRetryTimer) s->Retry();
      return 0;
    case WM_ACTIVATE: {
      LRESULT r = ::DefWindowProcW(hwnd, msg, wp, lp);
      if (LOWORD(wp) != WA_INACTIVE && HIWORD(wp) == 0) s->Focus();
      return r;
    }
    case WM_SETFOCUS:
      s->Focus();
      return 0;
    case WM_GETMINMAXINFO: {
      UINT dpi = ::GetDpiForWindow(hwnd);
      SIZE min = FrameFor(s->minClient.cx, s->minClient.cy, dpi ? dpi : 96);
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      info->ptMinTrackSize = POINT{min.cx, min.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      auto* r = reinterpret_cast<RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      s->SetUnseen(wp == SIZE_MINIMIZED);
      if (wp != SIZE_MINIMIZED) s->FitView();
      return 0;
    case WM_MOVE:
      if (s->controller) s->controller->NotifyParentWindowPositionChanged(s->controller.get());
      return 0;
    case WM_CLOSE: {
      if (s->crashed) return 0;
      app::App* app = s->channel.app();
      if (app != nullptr && app->beforeClose(*s->ctx)) return 0;
      ::DestroyWindow(hwnd);
      return 0;
    }
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends once this returns: stop the engine now, as the
      // shut-down path would, and let the window go.
      if (wp != FALSE) {
        s->channel.SetOpen(false);
        if (app::App* app = s->channel.app()) app->shutdown();
        ::DestroyWindow(hwnd);
      }
      return 0;
    case WM_DESTROY:
      s->tray.reset();  // leaving the window always leaves the icon
      s->channel.SetOpen(false);
      ::PostQuitMessage(0);
      return 0;
    default:
      if (msg == webview2::Win32Tray::TaskbarCreated() && s->tray) {
        s->tray->Readd();
        return 0;
      }
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

void State::CreateEnvironment() {
  ++attempts;
  // The folder is named in the box: a runtime that cannot use it (rights,
  // a profile another account owns, a folder in use by other settings) is
  // the usual reason it does not start, and the one the user can mend.
  const std::wstring folder = wv::UserDataFolder();
  auto created = wv::MakeHandler<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [self = shared_from_this(), what = "cannot create the WebView2 environment with its data folder " +
                                         platform::win32::Utf8(folder)](HRESULT hr,
                                                                        wv::ICoreWebView2Environment* env) -> HRESULT {
        if (FAILED(hr) || env == nullptr) {
          self->CreationFailed(what.c_str(), FAILED(hr) ? hr : E_POINTER);
          return S_OK;
        }
        self->OnEnvironment(env);
        return S_OK;
      });
  Status started = wv::CreateEnvironment(*runtime, folder, created.get());
  if (!started.ok()) Fail(started);
}

void State::OnEnvironment(wv::ICoreWebView2Environment* env) {
  if (hwnd == nullptr) return;  // the window went while the environment was made
  wv::AddRef(env);
  environment = wv::Ref<wv::ICoreWebView2Environment>(env);
  attempts = 0;
  CreateController();
}

void State::CreateController() {
  ++attempts;
  auto done = wv::MakeHandler<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [self = shared_from_this()](HRESULT hr, wv::ICoreWebView2Controller* c) -> HRESULT {
        if (FAILED(hr) || c == nullptr) {
          self->CreationFailed("cannot create the web view", FAILED(hr) ? hr : E_POINTER);
          return S_OK;
        }
        self->OnController(c);
        return S_OK;
      });
  HRESULT hr = environment->CreateCoreWebView2Controller(environment.get(), hwnd, done.get());
  if (FAILED(hr)) CreationFailed("cannot create the web view", hr);
}

// A press on the drag region becomes a press on the caption, whose move loop
// runs until the button is let go: that loop must not run inside the
// runtime's event handler, which does not allow re-entry, so it runs from
// here, posted.
void State::MoveWithCaption() {
  if (hwnd == nullptr) return;
  if ((::GetAsyncKeyState(::GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON) & 0x8000) == 0) return;
  ::ReleaseCapture();
  ::SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

// The renderer is gone and the runtime shows its error page; a fresh load of
// ours brings the page back, and it asks the backend for its state anew.
void State::RenderGone() {
  auto now = std::chrono::steady_clock::now();
  while (!reloads.empty() && now - reloads.front() > std::chrono::minutes(1)) reloads.pop_front();
  if (static_cast<int>(reloads.size()) >= kReloadsPerMinute) return;
  reloads.push_back(now);
  // By the page's address, not Reload: after the crash the current entry
  // may be the runtime's error page rather than ours.
  view->Navigate(view.get(), kPageURI);
}

void State::OnController(wv::ICoreWebView2Controller* c) {
  if (hwnd == nullptr) return;  // the window went while the view was made
  wv::AddRef(c);
  controller = wv::Ref<wv::ICoreWebView2Controller>(c);
  controller->get_CoreWebView2(controller.get(), view.put());
  if (!view) {
    Fail(Status::Error("the web view has no content"));
    return;
  }

  // Production mode.
  wv::Ref<wv::ICoreWebView2Settings> settings;
  view->get_Settings(view.get(), settings.put());
  if (settings) {
    settings->put_IsScriptEnabled(settings.get(), TRUE);
    settings->put_IsWebMessageEnabled(settings.get(), TRUE);
    settings->put_AreDefaultScriptDialogsEnabled(settings.get(), TRUE);
    settings->put_IsStatusBarEnabled(settings.get(), FALSE);
    settings->put_AreDevToolsEnabled(settings.get(), FALSE);
    settings->put_AreDefaultContextMenusEnabled(settings.get(), FALSE);
    settings->put_AreHostObjectsAllowed(settings.get(), FALSE);
    settings->put_IsZoomControlEnabled(settings.get(), FALSE);
  }
  // Later settings are reached by asking; a runtime without them is fine.
  bool acceleratorSetting = false;
  if (wv::Ref<wv::ICoreWebView2Settings3> s3{wv::Query<wv::ICoreWebView2Settings3>(settings.get())}) {
    acceleratorSetting = SUCCEEDED(s3->put_AreBrowserAcceleratorKeysEnabled(s3.get(), FALSE));
  }
  if (wv::Ref<wv::ICoreWebView2Settings5> s5{wv::Query<wv::ICoreWebView2Settings5>(settings.get())}) {
    s5->put_IsPinchZoomEnabled(s5.get(), FALSE);
  }
  if (wv::Ref<wv::ICoreWebView2Settings6> s6{wv::Query<wv::ICoreWebView2Settings6>(settings.get())}) {
    s6->put_IsSwipeNavigationEnabled(s6.get(), FALSE);
  }
  if (!acceleratorSetting) {
    auto keys = wv::MakeHandler<wv::ICoreWebView2AcceleratorKeyPressedEventHandler>(
        [](wv::ICoreWebView2Controller*, wv::ICoreWebView2AcceleratorKeyPressedEventArgs* args) -> HRESULT {
          int kind = 0;
          UINT key = 0;
          args->lpVtbl->get_KeyEventKind(args, &kind);
          args->lpVtbl->get_VirtualKey(args, &key);
          if (kind != wv::kKeyEventKeyDown && kind != wv::kKeyEventSystemKeyDown) return S_OK;
          bool ctrl = (::GetKeyState(VK_CONTROL) & 0x8000) != 0;
          bool alt = (::GetKeyState(VK_MENU) & 0x8000) != 0 || kind == wv::kKeyEventSystemKeyDown;
          if (IsBrowserKey(key, ctrl, alt)) args->lpVtbl->put_Handled(args, TRUE);
          return S_OK;
        });
    wv::EventToken token;
    controller->add_AcceleratorKeyPressed(controller.get(), keys.get(), &token);
  }

  // The window's colour until the page paints, opaque: the runtime takes no
  // partial alpha, and any alpha but 0 means opaque here.
  if (wv::Ref<wv::ICoreWebView2Controller2> c2{wv::Query<wv::ICoreWebView2Controller2>(controller.get())}) {
    c2->put_DefaultBackgroundColor(c2.get(), background);
  }

  auto self = shared_from_this();
  wv::EventToken token;
  // Only the page's own document, and no other window.
  auto starting = wv::MakeHandler<wv::ICoreWebView2NavigationStartingEventHandler>(
      [](wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
        TaskString uri;
        args->lpVtbl->get_Uri(args, uri.put());
        if (!IsPageURI(uri.view())) args->lpVtbl->put_Cancel(args, TRUE);
        return S_OK;
      });
  view->add_NavigationStarting(view.get(), starting.get(), &token);
  auto newWindow = wv::MakeHandler<wv::ICoreWebView2NewWindowRequestedEventHandler>(
      [](wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
        args->lpVtbl->put_Handled(args, TRUE);  // handled, with no window given: none opens
        return S_OK;
      });
  view->add_NewWindowRequested(view.get(), newWindow.get(), &token);
  // The paste button reads the clipboard; the page needs nothing else, so
  // every other kind is refused without a prompt, and no download starts.
  auto permission = wv::MakeHandler<wv::ICoreWebView2PermissionRequestedEventHandler>(
      [](wv::ICoreWebView2*, wv::ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
        int kind = -1;
        args->lpVtbl->get_PermissionKind(args, &kind);
        args->lpVtbl->put_State(args, kind == wv::kPermissionKindClipboardRead ? wv::kPermissionStateAllow
                                                                               : wv::kPermissionStateDeny);
        return S_OK;
      });
  view->add_PermissionRequested(view.get(), permission.get(), &token);
  if (wv::Ref<wv::ICoreWebView2_4> view4{wv::Query<wv::ICoreWebView2_4>(view.get())}) {
    auto download = wv::MakeHandler<wv::ICoreWebView2DownloadStartingEventHandler>(
        [](wv::ICoreWebView2*, wv::ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
          args->lpVtbl->put_Cancel(args, TRUE);
          args->lpVtbl->put_Handled(args, TRUE);  // and no download bar for it
          return S_OK;
        });
    view4->add_DownloadStarting(view4.get(), download.get(), &token);
  }
  auto completed = wv::MakeHandler<wv::ICoreWebView2NavigationCompletedEventHandler>(
      [self](wv::ICoreWebView2*, wv::ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
        self->Show();
        return S_OK;
      });
  view->add_NavigationCompleted(view.get(), completed.get(), &token);
  auto failed = wv::MakeHandler<wv::ICoreWebView2ProcessFailedEventHandler>(
      [self](wv::ICoreWebView2*, wv::ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
        int kind = -1;
        args->lpVtbl->get_ProcessFailedKind(args, &kind);
        if (kind == wv::kProcessFailedBrowserExited) self->Crashed();
        if (kind == wv::kProcessFailedRenderExited) self->RenderGone();
        return S_OK;
      });
  view->add_ProcessFailed(view.get(), failed.get(), &token);
  auto resource = wv::MakeHandler<wv::ICoreWebView2WebResourceRequestedEventHandler>(
      [self](wv::ICoreWebView2*, wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
        return self->ServeResource(args);
      });
  view->add_WebResourceRequested(view.get(), resource.get(), &token);
  view->AddWebResourceRequestedFilter(view.get(), kFilter, wv::kWebResourceContextAll);
  auto message = wv::MakeHandler<wv::ICoreWebView2WebMessageReceivedEventHandler>(
      [self](wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        // Only the page itself may call the backend.
        TaskString source;
        args->lpVtbl->get_Source(args, source.put());
        if (!IsPageURI(source.view())) return S_OK;
        TaskString text;
        if (FAILED(args->lpVtbl->TryGetWebMessageAsString(args, text.put()))) return S_OK;
        self->channel.Receive(Utf8(text.view()));
        return S_OK;
      });
  view->add_WebMessageReceived(view.get(), message.get(), &token);

  // Kept invisible inside the hidden window (see Show); a window already
  // shown because the start was slow takes it at once.
  FitView();
  controller->put_IsVisible(controller.get(), FALSE);
  if (shown && !channel.unseen()) RevealView();
  // The window and its web view exist: the start-up task may begin, before
  // the page loads.
  channel.StartUp(ctx);
  view->Navigate(view.get(), kPageURI);
}

HRESULT State::ServeResource(wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
  wv::Ref<wv::ICoreWebView2WebResourceRequest> request;
  args->lpVtbl->get_Request(args, request.put());
  if (!request || !environment) return S_OK;
  TaskString uri;
  request->get_Uri(request.get(), uri.put());
  std::wstring_view u = uri.view();
  std::wstring_view path = IsPageURI(u) ? u.substr(std::wstring_view(kOrigin).size()) : std::wstring_view();
  path = path.substr(0, path.find_first_of(L"?#"));

  wv::Ref<wv::ICoreWebView2WebResourceResponse> response;
  if (path == L"/" || path == L"/index.html") {
    IStream* body = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(page.data()), static_cast<UINT>(page.size()));
    std::wstring headers = L"Content-Type: text/html; charset=utf-8\r\nContent-Security-Policy: " +
                           Wide(kPagePolicy) + L"\r\nCache-Control: no-store";
    environment->CreateWebResourceResponse(environment.get(), body, 200, L"OK", headers.c_str(), response.put());
    if (body != nullptr) body->Release();
  } else {
    environment->CreateWebResourceResponse(environment.get(), nullptr, 404, L"Not Found", L"", response.put());
  }
  if (response) args->lpVtbl->put_Response(args, response.get());
  return S_OK;
}

// The web view cannot go on without its browser process; neither hook runs,
// and a running engine is left for the next start to remove.
void State::Crashed() {
  crashed = true;
  channel.SetOpen(false);
  tray.reset();  // no icon outlives the process
  ::MessageBoxW(hwnd, kCrashText, wv::kErrorTitle, MB_OK | MB_ICONERROR);
  ::ExitProcess(static_cast<UINT>(-1));
}

WebView2Shell::WebView2Shell(std::string bootstrapperUrl, std::chrono::milliseconds showAfter)
    : bootstrapperUrl_(std::move(bootstrapperUrl)),
      showAfter_(showAfter),
      impl_(std::make_shared<webview2::ShellState>(static_cast<app::ShellContext*>(this))) {}

WebView2Shell::~WebView2Shell() {
  impl_->channel.SetOpen(false);
  impl_->channel.JoinCalls();
}

Status WebView2Shell::Run(const WindowOptions& options) {
  if (options.bound == nullptr) return Status::Error("no bound object");
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return Status::Error("cannot start COM: " + platform::win32::ErrorText(static_cast<DWORD>(com)));

  auto runtime = wv::EnsureRuntime(bootstrapperUrl_);
  if (!runtime.ok()) {
    ::CoUninitialize();
    return runtime.status();
  }

  State& s = *impl_;
  app::App& app = *options.bound;
  s.page = PageWithBridge(options.page, BridgeScript(BridgeTransport::kWebView2, app::BoundOperations()));
  s.client = SIZE{options.width, options.height};
  s.minClient = SIZE{options.minWidth, options.minHeight};
  s.background = wv::Color{static_cast<BYTE>(options.bgAlpha == 0 ? 0 : 255), options.bgRed, options.bgGreen,
                           options.bgBlue};
  s.error = Status::OK();

  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &WindowProc;
  wc.hInstance = instance;
  wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = ::CreateSolidBrush(RGB(options.bgRed, options.bgGreen, options.bgBlue));
  wc.lpszClassName = kWindowClass;
  ::RegisterClassExW(&wc);

  // Made hidden at its final size, centred on the work area of the monitor
  // it opens on; it is shown once the page has loaded, or when the page is
  // slow (see Show).
  HWND hwnd = ::CreateWindowExW(0, kWindowClass, Wide(options.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 100, 100, nullptr, nullptr, instance, &s);
  if (hwnd == nullptr) {
    ::CoUninitialize();
    return Status::Error("cannot create the window: " + platform::win32::ErrorText(::GetLastError()));
  }
  s.hwnd = hwnd;
  UINT dpi = ::GetDpiForWindow(hwnd);
  SIZE frame = FrameFor(s.client.cx, s.client.cy, dpi ? dpi : 96);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  ::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  ::SetWindowPos(hwnd, nullptr, work.left + ((work.right - work.left) - frame.cx) / 2,
                 work.top + ((work.bottom - work.top) - frame.cy) / 2, frame.cx, frame.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE);

  s.channel.Bind(&app);
  s.channel.SetOpen(true);
  s.trayModel = TrayModel{};
  s.tray = std::make_unique<webview2::Win32Tray>(hwnd, instance);
  s.shown = false;
  s.crashed = false;
  s.reloads.clear();
  s.runtime = &*runtime;
  s.attempts = 0;
  s.showAfterMs = static_cast<UINT>(showAfter_.count());
  ::SetTimer(hwnd, kShowTimer, s.showAfterMs, nullptr);
  s.CreateEnvironment();

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }

  s.channel.SetOpen(false);
  s.hwnd = nullptr;
  if (s.controller) s.controller->Close(s.controller.get());
  s.view.reset();
  s.controller.reset();
  s.environment.reset();
  s.runtime = nullptr;
  Status error = s.error;
  // A GUI user has no standard error to read: the reason goes in a box.
  if (!error.ok()) ::MessageBoxW(nullptr, Wide(error.message()).c_str(), wv::kErrorTitle, MB_OK | MB_ICONERROR);
  // The start-up task ran only once the web view existed; without it there
  // is nothing to shut down, and a failed start runs no hook.
  if (error.ok()) app.shutdown();
  s.channel.JoinCalls();
  s.channel.Bind(nullptr);
  ::CoUninitialize();
  return error;
}

void WebView2Shell::PostEvent(std::string_view name, const json::Value& payload) {
  impl_->channel.PostEvent(name, payload);
}

// A quit request goes through the before-close hook on the calling task, as
// a close of the window does on the UI thread.
void WebView2Shell::Quit() {
  app::App* app = impl_->channel.app();
  if (app != nullptr && app->beforeClose(*this)) return;
  impl_->channel.Post([s = impl_.get()] {
    if (s->hwnd != nullptr) ::DestroyWindow(s->hwnd);
  });
}

void WebView2Shell::Minimise() {
  impl_->channel.Post([s = impl_.get()] {
    if (s->hwnd != nullptr) ::ShowWindow(s->hwnd, SW_MINIMIZE);
  });
}

// A window still hidden waiting for its page is shown now: the user asked
// for it, and a copy that stays invisible blocks every later start.
void WebView2Shell::Raise() {
  impl_->channel.Post([s = impl_.get()] {
    if (s->hwnd == nullptr) return;
    if (!s->shown) {
      s->Show();
      return;
    }
    if (::IsIconic(s->hwnd)) ::ShowWindow(s->hwnd, SW_RESTORE);
    ::SetForegroundWindow(s->hwnd);
  });
}

}  // namespace kestrelon::shell
