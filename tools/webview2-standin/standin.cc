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
//                             navigation has completed (see RunStep).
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
#include <windows.h>
#include <shlwapi.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/webview2/binding.h"
#include "relay.h"

using nlohmann::json;
using namespace kestrelon::webview2;

namespace {

std::string Utf8(const wchar_t* w) {
  if (w == nullptr) return "";
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring Wide(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Env(const char* name) {
  char buffer[4096];
  DWORD n = ::GetEnvironmentVariableA(name, buffer, sizeof(buffer));
  return n > 0 && n < sizeof(buffer) ? std::string(buffer, n) : std::string();
}

// Strings handed to the shell are its to free with CoTaskMemFree.
LPWSTR TaskString(const std::string& s) {
  std::wstring w = Wide(s);
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return out;
}

const auto kStart = std::chrono::steady_clock::now();

std::mutex logMu;
void Log(json line) {
  static const std::string path = Env("KESTRELON_STANDIN_LOG");
  if (path.empty()) return;
  line["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
  std::lock_guard<std::mutex> lock(logMu);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << line.dump() << "\n";
}

bool Lacks(const char* name) {
  static const std::string lacks = "," + Env("KESTRELON_STANDIN_LACKS") + ",";
  return lacks.find(std::string(",") + name + ",") != std::string::npos;
}

// Unused slots answer E_NOTIMPL. Every slot takes the object first and the
// x64 convention leaves the arguments to the caller, so one function serves.
HRESULT KWV2_CALL NotImplemented() { return E_NOTIMPL; }

template <class Vtbl>
void FillUnset(Vtbl& v) {
  static_assert(sizeof(Vtbl) % sizeof(void*) == 0);
  void* slots[sizeof(Vtbl) / sizeof(void*)];
  std::memcpy(slots, &v, sizeof(Vtbl));
  for (void*& s : slots) {
    if (s == nullptr) s = reinterpret_cast<void*>(&NotImplemented);
  }
  std::memcpy(&v, slots, sizeof(Vtbl));
}

template <class T>
ULONG KWV2_CALL KeepAlive(T*) {
  return 2;
}

// Answers IUnknown and the IIDs of `ifaces` (unless lacking) with the object.
template <class T>
HRESULT Answer(T* self, REFIID iid, void** out, std::initializer_list<std::pair<const GUID*, const char*>> ifaces) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(iid, IID_IUnknown)) {
    *out = self;
    return S_OK;
  }
  for (auto& [g, name] : ifaces) {
    if (IsEqualIID(iid, *g) && !Lacks(name)) {
      *out = self;
      return S_OK;
    }
  }
  return E_NOINTERFACE;
}
#define KWV2_IFACE(Name) std::pair<const GUID*, const char*>(&facts::Name::iid, #Name)

// ---- the UI thread ----

// Work for the thread that created the environment: the shell's UI thread,
// where the runtime raises every event.
HWND uiWindow = nullptr;
constexpr UINT kRun = WM_APP + 1;
constexpr UINT kProbe = WM_APP + 2;
const char* inHandler = nullptr;  // the event being raised, UI thread only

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

// Runs `fn` on the UI thread later, as the runtime's asynchronous work does.
void Later(std::function<void()> fn) {
  ::PostMessageW(uiWindow, kRun, 1, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
}
// Runs `fn` on the UI thread and waits for it (from the script's thread).
void OnUi(std::function<void()> fn) { ::SendMessageW(uiWindow, kRun, 0, reinterpret_cast<LPARAM>(&fn)); }

// ---- what the shell set ----

struct Recorded {
  std::map<std::string, bool> settings;
  std::vector<std::string> scripts;
  std::vector<std::string> filters;
  RECT bounds{};
  bool visible = true;
  bool painting = false;
  int focusMoves = 0;
  std::string content = "none";  // "page" once ours loaded, "error" after a renderer ended
  Color background{255, 255, 255, 255};
  bool backgroundSet = false;
  HWND parent = nullptr;
  std::string source;  // the page's URI once navigated
  bool closed = false;
};
Recorded rec;  // UI thread only

template <class H>
struct Handlers {
  std::vector<H*> list;
  HRESULT Add(H* h, EventToken* token) {
    if (h == nullptr) return E_INVALIDARG;
    AddRef(h);
    list.push_back(h);
    if (token) token->value = static_cast<std::int64_t>(list.size());
    return S_OK;
  }
  template <class S, class A>
  void Raise(S* sender, A* args) {
    for (H* h : list) h->lpVtbl->Invoke(h, sender, args);
  }
};

// ---- settings ----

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

// ---- event arguments ----

// One object per kind of event arguments, filled before each event.
struct NavStartingArgs {
  const ICoreWebView2NavigationStartingEventArgsVtbl* lpVtbl;
  std::string uri;
  bool cancel = false;
};
NavStartingArgs* NewNavStarting(std::string uri) {
  static ICoreWebView2NavigationStartingEventArgsVtbl table = [] {
    ICoreWebView2NavigationStartingEventArgsVtbl v{};
    v.unknown.QueryInterface = [](ICoreWebView2NavigationStartingEventArgs* self, REFIID iid, void** out) {
      return Answer(self, iid, out, {KWV2_IFACE(ICoreWebView2NavigationStartingEventArgs)});
    };
    v.unknown.AddRef = v.unknown.Release = &KeepAlive<ICoreWebView2NavigationStartingEventArgs>;
    v.get_Uri = [](ICoreWebView2NavigationStartingEventArgs* self, LPWSTR* out) -> HRESULT {
      *out = TaskString(reinterpret_cast<NavStartingArgs*>(self)->uri);
      return S_OK;
    };
    v.put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* self, BOOL c) -> HRESULT {
      reinterpret_cast<NavStartingArgs*>(self)->cancel = c != FALSE;
      return S_OK;
    };
    FillUnset(v);
    return v;
  }();
  return new NavStartingArgs{&table, std::move(uri)};
}

struct NavCompletedArgs {
  const ICoreWebView2NavigationCompletedEventArgsVtbl* lpVtbl;
};
NavCompletedArgs* NewNavCompleted() {
  static ICoreWebView2NavigationCompletedEventArgsVtbl table = [] {
    ICoreWebView2NavigationCompletedEventArgsVtbl v{};
    v.unknown.QueryInterface = [](ICoreWebView2NavigationCompletedEventArgs* self, REFIID iid, void** out) {
      return Answer(self, iid, out, {KWV2_IFACE(ICoreWebView2NavigationCompletedEventArgs)});
    };
    v.unknown.AddRef = v.unknown.Release = &KeepAlive<ICoreWebView2NavigationCompletedEventArgs>;
    return v;
  }();
  return new NavCompletedArgs{&table};
}

struct MessageArgs {
  const ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
  std::string source, text;
};
MessageArgs* NewMessage(std::string source, std::string text) {
  static ICoreWebView2WebMessageReceivedEventArgsVtbl table = [] {
    ICoreWebView2WebMessageReceivedEventArgsVtbl v{};
    v.unknown.QueryInterface = [](ICoreWebView2WebMessageReceivedEventArgs* self, REFIID iid, void** out) {
      return Answer(self, iid, out, {KWV2_IFACE(ICoreWebView2WebMessageReceivedEventArgs)});
    };
    v.unknown.AddRef = v.unknown.Release = &KeepAlive<ICoreWebView2WebMessageReceivedEventArgs>;
    v.get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* out) -> HRESULT {
      *out = TaskString(reinterpret_cast<MessageArgs*>(self)->source);
      return S_OK;
    };
    v.get_WebMessageAsJson = [](ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* out) -> HRESULT {
      *out = TaskString(json(reinterpret_cast<MessageArgs*>(self)->text).dump());
      return S_OK;
    };
    v.TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* out) -> HRESULT {
      *out = TaskString(reinterpret_cast<MessageArgs*>(self)->text);
      return S_OK;
    };
    return v;
  }();
  return new MessageArgs{&table, std::move(source), std::move(text)};
}

