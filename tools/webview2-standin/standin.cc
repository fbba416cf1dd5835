// A stand-in WebView2 runtime for tests: built as EmbeddedBrowserWebView.dll,
// found by the shell's loader through a registry entry and a folder layout
// that the test makes. It implements the declared interfaces without any web
// engine: it records what the shell sets, answers the page's own request
// through the shell's resource filter, and plays the page's side of the
// bridge from a script, or relays it to a live peer (relay.h).
//
// Environment (all optional):
//   KESTRELON_STANDIN_LOG     file that receives one JSON object per line:
//                             {"t":ms,"posted":...} for each message the shell
//                             posts to the page, and a line per script step.
//   KESTRELON_STANDIN_SCRIPT  JSON array of steps, run in order once the first
//                             navigation has completed (see RunStep, script.cc).
//   KESTRELON_STANDIN_PAGE    file that receives the bytes the shell served
//                             for the first navigation.
//   KESTRELON_STANDIN_DELAY_MS  how long the first navigation takes.
//   KESTRELON_STANDIN_LACKS   comma-separated interface names the runtime
//                             does not have (e.g. ICoreWebView2Settings3),
//                             as an older runtime would not.
//   KESTRELON_STANDIN_FAIL    "environment:HRESULT:N" or "controller:HRESULT:N":
//                             the first N creations of that object complete
//                             with that HRESULT; "export:HRESULT:N": the
//                             first N calls of the creation export return it
//                             at once, completing nothing, as the published
//                             export does when it cannot start (COM not set up
//                             for the thread: CO_E_NOTINITIALIZED,
//                             RPC_E_CHANGED_MODE; the
//                             CreateCoreWebView2EnvironmentWithOptions page).
//   KESTRELON_STANDIN_SCRIPT_AT  "start": run the script as soon as the first
//                             navigation starts, for a page that never loads.
//
// Behaviour of the real runtime modelled here (with where it is documented):
//   - A controller is created visible. Made visible while its parent window
//     is hidden, it draws nothing once the window is shown until its
//     visibility is switched with the window up (WebView2Feedback #4763,
//     #1077): logged as {"painting":bool} on each change.
//   - Keyboard input reaches the page only after MoveFocus; activating the
//     host window is not enough (WebView2Feedback #1541, #5157).
//   - A minimised host does not hide the page: only IsVisible false does
//     (ICoreWebView2Controller::IsVisible remarks; WebView2Feedback #4879).
//   - Event handlers must not run a nested message loop (the threading-model
//     page, "Reentrancy"): a message posted before WebMessageReceived that
//     is handled inside it is logged as {"reentered":...}.
//   - The main frame's renderer ending leaves the runtime's error page until
//     the host loads again (COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED).
//   - A navigation to a host name waits on a name lookup before the host's
//     filter is asked (WebView2Feedback #2381, #1862): logged as {"lookup":host}.
//   KESTRELON_STANDIN_RELAY   a loopback port: the page's side is a live peer
//                             there (relay.h), alone or with a script.
//
// Every object lives until the process ends: this is test equipment, and a
// leak is cheaper than a use-after-free in what tests rely on.
//
// The runtime is here; its helpers are in helpers.cc, its event arguments in
// event_args.cc, the script in script.cc, and what they share in standin.h.
#include <windows.h>
#include <shlwapi.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/webview2/binding.h"
#include "relay.h"
#include "standin.h"

