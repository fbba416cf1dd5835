// What the stand-in runtime's files share (standin.cc is the runtime, the
// others its parts): the helpers every interface uses, the UI thread, what
// the shell set, the event arguments, and what the script drives.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/webview2/binding.h"

namespace standin::internal {

using nlohmann::json;
using namespace kestrelon::webview2;

// ---- helpers (helpers.cc) ----

std::string Utf8(const wchar_t* w);
std::wstring Wide(const std::string& s);
std::string Env(const char* name);
// Strings handed to the shell are its to free with CoTaskMemFree.
LPWSTR TaskString(const std::string& s);
// One JSON object per line to KESTRELON_STANDIN_LOG, with the time since load.
void Log(json line);
bool Lacks(const char* name);

// Unused slots answer E_NOTIMPL. Every slot takes the object first and the
// x64 convention leaves the arguments to the caller, so one function serves.
HRESULT KWV2_CALL NotImplemented();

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

// ---- the UI thread (standin.cc) ----

// Work for the thread that created the environment: the shell's UI thread,
// where the runtime raises every event.
extern HWND uiWindow;
inline constexpr UINT kRun = WM_APP + 1;
inline constexpr UINT kProbe = WM_APP + 2;
extern const char* inHandler;  // the event being raised, UI thread only

// Runs `fn` on the UI thread later, as the runtime's asynchronous work does.
void Later(std::function<void()> fn);
// Runs `fn` on the UI thread and waits for it (from the script's thread).
void OnUi(std::function<void()> fn);

// ---- what the shell set (standin.cc) ----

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
extern Recorded rec;  // UI thread only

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

// ---- event arguments (event_args.cc) ----

// One object per kind of event arguments, filled before each event.
struct NavStartingArgs {
  const ICoreWebView2NavigationStartingEventArgsVtbl* lpVtbl;
  std::string uri;
  bool cancel = false;
};
struct NavCompletedArgs {
  const ICoreWebView2NavigationCompletedEventArgsVtbl* lpVtbl;
};
struct MessageArgs {
  const ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
  std::string source, text;
};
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
struct NewWindowArgs {
  const ICoreWebView2NewWindowRequestedEventArgsVtbl* lpVtbl;
  bool handled = false;
};
struct PermissionArgs {
  const ICoreWebView2PermissionRequestedEventArgsVtbl* lpVtbl;
  int kind;
  int state = 0;  // default
};
struct FailedArgs {
  const ICoreWebView2ProcessFailedEventArgsVtbl* lpVtbl;
  int kind;
};
struct KeyArgs {
  const ICoreWebView2AcceleratorKeyPressedEventArgsVtbl* lpVtbl;
  UINT key;
  bool handled = false;
};
struct DownloadArgs {
  const ICoreWebView2DownloadStartingEventArgsVtbl* lpVtbl;
  bool cancel = false;
  bool handled = false;
};

NavStartingArgs* NewNavStarting(std::string uri);
NavCompletedArgs* NewNavCompleted();
MessageArgs* NewMessage(std::string source, std::string text);
ResourceArgs* NewResource(std::string uri);
NewWindowArgs* NewNewWindow();
PermissionArgs* NewPermission(int kind);
FailedArgs* NewFailed(int kind);
KeyArgs* NewKey(UINT key);
DownloadArgs* NewDownload();

// ---- the web view and its controller (standin.cc) ----

extern Handlers<ICoreWebView2NavigationStartingEventHandler> navStarting;
extern Handlers<ICoreWebView2NavigationCompletedEventHandler> navCompleted;
extern Handlers<ICoreWebView2PermissionRequestedEventHandler> permission;
extern Handlers<ICoreWebView2ProcessFailedEventHandler> processFailed;
extern Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages;
extern Handlers<ICoreWebView2NewWindowRequestedEventHandler> newWindow;
extern Handlers<ICoreWebView2WebResourceRequestedEventHandler> resources;
extern Handlers<ICoreWebView2AcceleratorKeyPressedEventHandler> keys;

// What the shell posted to the page, for the script's awaits.
extern std::mutex postedMu;
extern std::condition_variable postedCv;
extern std::vector<json> posted;  // guarded by postedMu

struct WebView {
  const ICoreWebView2Vtbl* lpVtbl;
};
WebView* TheWebView();

struct Controller {
  const ICoreWebView2Controller2Vtbl* lpVtbl;
};
extern Controller controller;

// Asks the shell's filter for `uri`, as the runtime does for a request that
// matches one; nullptr when no filter matches or the shell gave no answer.
Response* FetchThroughFilter(const std::string& uri);
json Describe(Response* r);
// The page starts a download of `uri`: DownloadStarting, then what came of it.
void Download(const std::string& uri);

// ---- the script (script.cc) ----

// Runs KESTRELON_STANDIN_SCRIPT's steps on a thread of its own, if it is set.
void StartScript();

}  // namespace standin::internal