struct Request {
  const ICoreWebView2WebResourceRequestVtbl* lpVtbl;
  std::string uri;
};
struct Response {
  const ICoreWebView2WebResourceResponseVtbl* lpVtbl;
  int status = 0;
  std::string reason, headers, body;
};
struct ResourceArgs {
  const ICoreWebView2WebResourceRequestedEventArgsVtbl* lpVtbl;
  Request* request;
  Response* response = nullptr;
};
ResourceArgs* NewResource(std::string uri) {
  static ICoreWebView2WebResourceRequestVtbl rv = [] {
    ICoreWebView2WebResourceRequestVtbl v{};
    v.unknown.QueryInterface = [](ICoreWebView2WebResourceRequest* self, REFIID iid, void** out) {
      return Answer(self, iid, out, {KWV2_IFACE(ICoreWebView2WebResourceRequest)});
    };
    v.unknown.AddRef = v.unknown.Release = &KeepAlive<ICoreWebView2WebResourceRequest>;
    v.get_Uri = [](ICoreWebView2WebResourceRequest* self, LPWSTR* out) -> HRESULT {
      *out = TaskString(reinterpret_cast<Request*>(self)->uri);
      return S_OK;
    };
    return v;
  }();
  static ICoreWebView2WebResourceRequestedEventArgsVtbl av = [] {
    ICoreWebView2WebResourceRequestedEventArgsVtbl v{};
    v.unknown.QueryInterface = [](ICoreWebView2WebResourceRequestedEventArgs* self, REFIID iid, void** out) {
      return Answer(self, iid, out, {KWV2_IFACE(ICoreWebView2WebResourceRequestedEventArgs)});
    };
    v.unknown.AddRef = v.unknown.Release = &KeepAlive<ICoreWebView2WebResourceRequestedEventArgs>;
    v.get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* self,
                       ICoreWebView2WebResourceRequest** out) -> HRESULT {
      *out = reinterpret_cast<ICoreWebView2WebResourceRequest*>(reinterpret_cast<ResourceArgs*>(self)->request);
      return S_OK;
    };
    v.put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* self,
                        ICoreWebView2WebResourceResponse* response) -> HRESULT {
      reinterpret_cast<ResourceArgs*>(self)->response = reinterpret_cast<Response*>(response);
      return S_OK;
    };
    FillUnset(v);
    return v;
  }();
  return new ResourceArgs{&av, new Request{&rv, std::move(uri)}};
}