namespace standin::internal {

// ---- the UI thread ----

HWND uiWindow = nullptr;
const char* inHandler = nullptr;

namespace {

LRESULT CALLBACK UiProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kProbe) {
    if (inHandler != nullptr) Log({{"reentered", inHandler}});
    return 0;
  }
  if (msg == kRun) {
    auto* fn = reinterpret_cast<std::function<void()>*>(lp);
    (*fn)();
    if (wp != 0) delete fn;  // posted, not sent
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

void MakeUiWindow() {
  if (uiWindow != nullptr) return;
  WNDCLASSW wc{};
  wc.lpfnWndProc = &UiProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KestrelonWebView2Standin";
  ::RegisterClassW(&wc);
  uiWindow = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

}  // namespace

void Later(std::function<void()> fn) {
  ::PostMessageW(uiWindow, kRun, 1, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
}
void OnUi(std::function<void()> fn) { ::SendMessageW(uiWindow, kRun, 0, reinterpret_cast<LPARAM>(&fn)); }

// ---- what the shell set ----

Recorded rec;  // UI thread only

// ---- settings ----

namespace {

struct Settings {
  const ICoreWebView2Settings6Vtbl* lpVtbl;
};
#define SETTING(Self, Name)                                                                        \
  v.Self get_##Name = [](auto*, BOOL* out) -> HRESULT {                                           \
    *out = rec.settings.count(#Name) ? rec.settings[#Name] : TRUE;                                \
    return S_OK;                                                                                   \
  };                                                                                               \
  v.Self put_##Name = [](auto*, BOOL value) -> HRESULT {                                          \
    rec.settings[#Name] = value != FALSE;                                                          \
    return S_OK;                                                                                   \
  }

const ICoreWebView2Settings6Vtbl* SettingsVtbl() {
  static ICoreWebView2Settings6Vtbl table = [] {
    ICoreWebView2Settings6Vtbl v{};
    auto& s = v.base.base.base.base.base;
    s.unknown.QueryInterface = [](ICoreWebView2Settings* self, REFIID iid, void** out) {
      return Answer(self, iid, out,
                    {KWV2_IFACE(ICoreWebView2Settings), KWV2_IFACE(ICoreWebView2Settings2),
                     KWV2_IFACE(ICoreWebView2Settings3), KWV2_IFACE(ICoreWebView2Settings4),
                     KWV2_IFACE(ICoreWebView2Settings5), KWV2_IFACE(ICoreWebView2Settings6)});
    };
    s.unknown.AddRef = &KeepAlive<ICoreWebView2Settings>;
    s.unknown.Release = &KeepAlive<ICoreWebView2Settings>;
    SETTING(base.base.base.base.base., IsScriptEnabled);
    SETTING(base.base.base.base.base., IsWebMessageEnabled);
    SETTING(base.base.base.base.base., AreDefaultScriptDialogsEnabled);
    SETTING(base.base.base.base.base., IsStatusBarEnabled);
    SETTING(base.base.base.base.base., AreDevToolsEnabled);
    SETTING(base.base.base.base.base., AreDefaultContextMenusEnabled);
    SETTING(base.base.base.base.base., AreHostObjectsAllowed);
    SETTING(base.base.base.base.base., IsZoomControlEnabled);
    SETTING(base.base.base.base.base., IsBuiltInErrorPageEnabled);
    SETTING(base.base.base., AreBrowserAcceleratorKeysEnabled);
    SETTING(base.base., IsPasswordAutosaveEnabled);
    SETTING(base.base., IsGeneralAutofillEnabled);
    SETTING(base., IsPinchZoomEnabled);
    SETTING(, IsSwipeNavigationEnabled);
    FillUnset(v);
    return v;
  }();
  return &table;
}
Settings settings{SettingsVtbl()};

}  // namespace

// ---- the web view ----

Handlers<ICoreWebView2NavigationStartingEventHandler> navStarting;
Handlers<ICoreWebView2NavigationCompletedEventHandler> navCompleted;
Handlers<ICoreWebView2PermissionRequestedEventHandler> permission;
Handlers<ICoreWebView2ProcessFailedEventHandler> processFailed;
Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages;
Handlers<ICoreWebView2NewWindowRequestedEventHandler> newWindow;
Handlers<ICoreWebView2WebResourceRequestedEventHandler> resources;
Handlers<ICoreWebView2AcceleratorKeyPressedEventHandler> keys;

// What the shell posted to the page, for the script's awaits.
std::mutex postedMu;
std::condition_variable postedCv;
std::vector<json> posted;  // guarded by postedMu

namespace {

bool navigatedOnce = false;

bool AnswerDownloads(REFIID iid, void** out);
void StartRelay(Response* page);

bool Matches(const std::string& pattern, const std::string& uri) {
  return ::PathMatchSpecA(uri.c_str(), pattern.c_str()) != FALSE;
}

}  // namespace

Response* FetchThroughFilter(const std::string& uri) {
  bool filtered = false;
  for (auto& f : rec.filters) filtered = filtered || Matches(f, uri);
  if (!filtered) return nullptr;
  ResourceArgs* args = NewResource(uri);
  resources.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
  return args->response;
}

json Describe(Response* r) {
  if (r == nullptr) return nullptr;
  return {{"status", r->status}, {"reason", r->reason}, {"headers", r->headers}, {"bytes", r->body.size()}};
}

namespace {

// The host of an https or http URI when it is a name, not an address.
std::string HostName(const std::string& uri) {
  auto scheme = uri.find("://");
  if (scheme == std::string::npos) return "";
  std::string host = uri.substr(scheme + 3, uri.find_first_of("/:?#", scheme + 3) - scheme - 3);
  if (host.empty() || host[0] == '[') return "";
  bool address = host.find_first_not_of("0123456789.") == std::string::npos;
  return address ? "" : host;
}

void SetPainting(bool on) {
  if (on == rec.painting) return;
  rec.painting = on;
  Log({{"painting", on}});
}

void Navigate(std::string uri) {
  if (std::string host = HostName(uri); !host.empty()) Log({{"lookup", host}});
  NavStartingArgs* start = NewNavStarting(uri);
  navStarting.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(start));
  if (start->cancel) {
    Log({{"navigate", uri}, {"cancelled", true}});
    return;
  }
  Response* page = FetchThroughFilter(uri);
  Log({{"navigate", uri}, {"cancelled", false}, {"response", Describe(page)}});
  rec.source = uri;
  rec.content = page != nullptr && page->status == 200 ? "page" : "error";
  bool first = !navigatedOnce;
  navigatedOnce = true;
  static const bool scriptAtStart = Env("KESTRELON_STANDIN_SCRIPT_AT") == "start";
  if (first && scriptAtStart) StartScript();
  if (first && page != nullptr) {
    std::string to = Env("KESTRELON_STANDIN_PAGE");
    if (!to.empty()) std::ofstream(to, std::ios::binary) << page->body;
  }
  auto complete = [first, page] {
    navCompleted.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), reinterpret_cast<ICoreWebView2NavigationCompletedEventArgs*>(NewNavCompleted()));
    if (first) StartRelay(page);
    if (first && !scriptAtStart) StartScript();
  };
  int delay = first ? std::atoi(Env("KESTRELON_STANDIN_DELAY_MS").c_str()) : 0;
  if (delay <= 0) {
    complete();
    return;
  }
  std::thread([delay, complete] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    Later(complete);
  }).detach();
}

const ICoreWebView2Vtbl* WebViewVtbl() {
  static ICoreWebView2Vtbl table = [] {
    ICoreWebView2Vtbl v{};
    v.unknown.QueryInterface = [](ICoreWebView2* self, REFIID iid, void** out) {
      if (AnswerDownloads(iid, out)) return S_OK;
      return Answer(self, iid, out, {KWV2_IFACE(ICoreWebView2)});
    };
    v.unknown.AddRef = v.unknown.Release = &KeepAlive<ICoreWebView2>;
    v.get_Settings = [](ICoreWebView2*, ICoreWebView2Settings** out) -> HRESULT {
      *out = reinterpret_cast<ICoreWebView2Settings*>(&settings);
      return S_OK;
    };
    v.get_Source = [](ICoreWebView2*, LPWSTR* out) -> HRESULT {
      *out = TaskString(rec.source);
      return S_OK;
    };
    v.Navigate = [](ICoreWebView2*, LPCWSTR uri) -> HRESULT {
      Later([u = Utf8(uri)] { Navigate(u); });
      return S_OK;
    };
    v.add_NavigationStarting = [](ICoreWebView2*, ICoreWebView2NavigationStartingEventHandler* h, EventToken* t) {
      return navStarting.Add(h, t);
    };
    v.add_NavigationCompleted = [](ICoreWebView2*, ICoreWebView2NavigationCompletedEventHandler* h, EventToken* t) {
      return navCompleted.Add(h, t);
    };
    v.add_PermissionRequested = [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventHandler* h, EventToken* t) {
      return permission.Add(h, t);
    };
    v.add_ProcessFailed = [](ICoreWebView2*, ICoreWebView2ProcessFailedEventHandler* h, EventToken* t) {
      return processFailed.Add(h, t);
    };
    v.AddScriptToExecuteOnDocumentCreated =
        [](ICoreWebView2*, LPCWSTR script,
           ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) -> HRESULT {
      rec.scripts.push_back(Utf8(script));
      if (done != nullptr) {
        AddRef(done);
        Later([done, id = rec.scripts.size()] {
          std::wstring text = std::to_wstring(id);
          done->lpVtbl->Invoke(done, S_OK, text.c_str());
          Release(done);
        });
      }
      return S_OK;
    };
    // The handler is optional; the script is logged rather than run, as
    // the stand-in has no page of its own to run it in.
    v.ExecuteScript = [](ICoreWebView2*, LPCWSTR script, Unused) -> HRESULT {
      Log({{"executed", Utf8(script)}});
      return S_OK;
    };
    v.PostWebMessageAsJson = [](ICoreWebView2*, LPCWSTR text) -> HRESULT {
      std::string s = Utf8(text);
      json value = json::parse(s, nullptr, false);
      if (value.is_discarded()) return E_INVALIDARG;
      Log({{"posted", value}});
      standin::RelayPosted(s);
      {
        std::lock_guard<std::mutex> lock(postedMu);
        posted.push_back(std::move(value));
      }
      postedCv.notify_all();
      return S_OK;
    };
    v.add_WebMessageReceived = [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventHandler* h, EventToken* t) {
      return messages.Add(h, t);
    };
    v.add_NewWindowRequested = [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventHandler* h, EventToken* t) {
      return newWindow.Add(h, t);
    };
    v.add_WebResourceRequested = [](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventHandler* h, EventToken* t) {
      return resources.Add(h, t);
    };
    v.AddWebResourceRequestedFilter = [](ICoreWebView2*, LPCWSTR uri, int) -> HRESULT {
      rec.filters.push_back(Utf8(uri));
      return S_OK;
    };
    v.remove_NavigationStarting = v.remove_NavigationCompleted = v.remove_PermissionRequested =
        v.remove_ProcessFailed = v.remove_WebMessageReceived = v.remove_NewWindowRequested =
            v.remove_WebResourceRequested = [](ICoreWebView2*, EventToken) -> HRESULT { return S_OK; };
    FillUnset(v);
    return v;
  }();
  return &table;
}

}  // namespace