struct NewWindowArgs {
  const ICoreWebView2NewWindowRequestedEventArgsVtbl* lpVtbl;
  bool handled = false;
};
NewWindowArgs* NewNewWindow() {
  static ICoreWebView2NewWindowRequestedEventArgsVtbl table = [] {
    ICoreWebView2NewWindowRequestedEventArgsVtbl v{};
    v.unknown.QueryInterface = [](ICoreWebView2NewWindowRequestedEventArgs* self, REFIID iid, void** out) {
      return Answer(self, iid, out, {KWV2_IFACE(ICoreWebView2NewWindowRequestedEventArgs)});
    };
    v.unknown.AddRef = v.unknown.Release = &KeepAlive<ICoreWebView2NewWindowRequestedEventArgs>;
    v.put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* self, BOOL h) -> HRESULT {
      reinterpret_cast<NewWindowArgs*>(self)->handled = h != FALSE;
      return S_OK;
    };
    FillUnset(v);
    return v;
  }();
  return new NewWindowArgs{&table};
}

struct PermissionArgs {
  const ICoreWebView2PermissionRequestedEventArgsVtbl* lpVtbl;
  int kind;
  int state = 0;  // default
};
PermissionArgs* NewPermission(int kind) {
  static ICoreWebView2PermissionRequestedEventArgsVtbl table = [] {
    ICoreWebView2PermissionRequestedEventArgsVtbl v{};
    v.unknown.QueryInterface = [](ICoreWebView2PermissionRequestedEventArgs* self, REFIID iid, void** out) {
      return Answer(self, iid, out, {KWV2_IFACE(ICoreWebView2PermissionRequestedEventArgs)});
    };
    v.unknown.AddRef = v.unknown.Release = &KeepAlive<ICoreWebView2PermissionRequestedEventArgs>;
    v.get_PermissionKind = [](ICoreWebView2PermissionRequestedEventArgs* self, int* out) -> HRESULT {
      *out = reinterpret_cast<PermissionArgs*>(self)->kind;
      return S_OK;
    };
    v.put_State = [](ICoreWebView2PermissionRequestedEventArgs* self, int s) -> HRESULT {
      reinterpret_cast<PermissionArgs*>(self)->state = s;
      return S_OK;
    };
    FillUnset(v);
    return v;
  }();
  return new PermissionArgs{&table, kind};
}