WebView* TheWebView() {
  static WebView view{WebViewVtbl()};
  return &view;
}

// ---- downloads ----

namespace {

// DownloadStarting, as the reference of ICoreWebView2DownloadStartingEventArgs
// gives it (learn.microsoft.com/microsoft-edge/webview2/reference/win32/
// icorewebview2downloadstartingeventargs): a download the host does not
// cancel goes ahead and is saved, with the default download dialog unless
// the host set Handled. The event is on ICoreWebView2_4, here a tear-off of
// the web view whose inherited slots are the web view's own.
Handlers<ICoreWebView2DownloadStartingEventHandler> downloads;

struct WebView4 {
  const ICoreWebView2_4Vtbl* lpVtbl;
};
WebView4* TheWebView4() {
  static ICoreWebView2_4Vtbl table = [] {
    static_assert(sizeof(ICoreWebView2Vtbl) <= offsetof(ICoreWebView2_4Vtbl, add_FrameCreated));
    ICoreWebView2_4Vtbl v{};
    std::memcpy(&v, WebViewVtbl(), sizeof(ICoreWebView2Vtbl));
    v.unknown.QueryInterface = [](ICoreWebView2_4*, REFIID iid, void** out) {
      return TheWebView()->lpVtbl->unknown.QueryInterface(reinterpret_cast<ICoreWebView2*>(TheWebView()), iid, out);
    };
    v.add_DownloadStarting = [](ICoreWebView2_4*, ICoreWebView2DownloadStartingEventHandler* h, EventToken* t) {
      return downloads.Add(h, t);
    };
    v.remove_DownloadStarting = [](ICoreWebView2_4*, EventToken) -> HRESULT { return S_OK; };
    FillUnset(v);
    return v;
  }();
  static WebView4 view{&table};
  return &view;
}

bool AnswerDownloads(REFIID iid, void** out) {
  if (out == nullptr || !IsEqualIID(iid, facts::ICoreWebView2_4::iid) || Lacks("ICoreWebView2_4")) return false;
  *out = TheWebView4();
  return true;
}

}  // namespace

void Download(const std::string& uri) {
  DownloadArgs* a = NewDownload();
  downloads.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), reinterpret_cast<ICoreWebView2DownloadStartingEventArgs*>(a));
  Log({{"download", uri}, {"cancelled", a->cancel}, {"saved", !a->cancel}, {"dialog", !a->cancel && !a->handled}});
}

// ---- the controller ----

namespace {

HRESULT InjectedFailure(const std::string& what);

const ICoreWebView2Controller2Vtbl* ControllerVtbl() {
  static ICoreWebView2Controller2Vtbl table = [] {
    ICoreWebView2Controller2Vtbl v{};
    auto& c = v.base;
    c.unknown.QueryInterface = [](ICoreWebView2Controller* self, REFIID iid, void** out) {
      return Answer(self, iid, out, {KWV2_IFACE(ICoreWebView2Controller), KWV2_IFACE(ICoreWebView2Controller2)});
    };
    c.unknown.AddRef = c.unknown.Release = &KeepAlive<ICoreWebView2Controller>;
    c.get_IsVisible = [](ICoreWebView2Controller*, BOOL* out) -> HRESULT {
      *out = rec.visible;
      return S_OK;
    };
    c.put_IsVisible = [](ICoreWebView2Controller*, BOOL visible) -> HRESULT {
      bool on = visible != FALSE;
      // Only a change counts: setting the value it already has attaches
      // nothing, which is why a view made visible in a hidden window stays
      // blank.
      if (on && !rec.visible) SetPainting(::IsWindowVisible(rec.parent) != FALSE);
      if (!on) SetPainting(false);
      rec.visible = on;
      return S_OK;
    };
    c.MoveFocus = [](ICoreWebView2Controller*, int) -> HRESULT {
      ++rec.focusMoves;
      return S_OK;
    };
    c.get_Bounds = [](ICoreWebView2Controller*, RECT* out) -> HRESULT {
      *out = rec.bounds;
      return S_OK;
    };
    c.put_Bounds = [](ICoreWebView2Controller*, RECT bounds) -> HRESULT {
      rec.bounds = bounds;
      return S_OK;
    };
    c.add_AcceleratorKeyPressed = [](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                     EventToken* t) { return keys.Add(h, t); };
    c.remove_AcceleratorKeyPressed = [](ICoreWebView2Controller*, EventToken) -> HRESULT { return S_OK; };
    c.get_ParentWindow = [](ICoreWebView2Controller*, HWND* out) -> HRESULT {
      *out = rec.parent;
      return S_OK;
    };
    c.put_ParentWindow = [](ICoreWebView2Controller*, HWND parent) -> HRESULT {
      rec.parent = parent;
      return S_OK;
    };
    c.NotifyParentWindowPositionChanged = [](ICoreWebView2Controller*) -> HRESULT { return S_OK; };
    c.Close = [](ICoreWebView2Controller*) -> HRESULT {
      rec.closed = true;
      return S_OK;
    };
    c.get_CoreWebView2 = [](ICoreWebView2Controller*, ICoreWebView2** out) -> HRESULT {
      *out = reinterpret_cast<ICoreWebView2*>(TheWebView());
      return S_OK;
    };
    v.get_DefaultBackgroundColor = [](ICoreWebView2Controller2*, Color* out) -> HRESULT {
      *out = rec.background;
      return S_OK;
    };
    v.put_DefaultBackgroundColor = [](ICoreWebView2Controller2*, Color color) -> HRESULT {
      // The runtime takes only opaque or fully transparent colours.
      if (color.A != 0 && color.A != 255) return E_INVALIDARG;
      rec.background = color;
      rec.backgroundSet = true;
      return S_OK;
    };
    FillUnset(v);
    return v;
  }();
  return &table;
}

}  // namespace

Controller controller{ControllerVtbl()};

// ---- the environment ----

namespace {

// The HRESULT the next creation of `what` completes with (KESTRELON_STANDIN_FAIL).
HRESULT InjectedFailure(const std::string& what) {
  static const std::string spec = Env("KESTRELON_STANDIN_FAIL");
  static int failed = 0;
  auto first = spec.find(':'), second = spec.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos || spec.substr(0, first) != what) return S_OK;
  auto hr = static_cast<HRESULT>(std::stoul(spec.substr(first + 1, second - first - 1), nullptr, 16));
  if (failed >= std::stoi(spec.substr(second + 1))) return S_OK;
  ++failed;
  Log({{"failedCreation", what}, {"hr", static_cast<unsigned long>(hr)}});
  return hr;
}