struct FailedArgs {
  const ICoreWebView2ProcessFailedEventArgsVtbl* lpVtbl;
  int kind;
};
FailedArgs* NewFailed(int kind) {
  static ICoreWebView2ProcessFailedEventArgsVtbl table = [] {
    ICoreWebView2ProcessFailedEventArgsVtbl v{};
    v.unknown.QueryInterface = [](ICoreWebView2ProcessFailedEventArgs* self, REFIID iid, void** out) {
      return Answer(self, iid, out, {KWV2_IFACE(ICoreWebView2ProcessFailedEventArgs)});
    };
    v.unknown.AddRef = v.unknown.Release = &KeepAlive<ICoreWebView2ProcessFailedEventArgs>;
    v.get_ProcessFailedKind = [](ICoreWebView2ProcessFailedEventArgs* self, int* out) -> HRESULT {
      *out = reinterpret_cast<FailedArgs*>(self)->kind;
      return S_OK;
    };
    return v;
  }();
  return new FailedArgs{&table, kind};
}

struct KeyArgs {
  const ICoreWebView2AcceleratorKeyPressedEventArgsVtbl* lpVtbl;
  UINT key;
  bool handled = false;
};
KeyArgs* NewKey(UINT key) {
  static ICoreWebView2AcceleratorKeyPressedEventArgsVtbl table = [] {
    ICoreWebView2AcceleratorKeyPressedEventArgsVtbl v{};
    v.unknown.QueryInterface = [](ICoreWebView2AcceleratorKeyPressedEventArgs* self, REFIID iid, void** out) {
      return Answer(self, iid, out, {KWV2_IFACE(ICoreWebView2AcceleratorKeyPressedEventArgs)});
    };
    v.unknown.AddRef = v.unknown.Release = &KeepAlive<ICoreWebView2AcceleratorKeyPressedEventArgs>;
    v.get_KeyEventKind = [](ICoreWebView2AcceleratorKeyPressedEventArgs*, int* kind) -> HRESULT {
      *kind = kKeyEventKeyDown;
      return S_OK;
    };
    v.get_VirtualKey = [](ICoreWebView2AcceleratorKeyPressedEventArgs* self, UINT* out) -> HRESULT {
      *out = reinterpret_cast<KeyArgs*>(self)->key;
      return S_OK;
    };
    v.put_Handled = [](ICoreWebView2AcceleratorKeyPressedEventArgs* self, BOOL h) -> HRESULT {
      reinterpret_cast<KeyArgs*>(self)->handled = h != FALSE;
      return S_OK;
    };
    FillUnset(v);
    return v;
  }();
  return new KeyArgs{&table, key};
}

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

bool navigatedOnce = false;

struct WebView {
  const ICoreWebView2Vtbl* lpVtbl;
};
WebView* TheWebView();
void StartScript();
bool AnswerDownloads(REFIID iid, void** out);
void StartRelay(Response* page);

bool Matches(const std::string& pattern, const std::string& uri) {
  return ::PathMatchSpecA(uri.c_str(), pattern.c_str()) != FALSE;
}

// Asks the shell's filter for `uri`, as the runtime does for a request that
// matches one; nullptr when no filter matches or the shell gave no answer.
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
WebView* TheWebView() {
  static WebView view{WebViewVtbl()};
  return &view;
}

// ---- downloads ----

// DownloadStarting, as the reference of ICoreWebView2DownloadStartingEventArgs
// gives it (learn.microsoft.com/microsoft-edge/webview2/reference/win32/
// icorewebview2downloadstartingeventargs): a download the host does not
// cancel goes ahead and is saved, with the default download dialog unless
// the host set Handled. The event is on ICoreWebView2_4, here a tear-off of
// the web view whose inherited slots are the web view's own.
Handlers<ICoreWebView2DownloadStartingEventHandler> downloads;

struct DownloadArgs {
  const ICoreWebView2DownloadStartingEventArgsVtbl* lpVtbl;
  bool cancel = false;
  bool handled = false;
};
DownloadArgs* NewDownload() {
  static ICoreWebView2DownloadStartingEventArgsVtbl table = [] {
    ICoreWebView2DownloadStartingEventArgsVtbl v{};
    v.unknown.QueryInterface = [](ICoreWebView2DownloadStartingEventArgs* self, REFIID iid, void** out) {
      return Answer(self, iid, out, {KWV2_IFACE(ICoreWebView2DownloadStartingEventArgs)});
    };
    v.unknown.AddRef = v.unknown.Release = &KeepAlive<ICoreWebView2DownloadStartingEventArgs>;
    v.get_Cancel = [](ICoreWebView2DownloadStartingEventArgs* self, BOOL* out) -> HRESULT {
      *out = reinterpret_cast<DownloadArgs*>(self)->cancel;
      return S_OK;
    };
    v.put_Cancel = [](ICoreWebView2DownloadStartingEventArgs* self, BOOL c) -> HRESULT {
      reinterpret_cast<DownloadArgs*>(self)->cancel = c != FALSE;
      return S_OK;
    };
    v.get_Handled = [](ICoreWebView2DownloadStartingEventArgs* self, BOOL* out) -> HRESULT {
      *out = reinterpret_cast<DownloadArgs*>(self)->handled;
      return S_OK;
    };
    v.put_Handled = [](ICoreWebView2DownloadStartingEventArgs* self, BOOL h) -> HRESULT {
      reinterpret_cast<DownloadArgs*>(self)->handled = h != FALSE;
      return S_OK;
    };
    FillUnset(v);
    return v;
  }();
  return new DownloadArgs{&table};
}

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

void Download(const std::string& uri) {
  DownloadArgs* a = NewDownload();
  downloads.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), reinterpret_cast<ICoreWebView2DownloadStartingEventArgs*>(a));
  Log({{"download", uri}, {"cancelled", a->cancel}, {"saved", !a->cancel}, {"dialog", !a->cancel && !a->handled}});
}

// ---- the controller ----

HRESULT InjectedFailure(const std::string& what);

struct Controller {
  const ICoreWebView2Controller2Vtbl* lpVtbl;
};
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
Controller controller{ControllerVtbl()};

// ---- the environment ----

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

// ---- the script ----

// True when every member of `pattern` is in `value` with the same value
// (objects compared member by member, all else exactly).
bool Contains(const json& value, const json& pattern) {
  if (!pattern.is_object()) return value == pattern;
  if (!value.is_object()) return false;
  for (auto& [k, v] : pattern.items()) {
    auto it = value.find(k);
    if (it == value.end() || !Contains(*it, v)) return false;
  }
  return true;
}

json RecordJson() {
  json settingsJson = json::object();
  for (auto& [k, v] : rec.settings) settingsJson[k] = v;
  return {{"settings", settingsJson},
          {"scripts", rec.scripts},
          {"filters", rec.filters},
          {"bounds", {rec.bounds.left, rec.bounds.top, rec.bounds.right, rec.bounds.bottom}},
          {"visible", rec.visible},
          {"background", rec.backgroundSet ? json{rec.background.A, rec.background.R, rec.background.G,
                                                  rec.background.B}
                                           : json(nullptr)},
          {"parentIsWindow", ::IsWindow(rec.parent) != FALSE},
          {"acceleratorHandlers", keys.list.size()},
          {"source", rec.source},
          {"painting", rec.painting},
          {"focusMoves", rec.focusMoves},
          {"content", rec.content}};
}