struct Environment {
  const ICoreWebView2EnvironmentVtbl* lpVtbl;
};
const ICoreWebView2EnvironmentVtbl* EnvironmentVtbl() {
  static ICoreWebView2EnvironmentVtbl table = [] {
    ICoreWebView2EnvironmentVtbl v{};
    v.unknown.QueryInterface = [](ICoreWebView2Environment* self, REFIID iid, void** out) {
      return Answer(self, iid, out, {KWV2_IFACE(ICoreWebView2Environment)});
    };
    v.unknown.AddRef = v.unknown.Release = &KeepAlive<ICoreWebView2Environment>;
    v.CreateCoreWebView2Controller = [](ICoreWebView2Environment*, HWND parent,
                                        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) -> HRESULT {
      if (done == nullptr || !::IsWindow(parent)) return E_INVALIDARG;
      AddRef(done);
      rec.parent = parent;
      Later([done] {
        if (HRESULT hr = InjectedFailure("controller"); FAILED(hr)) {
          done->lpVtbl->Invoke(done, hr, nullptr);
        } else {
          SetPainting(rec.visible && ::IsWindowVisible(rec.parent) != FALSE);
          done->lpVtbl->Invoke(done, S_OK, reinterpret_cast<ICoreWebView2Controller*>(&controller));
        }
        Release(done);
      });
      return S_OK;
    };
    v.CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status, LPCWSTR reason,
                                     LPCWSTR headers, ICoreWebView2WebResourceResponse** out) -> HRESULT {
      static ICoreWebView2WebResourceResponseVtbl rv = [] {
        ICoreWebView2WebResourceResponseVtbl t{};
        t.unknown.QueryInterface = [](ICoreWebView2WebResourceResponse* self, REFIID iid, void** o) {
          return Answer(self, iid, o, {KWV2_IFACE(ICoreWebView2WebResourceResponse)});
        };
        t.unknown.AddRef = t.unknown.Release = &KeepAlive<ICoreWebView2WebResourceResponse>;
        return t;
      }();
      auto* r = new Response{&rv, status, Utf8(reason), Utf8(headers), {}};
      if (content != nullptr) {
        char buffer[8192];
        ULONG n = 0;
        while (SUCCEEDED(content->Read(buffer, sizeof(buffer), &n)) && n > 0) r->body.append(buffer, n);
      }
      *out = reinterpret_cast<ICoreWebView2WebResourceResponse*>(r);
      return S_OK;
    };
    FillUnset(v);
    return v;
  }();
  return &table;
}
Environment environment{EnvironmentVtbl()};

// ---- relay mode (relay.h) ----

// The peer's messages come from the current document unless the peer names
// another sender; the URI is the shell's own navigation, read when each
// message arrives.
void StartRelay(Response* page) {
  int port = standin::RelayPort();
  if (port == 0) return;
  standin::ServedPage served{rec.source};
  if (page != nullptr) served = {rec.source, page->status, page->reason, page->headers, page->body};
  standin::StartRelay(
      port, served,
      [](json value, std::string source) {
        Later([value = std::move(value), source = std::move(source)]() mutable {
          auto* args = standin::NewWebMessage(std::move(value), source.empty() ? rec.source : source);
          messages.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), args);
        });
      },
      [](json line) { Log(std::move(line)); });
}

}  // namespace

}  // namespace standin::internal

// The export is the DLL's one entry point, outside the runtime's namespace.
using namespace standin::internal;

// The runtime's creation function. The environment is handed to `done` on
// this thread's message loop, as the real runtime does.
extern "C" __declspec(dllexport) HRESULT __stdcall CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (done == nullptr) return E_POINTER;
  if (HRESULT refused = InjectedFailure("export"); FAILED(refused)) return refused;
  MakeUiWindow();
  Log({{"created", true},
       {"checkRunningInstance", checkRunningInstance},
       {"runtimeType", runtimeType},
       {"userDataFolder", Utf8(userDataFolder)},
       {"options", options != nullptr}});
  AddRef(done);
  Later([done] {
    HRESULT hr = InjectedFailure("environment");
    done->lpVtbl->Invoke(done, hr, FAILED(hr) ? nullptr : reinterpret_cast<ICoreWebView2Environment*>(&environment));
    Release(done);
  });
  return S_OK;
}