// One step of the script; false stops it. Steps:
//   {"post": <value>, "source": URI}  the page posts JSON.stringify(value)
//                                   (from `source`, default: the page's URI)
//   {"await": <pattern>, "timeout": s}  until the shell has posted a message
//                                   containing the pattern (default 30 s)
//   {"sleep": ms}
//   {"waitFile": path, "timeout": s}  until the test makes that file
//   {"navigate": URI}  {"newWindow": URI}  {"permission": kind}  {"key": vk}
//   {"download": URI}  the page starts a download
//   {"fetch": URI}     a request through the shell's filter
//   {"record": true}   what the shell set
//   {"crash": true}    the browser process ends
//   {"crash": "render"}  the main frame's renderer ends: the error page shows
//   {"minimise": true}  {"restore": true}  the user minimises or restores the window
//   {"close": true}    WM_CLOSE to the shell's window
bool RunStep(const json& step) {
  if (step.contains("post")) {
    const json& p = step["post"];
    std::string text = p.is_string() ? p.get<std::string>() : p.dump();
    OnUi([&] {
      std::string source = step.value("source", rec.source);
      inHandler = "WebMessageReceived";
      ::PostMessageW(uiWindow, kProbe, 0, 0);
      messages.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()),
                     reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(NewMessage(source, text)));
      inHandler = nullptr;
    });
    return true;
  }
  if (step.contains("await")) {
    const json& pattern = step["await"];
    auto limit = std::chrono::seconds(step.value("timeout", 30));
    std::unique_lock<std::mutex> lock(postedMu);
    std::size_t seen = 0;
    bool found = postedCv.wait_for(lock, limit, [&] {
      for (; seen < posted.size(); ++seen) {
        if (Contains(posted[seen], pattern)) return true;
      }
      return false;
    });
    lock.unlock();
    Log({{"await", pattern}, {"found", found}});
    return found;
  }
  if (step.contains("waitFile")) {
    std::string path = step["waitFile"].get<std::string>();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(step.value("timeout", 60));
    while (::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  if (step.contains("sleep")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep"].get<int>()));
    return true;
  }
  if (step.contains("navigate")) {
    OnUi([&] {
      NavStartingArgs* a = NewNavStarting(step["navigate"].get<std::string>());
      navStarting.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(a));
      Log({{"navigation", a->uri}, {"cancelled", a->cancel}});
    });
    return true;
  }
  if (step.contains("newWindow")) {
    OnUi([&] {
      NewWindowArgs* a = NewNewWindow();
      newWindow.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), reinterpret_cast<ICoreWebView2NewWindowRequestedEventArgs*>(a));
      Log({{"newWindow", step["newWindow"]}, {"handled", a->handled}});
    });
    return true;
  }
  if (step.contains("permission")) {
    OnUi([&] {
      PermissionArgs* a = NewPermission(step["permission"].get<int>());
      permission.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), reinterpret_cast<ICoreWebView2PermissionRequestedEventArgs*>(a));
      Log({{"permission", a->kind}, {"state", a->state}});
    });
    return true;
  }
  if (step.contains("download")) {
    OnUi([&] { Download(step["download"].get<std::string>()); });
    return true;
  }
  if (step.contains("key")) {
    OnUi([&] {
      KeyArgs* a = NewKey(step["key"].get<UINT>());
      keys.Raise(reinterpret_cast<ICoreWebView2Controller*>(&controller), reinterpret_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(a));
      Log({{"key", a->key}, {"handled", a->handled}});
    });
    return true;
  }
  if (step.contains("fetch")) {
    OnUi([&] { Log({{"fetch", step["fetch"]}, {"response", Describe(FetchThroughFilter(step["fetch"].get<std::string>()))}}); });
    return true;
  }
  if (step.contains("record")) {
    OnUi([&] { Log({{"record", RecordJson()}}); });
    return true;
  }
  if (step.contains("crash")) {
    bool render = step["crash"] == "render";
    Log({{"crash", step["crash"]}});
    OnUi([render] {
      if (render) rec.content = "error";
      auto* args = NewFailed(render ? kProcessFailedRenderExited : kProcessFailedBrowserExited);
      processFailed.Raise(reinterpret_cast<ICoreWebView2*>(TheWebView()), reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
    });
    return true;
  }
  if (step.contains("minimise") || step.contains("restore")) {
    bool minimise = step.contains("minimise");
    Log({{"window", minimise ? "minimise" : "restore"}});
    OnUi([minimise] { ::ShowWindow(rec.parent, minimise ? SW_MINIMIZE : SW_RESTORE); });
    return true;
  }
  if (step.contains("close")) {
    Log({{"close", true}});
    ::PostMessageW(rec.parent, WM_CLOSE, 0, 0);
    return true;
  }
  Log({{"failed", "unknown step"}, {"step", step}});
  return false;
}

void StartScript() {
  std::string path = Env("KESTRELON_STANDIN_SCRIPT");
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  json steps = json::parse(in, nullptr, false);
  if (!steps.is_array()) {
    Log({{"failed", "the script is not a JSON array"}});
    return;
  }
  std::thread([steps] {
    for (const json& step : steps) {
      if (!RunStep(step)) {
        Log({{"failed", "step"}, {"step", step}});
        return;
      }
    }
    Log({{"done", true}});
  }).detach();
}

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
