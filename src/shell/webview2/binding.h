// Our own declarations of the WebView2 interfaces the shell uses, written
// from the facts table (interfaces.json) and the parameter types of
// Microsoft's reference documentation.
//
// Each interface is a C-style COM object: a pointer to a table of function
// pointers whose first argument is the object. A caller reaches a method by
// its slot, so every table lists each method up to the last one the shell or
// the test runtime uses, in the published order; methods nobody calls keep
// their slot with a pointer-only signature. The static_asserts at the end tie
// each used method to the slot the facts table gives it and each base to
// its size, so a missing or misplaced entry fails the build, never a call.
//
// No destructors in any table (COM objects go away through Release), BOOL is
// 32 bits, and strings the runtime hands out are freed with CoTaskMemFree.
#pragma once

#include <objidl.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "shell/webview2/webview2_facts.h"

namespace kestrelon::webview2 {

static_assert(sizeof(BOOL) == 4, "BOOL crosses the interface as 32 bits");

// The runtime's event registration token.
struct EventToken {
  std::int64_t value;
};

// COREWEBVIEW2_COLOR: one byte each, alpha first.
struct Color {
  BYTE A, R, G, B;
};
static_assert(sizeof(Color) == 4);

// Enumeration values the shell uses; the runtime passes enumerations as
// 32-bit integers.
inline constexpr int kPermissionStateAllow = 1;            // COREWEBVIEW2_PERMISSION_STATE_ALLOW
inline constexpr int kPermissionStateDeny = 2;             // COREWEBVIEW2_PERMISSION_STATE_DENY
inline constexpr int kPermissionKindClipboardRead = 6;     // COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ
inline constexpr int kWebResourceContextAll = 0;           // COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
inline constexpr int kProcessFailedBrowserExited = 0;      // COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
inline constexpr int kProcessFailedRenderExited = 1;       // COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
inline constexpr int kMoveFocusProgrammatic = 0;           // COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
inline constexpr int kKeyEventKeyDown = 0;                 // COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN
inline constexpr int kKeyEventSystemKeyDown = 2;           // COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN

#define KWV2_CALL __stdcall

// The three IUnknown slots every table starts with.
template <class T>
struct UnknownSlots {
  HRESULT(KWV2_CALL* QueryInterface)(T* self, REFIID iid, void** out);
  ULONG(KWV2_CALL* AddRef)(T* self);
  ULONG(KWV2_CALL* Release)(T* self);
};

// An object of interface `Name`: its table is Name::Vtbl.
#define KWV2_INTERFACE(Name)                    \
  struct Name##Vtbl;                            \
  struct Name {                                 \
    using Vtbl = Name##Vtbl;                    \
    using Facts = facts::Name;                  \
    const Vtbl* lpVtbl;                         \
  }

KWV2_INTERFACE(ICoreWebView2Environment);
KWV2_INTERFACE(ICoreWebView2Controller);
KWV2_INTERFACE(ICoreWebView2Controller2);
KWV2_INTERFACE(ICoreWebView2);
KWV2_INTERFACE(ICoreWebView2Settings);
KWV2_INTERFACE(ICoreWebView2Settings2);
KWV2_INTERFACE(ICoreWebView2Settings3);
KWV2_INTERFACE(ICoreWebView2Settings4);
KWV2_INTERFACE(ICoreWebView2Settings5);
KWV2_INTERFACE(ICoreWebView2Settings6);
KWV2_INTERFACE(ICoreWebView2WebResourceRequestedEventArgs);
KWV2_INTERFACE(ICoreWebView2WebResourceRequest);
KWV2_INTERFACE(ICoreWebView2WebResourceResponse);
KWV2_INTERFACE(ICoreWebView2WebMessageReceivedEventArgs);
KWV2_INTERFACE(ICoreWebView2NavigationStartingEventArgs);
KWV2_INTERFACE(ICoreWebView2NavigationCompletedEventArgs);
KWV2_INTERFACE(ICoreWebView2NewWindowRequestedEventArgs);
KWV2_INTERFACE(ICoreWebView2PermissionRequestedEventArgs);
KWV2_INTERFACE(ICoreWebView2ProcessFailedEventArgs);
KWV2_INTERFACE(ICoreWebView2AcceleratorKeyPressedEventArgs);

// Handlers, which we implement: IUnknown and one Invoke(A, B).
#define KWV2_HANDLER(Name, A, B)                                 \
  KWV2_INTERFACE(Name);                                          \
  struct Name##Vtbl {                                            \
    UnknownSlots<Name> unknown;                                  \
    HRESULT(KWV2_CALL* Invoke)(Name * self, A, B);               \
  };                                                             \
  static_assert(offsetof(Name##Vtbl, Invoke) / sizeof(void*) == facts::Name::Invoke); \
  static_assert(sizeof(Name##Vtbl) / sizeof(void*) == facts::Name::slotCount)

KWV2_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*);
KWV2_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*);
KWV2_HANDLER(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR);
KWV2_HANDLER(ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*);
KWV2_HANDLER(ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*);
KWV2_HANDLER(ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*);
KWV2_HANDLER(ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
             ICoreWebView2WebResourceRequestedEventArgs*);
KWV2_HANDLER(ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*);
KWV2_HANDLER(ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
             ICoreWebView2PermissionRequestedEventArgs*);
KWV2_HANDLER(ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*);
KWV2_HANDLER(ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
             ICoreWebView2AcceleratorKeyPressedEventArgs*);

// Parameters of slots nobody calls are written as plain pointers; they
// only hold the place.
using Unused = void*;

struct ICoreWebView2EnvironmentVtbl {
  UnknownSlots<ICoreWebView2Environment> unknown;
  HRESULT(KWV2_CALL* CreateCoreWebView2Controller)(ICoreWebView2Environment* self, HWND parentWindow,
                                                  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler);
  HRESULT(KWV2_CALL* CreateWebResourceResponse)(ICoreWebView2Environment* self, IStream* content, int statusCode,
                                               LPCWSTR reasonPhrase, LPCWSTR headers,
                                               ICoreWebView2WebResourceResponse** response);
};

struct ICoreWebView2ControllerVtbl {
  UnknownSlots<ICoreWebView2Controller> unknown;
  HRESULT(KWV2_CALL* get_IsVisible)(ICoreWebView2Controller* self, BOOL* isVisible);
  HRESULT(KWV2_CALL* put_IsVisible)(ICoreWebView2Controller* self, BOOL isVisible);
  HRESULT(KWV2_CALL* get_Bounds)(ICoreWebView2Controller* self, RECT* bounds);
  HRESULT(KWV2_CALL* put_Bounds)(ICoreWebView2Controller* self, RECT bounds);
  HRESULT(KWV2_CALL* get_ZoomFactor)(ICoreWebView2Controller* self, double* zoomFactor);
  HRESULT(KWV2_CALL* put_ZoomFactor)(ICoreWebView2Controller* self, double zoomFactor);
  HRESULT(KWV2_CALL* add_ZoomFactorChanged)(ICoreWebView2Controller* self, Unused handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_ZoomFactorChanged)(ICoreWebView2Controller* self, EventToken token);
  HRESULT(KWV2_CALL* SetBoundsAndZoomFactor)(ICoreWebView2Controller* self, RECT bounds, double zoomFactor);
  HRESULT(KWV2_CALL* MoveFocus)(ICoreWebView2Controller* self, int reason);
  HRESULT(KWV2_CALL* add_MoveFocusRequested)(ICoreWebView2Controller* self, Unused handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_MoveFocusRequested)(ICoreWebView2Controller* self, EventToken token);
  HRESULT(KWV2_CALL* add_GotFocus)(ICoreWebView2Controller* self, Unused handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_GotFocus)(ICoreWebView2Controller* self, EventToken token);
  HRESULT(KWV2_CALL* add_LostFocus)(ICoreWebView2Controller* self, Unused handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_LostFocus)(ICoreWebView2Controller* self, EventToken token);
  HRESULT(KWV2_CALL* add_AcceleratorKeyPressed)(ICoreWebView2Controller* self,
                                               ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                               EventToken* token);
  HRESULT(KWV2_CALL* remove_AcceleratorKeyPressed)(ICoreWebView2Controller* self, EventToken token);
  HRESULT(KWV2_CALL* get_ParentWindow)(ICoreWebView2Controller* self, HWND* parent);
  HRESULT(KWV2_CALL* put_ParentWindow)(ICoreWebView2Controller* self, HWND parent);
  HRESULT(KWV2_CALL* NotifyParentWindowPositionChanged)(ICoreWebView2Controller* self);
  HRESULT(KWV2_CALL* Close)(ICoreWebView2Controller* self);
  HRESULT(KWV2_CALL* get_CoreWebView2)(ICoreWebView2Controller* self, ICoreWebView2** webView);
};

// Controller2 extends Controller: the base's slots come first, then its own.
struct ICoreWebView2Controller2Vtbl {
  ICoreWebView2ControllerVtbl base;
  HRESULT(KWV2_CALL* get_DefaultBackgroundColor)(ICoreWebView2Controller2* self, Color* color);
  HRESULT(KWV2_CALL* put_DefaultBackgroundColor)(ICoreWebView2Controller2* self, Color color);
};

struct ICoreWebView2Vtbl {
  UnknownSlots<ICoreWebView2> unknown;
  HRESULT(KWV2_CALL* get_Settings)(ICoreWebView2* self, ICoreWebView2Settings** settings);
  HRESULT(KWV2_CALL* get_Source)(ICoreWebView2* self, LPWSTR* uri);
  HRESULT(KWV2_CALL* Navigate)(ICoreWebView2* self, LPCWSTR uri);
  HRESULT(KWV2_CALL* NavigateToString)(ICoreWebView2* self, LPCWSTR html);
  HRESULT(KWV2_CALL* add_NavigationStarting)(ICoreWebView2* self, ICoreWebView2NavigationStartingEventHandler* handler,
                                            EventToken* token);
  HRESULT(KWV2_CALL* remove_NavigationStarting)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* add_ContentLoading)(ICoreWebView2* self, Unused handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_ContentLoading)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* add_SourceChanged)(ICoreWebView2* self, Unused handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_SourceChanged)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* add_HistoryChanged)(ICoreWebView2* self, Unused handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_HistoryChanged)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* add_NavigationCompleted)(ICoreWebView2* self,
                                             ICoreWebView2NavigationCompletedEventHandler* handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_NavigationCompleted)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* add_FrameNavigationStarting)(ICoreWebView2* self, Unused handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_FrameNavigationStarting)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* add_FrameNavigationCompleted)(ICoreWebView2* self, Unused handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_FrameNavigationCompleted)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* add_ScriptDialogOpening)(ICoreWebView2* self, Unused handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_ScriptDialogOpening)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* add_PermissionRequested)(ICoreWebView2* self,
                                             ICoreWebView2PermissionRequestedEventHandler* handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_PermissionRequested)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* add_ProcessFailed)(ICoreWebView2* self, ICoreWebView2ProcessFailedEventHandler* handler,
                                       EventToken* token);
  HRESULT(KWV2_CALL* remove_ProcessFailed)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* AddScriptToExecuteOnDocumentCreated)(
      ICoreWebView2* self, LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler);
  HRESULT(KWV2_CALL* RemoveScriptToExecuteOnDocumentCreated)(ICoreWebView2* self, LPCWSTR id);
  HRESULT(KWV2_CALL* ExecuteScript)(ICoreWebView2* self, LPCWSTR javaScript, Unused handler);
  HRESULT(KWV2_CALL* CapturePreview)(ICoreWebView2* self, int imageFormat, IStream* imageStream, Unused handler);
  HRESULT(KWV2_CALL* Reload)(ICoreWebView2* self);
  HRESULT(KWV2_CALL* PostWebMessageAsJson)(ICoreWebView2* self, LPCWSTR webMessageAsJson);
  HRESULT(KWV2_CALL* PostWebMessageAsString)(ICoreWebView2* self, LPCWSTR webMessageAsString);
  HRESULT(KWV2_CALL* add_WebMessageReceived)(ICoreWebView2* self, ICoreWebView2WebMessageReceivedEventHandler* handler,
                                            EventToken* token);
  HRESULT(KWV2_CALL* remove_WebMessageReceived)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* CallDevToolsProtocolMethod)(ICoreWebView2* self, LPCWSTR methodName, LPCWSTR parametersAsJson,
                                                Unused handler);
  HRESULT(KWV2_CALL* get_BrowserProcessId)(ICoreWebView2* self, UINT32* value);
  HRESULT(KWV2_CALL* get_CanGoBack)(ICoreWebView2* self, BOOL* canGoBack);
  HRESULT(KWV2_CALL* get_CanGoForward)(ICoreWebView2* self, BOOL* canGoForward);
  HRESULT(KWV2_CALL* GoBack)(ICoreWebView2* self);
  HRESULT(KWV2_CALL* GoForward)(ICoreWebView2* self);
  HRESULT(KWV2_CALL* GetDevToolsProtocolEventReceiver)(ICoreWebView2* self, LPCWSTR eventName, Unused* receiver);
  HRESULT(KWV2_CALL* Stop)(ICoreWebView2* self);
  HRESULT(KWV2_CALL* add_NewWindowRequested)(ICoreWebView2* self, ICoreWebView2NewWindowRequestedEventHandler* handler,
                                            EventToken* token);
  HRESULT(KWV2_CALL* remove_NewWindowRequested)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* add_DocumentTitleChanged)(ICoreWebView2* self, Unused handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_DocumentTitleChanged)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* get_DocumentTitle)(ICoreWebView2* self, LPWSTR* title);
  HRESULT(KWV2_CALL* AddHostObjectToScript)(ICoreWebView2* self, LPCWSTR name, Unused object);
  HRESULT(KWV2_CALL* RemoveHostObjectFromScript)(ICoreWebView2* self, LPCWSTR name);
  HRESULT(KWV2_CALL* OpenDevToolsWindow)(ICoreWebView2* self);
  HRESULT(KWV2_CALL* add_ContainsFullScreenElementChanged)(ICoreWebView2* self, Unused handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_ContainsFullScreenElementChanged)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* get_ContainsFullScreenElement)(ICoreWebView2* self, BOOL* contains);
  HRESULT(KWV2_CALL* add_WebResourceRequested)(ICoreWebView2* self,
                                              ICoreWebView2WebResourceRequestedEventHandler* handler,
                                              EventToken* token);
  HRESULT(KWV2_CALL* remove_WebResourceRequested)(ICoreWebView2* self, EventToken token);
  HRESULT(KWV2_CALL* AddWebResourceRequestedFilter)(ICoreWebView2* self, LPCWSTR uri, int resourceContext);
};

#define KWV2_BOOL_PROPERTY(Self, Name)                        \
  HRESULT(KWV2_CALL* get_##Name)(Self * self, BOOL * value);  \
  HRESULT(KWV2_CALL* put_##Name)(Self * self, BOOL value)

struct ICoreWebView2SettingsVtbl {
  UnknownSlots<ICoreWebView2Settings> unknown;
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings, IsScriptEnabled);
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings, IsWebMessageEnabled);
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings, AreDefaultScriptDialogsEnabled);
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings, IsStatusBarEnabled);
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings, AreDevToolsEnabled);
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings, AreDefaultContextMenusEnabled);
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings, AreHostObjectsAllowed);
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings, IsZoomControlEnabled);
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings, IsBuiltInErrorPageEnabled);
};

struct ICoreWebView2Settings2Vtbl {
  ICoreWebView2SettingsVtbl base;
  HRESULT(KWV2_CALL* get_UserAgent)(ICoreWebView2Settings2* self, LPWSTR* userAgent);
  HRESULT(KWV2_CALL* put_UserAgent)(ICoreWebView2Settings2* self, LPCWSTR userAgent);
};

struct ICoreWebView2Settings3Vtbl {
  ICoreWebView2Settings2Vtbl base;
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings3, AreBrowserAcceleratorKeysEnabled);
};

struct ICoreWebView2Settings4Vtbl {
  ICoreWebView2Settings3Vtbl base;
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings4, IsPasswordAutosaveEnabled);
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings4, IsGeneralAutofillEnabled);
};

struct ICoreWebView2Settings5Vtbl {
  ICoreWebView2Settings4Vtbl base;
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings5, IsPinchZoomEnabled);
};

struct ICoreWebView2Settings6Vtbl {
  ICoreWebView2Settings5Vtbl base;
  KWV2_BOOL_PROPERTY(ICoreWebView2Settings6, IsSwipeNavigationEnabled);
};

struct ICoreWebView2WebResourceRequestedEventArgsVtbl {
  UnknownSlots<ICoreWebView2WebResourceRequestedEventArgs> unknown;
  HRESULT(KWV2_CALL* get_Request)(ICoreWebView2WebResourceRequestedEventArgs* self,
                                 ICoreWebView2WebResourceRequest** request);
  HRESULT(KWV2_CALL* get_Response)(ICoreWebView2WebResourceRequestedEventArgs* self,
                                  ICoreWebView2WebResourceResponse** response);
  HRESULT(KWV2_CALL* put_Response)(ICoreWebView2WebResourceRequestedEventArgs* self,
                                  ICoreWebView2WebResourceResponse* response);
};

struct ICoreWebView2WebResourceRequestVtbl {
  UnknownSlots<ICoreWebView2WebResourceRequest> unknown;
  HRESULT(KWV2_CALL* get_Uri)(ICoreWebView2WebResourceRequest* self, LPWSTR* uri);
};

// Made by the environment and handed back whole; the shell calls nothing on it.
struct ICoreWebView2WebResourceResponseVtbl {
  UnknownSlots<ICoreWebView2WebResourceResponse> unknown;
};

struct ICoreWebView2WebMessageReceivedEventArgsVtbl {
  UnknownSlots<ICoreWebView2WebMessageReceivedEventArgs> unknown;
  HRESULT(KWV2_CALL* get_Source)(ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* source);
  HRESULT(KWV2_CALL* get_WebMessageAsJson)(ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* json);
  HRESULT(KWV2_CALL* TryGetWebMessageAsString)(ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* text);
};

struct ICoreWebView2NavigationStartingEventArgsVtbl {
  UnknownSlots<ICoreWebView2NavigationStartingEventArgs> unknown;
  HRESULT(KWV2_CALL* get_Uri)(ICoreWebView2NavigationStartingEventArgs* self, LPWSTR* uri);
  HRESULT(KWV2_CALL* get_IsUserInitiated)(ICoreWebView2NavigationStartingEventArgs* self, BOOL* value);
  HRESULT(KWV2_CALL* get_IsRedirected)(ICoreWebView2NavigationStartingEventArgs* self, BOOL* value);
  HRESULT(KWV2_CALL* get_RequestHeaders)(ICoreWebView2NavigationStartingEventArgs* self, Unused* headers);
  HRESULT(KWV2_CALL* get_Cancel)(ICoreWebView2NavigationStartingEventArgs* self, BOOL* cancel);
  HRESULT(KWV2_CALL* put_Cancel)(ICoreWebView2NavigationStartingEventArgs* self, BOOL cancel);
};

// Its completion alone matters (the window is shown); nothing is read from it.
struct ICoreWebView2NavigationCompletedEventArgsVtbl {
  UnknownSlots<ICoreWebView2NavigationCompletedEventArgs> unknown;
};

struct ICoreWebView2NewWindowRequestedEventArgsVtbl {
  UnknownSlots<ICoreWebView2NewWindowRequestedEventArgs> unknown;
  HRESULT(KWV2_CALL* get_Uri)(ICoreWebView2NewWindowRequestedEventArgs* self, LPWSTR* uri);
  HRESULT(KWV2_CALL* put_NewWindow)(ICoreWebView2NewWindowRequestedEventArgs* self, ICoreWebView2* newWindow);
  HRESULT(KWV2_CALL* get_NewWindow)(ICoreWebView2NewWindowRequestedEventArgs* self, ICoreWebView2** newWindow);
  HRESULT(KWV2_CALL* put_Handled)(ICoreWebView2NewWindowRequestedEventArgs* self, BOOL handled);
};

struct ICoreWebView2PermissionRequestedEventArgsVtbl {
  UnknownSlots<ICoreWebView2PermissionRequestedEventArgs> unknown;
  HRESULT(KWV2_CALL* get_Uri)(ICoreWebView2PermissionRequestedEventArgs* self, LPWSTR* uri);
  HRESULT(KWV2_CALL* get_PermissionKind)(ICoreWebView2PermissionRequestedEventArgs* self, int* kind);
  HRESULT(KWV2_CALL* get_IsUserInitiated)(ICoreWebView2PermissionRequestedEventArgs* self, BOOL* value);
  HRESULT(KWV2_CALL* get_State)(ICoreWebView2PermissionRequestedEventArgs* self, int* state);
  HRESULT(KWV2_CALL* put_State)(ICoreWebView2PermissionRequestedEventArgs* self, int state);
};

struct ICoreWebView2ProcessFailedEventArgsVtbl {
  UnknownSlots<ICoreWebView2ProcessFailedEventArgs> unknown;
  HRESULT(KWV2_CALL* get_ProcessFailedKind)(ICoreWebView2ProcessFailedEventArgs* self, int* kind);
};

struct ICoreWebView2AcceleratorKeyPressedEventArgsVtbl {
  UnknownSlots<ICoreWebView2AcceleratorKeyPressedEventArgs> unknown;
  HRESULT(KWV2_CALL* get_KeyEventKind)(ICoreWebView2AcceleratorKeyPressedEventArgs* self, int* kind);
  HRESULT(KWV2_CALL* get_VirtualKey)(ICoreWebView2AcceleratorKeyPressedEventArgs* self, UINT* key);
  HRESULT(KWV2_CALL* get_KeyEventLParam)(ICoreWebView2AcceleratorKeyPressedEventArgs* self, INT* lParam);
  HRESULT(KWV2_CALL* get_PhysicalKeyStatus)(ICoreWebView2AcceleratorKeyPressedEventArgs* self, Unused status);
  HRESULT(KWV2_CALL* get_Handled)(ICoreWebView2AcceleratorKeyPressedEventArgs* self, BOOL* handled);
  HRESULT(KWV2_CALL* put_Handled)(ICoreWebView2AcceleratorKeyPressedEventArgs* self, BOOL handled);
};

// ---- downloads ----

// Reached by a query on the web view; the slots of ICoreWebView2 to _3 are
// called through their own tables, so here they only hold the place.
KWV2_INTERFACE(ICoreWebView2_4);
KWV2_INTERFACE(ICoreWebView2DownloadStartingEventArgs);
KWV2_HANDLER(ICoreWebView2DownloadStartingEventHandler, ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*);

struct ICoreWebView2_4Vtbl {
  UnknownSlots<ICoreWebView2_4> unknown;
  Unused inherited[facts::ICoreWebView2_4::firstSlot - 3];
  HRESULT(KWV2_CALL* add_FrameCreated)(ICoreWebView2_4* self, Unused handler, EventToken* token);
  HRESULT(KWV2_CALL* remove_FrameCreated)(ICoreWebView2_4* self, EventToken token);
  HRESULT(KWV2_CALL* add_DownloadStarting)(ICoreWebView2_4* self, ICoreWebView2DownloadStartingEventHandler* handler,
                                          EventToken* token);
  HRESULT(KWV2_CALL* remove_DownloadStarting)(ICoreWebView2_4* self, EventToken token);
};

struct ICoreWebView2DownloadStartingEventArgsVtbl {
  UnknownSlots<ICoreWebView2DownloadStartingEventArgs> unknown;
  HRESULT(KWV2_CALL* get_DownloadOperation)(ICoreWebView2DownloadStartingEventArgs* self, Unused* operation);
  HRESULT(KWV2_CALL* get_Cancel)(ICoreWebView2DownloadStartingEventArgs* self, BOOL* cancel);
  HRESULT(KWV2_CALL* put_Cancel)(ICoreWebView2DownloadStartingEventArgs* self, BOOL cancel);
  HRESULT(KWV2_CALL* get_ResultFilePath)(ICoreWebView2DownloadStartingEventArgs* self, LPWSTR* path);
  HRESULT(KWV2_CALL* put_ResultFilePath)(ICoreWebView2DownloadStartingEventArgs* self, LPCWSTR path);
  HRESULT(KWV2_CALL* get_Handled)(ICoreWebView2DownloadStartingEventArgs* self, BOOL* handled);
  HRESULT(KWV2_CALL* put_Handled)(ICoreWebView2DownloadStartingEventArgs* self, BOOL handled);
};

// ---- the ties to the facts table ----

// The slot of a method in a table: its position counted in pointers.
#define KWV2_SLOT(Vtbl, member) (offsetof(Vtbl, member) / sizeof(void*))
// A table holds every slot of its base and its own up to the last one used.
#define KWV2_SIZE(Name) (sizeof(Name##Vtbl) / sizeof(void*))
#define KWV2_AT(Name, member, method) static_assert(KWV2_SLOT(Name##Vtbl, member) == facts::Name::method, #Name "::" #method)
#define KWV2_BASE(Name, Base) static_assert(KWV2_SIZE(Base) == facts::Name::firstSlot, #Name " extends " #Base)
#define KWV2_WITHIN(Name) static_assert(KWV2_SIZE(Name) <= facts::Name::slotCount, #Name " declares too many slots")

KWV2_WITHIN(ICoreWebView2Environment);
KWV2_AT(ICoreWebView2Environment, CreateCoreWebView2Controller, CreateCoreWebView2Controller);
KWV2_AT(ICoreWebView2Environment, CreateWebResourceResponse, CreateWebResourceResponse);

KWV2_WITHIN(ICoreWebView2Controller);
static_assert(KWV2_SIZE(ICoreWebView2Controller) == facts::ICoreWebView2Controller::slotCount);
KWV2_AT(ICoreWebView2Controller, put_IsVisible, put_IsVisible);
KWV2_AT(ICoreWebView2Controller, get_Bounds, get_Bounds);
KWV2_AT(ICoreWebView2Controller, put_Bounds, put_Bounds);
KWV2_AT(ICoreWebView2Controller, add_AcceleratorKeyPressed, add_AcceleratorKeyPressed);
KWV2_AT(ICoreWebView2Controller, NotifyParentWindowPositionChanged, NotifyParentWindowPositionChanged);
KWV2_AT(ICoreWebView2Controller, Close, Close);
KWV2_AT(ICoreWebView2Controller, get_CoreWebView2, get_CoreWebView2);

KWV2_BASE(ICoreWebView2Controller2, ICoreWebView2Controller);
KWV2_WITHIN(ICoreWebView2Controller2);
KWV2_AT(ICoreWebView2Controller2, put_DefaultBackgroundColor, put_DefaultBackgroundColor);
KWV2_AT(ICoreWebView2Controller2, get_DefaultBackgroundColor, get_DefaultBackgroundColor);

KWV2_WITHIN(ICoreWebView2);
KWV2_AT(ICoreWebView2, get_Settings, get_Settings);
KWV2_AT(ICoreWebView2, Navigate, Navigate);
KWV2_AT(ICoreWebView2, add_NavigationStarting, add_NavigationStarting);
KWV2_AT(ICoreWebView2, add_NavigationCompleted, add_NavigationCompleted);
KWV2_AT(ICoreWebView2, add_PermissionRequested, add_PermissionRequested);
KWV2_AT(ICoreWebView2, add_ProcessFailed, add_ProcessFailed);
KWV2_AT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated, AddScriptToExecuteOnDocumentCreated);
KWV2_AT(ICoreWebView2, PostWebMessageAsJson, PostWebMessageAsJson);
KWV2_AT(ICoreWebView2, add_WebMessageReceived, add_WebMessageReceived);
KWV2_AT(ICoreWebView2, add_NewWindowRequested, add_NewWindowRequested);
KWV2_AT(ICoreWebView2, add_WebResourceRequested, add_WebResourceRequested);
KWV2_AT(ICoreWebView2, AddWebResourceRequestedFilter, AddWebResourceRequestedFilter);

KWV2_WITHIN(ICoreWebView2Settings);
KWV2_AT(ICoreWebView2Settings, put_IsScriptEnabled, put_IsScriptEnabled);
KWV2_AT(ICoreWebView2Settings, put_IsWebMessageEnabled, put_IsWebMessageEnabled);
KWV2_AT(ICoreWebView2Settings, put_AreDefaultScriptDialogsEnabled, put_AreDefaultScriptDialogsEnabled);
KWV2_AT(ICoreWebView2Settings, put_IsStatusBarEnabled, put_IsStatusBarEnabled);
KWV2_AT(ICoreWebView2Settings, put_AreDevToolsEnabled, put_AreDevToolsEnabled);
KWV2_AT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled, put_AreDefaultContextMenusEnabled);
KWV2_AT(ICoreWebView2Settings, put_AreHostObjectsAllowed, put_AreHostObjectsAllowed);
KWV2_AT(ICoreWebView2Settings, put_IsZoomControlEnabled, put_IsZoomControlEnabled);
KWV2_AT(ICoreWebView2Settings, put_IsBuiltInErrorPageEnabled, put_IsBuiltInErrorPageEnabled);
static_assert(KWV2_SIZE(ICoreWebView2Settings) == facts::ICoreWebView2Settings::slotCount);

KWV2_BASE(ICoreWebView2Settings2, ICoreWebView2Settings);
static_assert(KWV2_SIZE(ICoreWebView2Settings2) == facts::ICoreWebView2Settings2::slotCount);
KWV2_BASE(ICoreWebView2Settings3, ICoreWebView2Settings2);
KWV2_WITHIN(ICoreWebView2Settings3);
KWV2_AT(ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled, put_AreBrowserAcceleratorKeysEnabled);
static_assert(KWV2_SIZE(ICoreWebView2Settings3) == facts::ICoreWebView2Settings3::slotCount);
KWV2_BASE(ICoreWebView2Settings4, ICoreWebView2Settings3);
static_assert(KWV2_SIZE(ICoreWebView2Settings4) == facts::ICoreWebView2Settings4::slotCount);
KWV2_BASE(ICoreWebView2Settings5, ICoreWebView2Settings4);
KWV2_WITHIN(ICoreWebView2Settings5);
KWV2_AT(ICoreWebView2Settings5, put_IsPinchZoomEnabled, put_IsPinchZoomEnabled);
KWV2_BASE(ICoreWebView2Settings6, ICoreWebView2Settings5);
KWV2_WITHIN(ICoreWebView2Settings6);
KWV2_AT(ICoreWebView2Settings6, put_IsSwipeNavigationEnabled, put_IsSwipeNavigationEnabled);

KWV2_WITHIN(ICoreWebView2WebResourceRequestedEventArgs);
KWV2_AT(ICoreWebView2WebResourceRequestedEventArgs, get_Request, get_Request);
KWV2_AT(ICoreWebView2WebResourceRequestedEventArgs, put_Response, put_Response);
KWV2_WITHIN(ICoreWebView2WebResourceRequest);
KWV2_AT(ICoreWebView2WebResourceRequest, get_Uri, get_Uri);
KWV2_WITHIN(ICoreWebView2WebResourceResponse);
KWV2_WITHIN(ICoreWebView2WebMessageReceivedEventArgs);
KWV2_AT(ICoreWebView2WebMessageReceivedEventArgs, get_Source, get_Source);
KWV2_AT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString, TryGetWebMessageAsString);
KWV2_WITHIN(ICoreWebView2NavigationStartingEventArgs);
KWV2_AT(ICoreWebView2NavigationStartingEventArgs, get_Uri, get_Uri);
KWV2_AT(ICoreWebView2NavigationStartingEventArgs, put_Cancel, put_Cancel);
KWV2_WITHIN(ICoreWebView2NavigationCompletedEventArgs);
KWV2_WITHIN(ICoreWebView2NewWindowRequestedEventArgs);
KWV2_AT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled, put_Handled);
KWV2_WITHIN(ICoreWebView2PermissionRequestedEventArgs);
KWV2_AT(ICoreWebView2PermissionRequestedEventArgs, put_State, put_State);
KWV2_WITHIN(ICoreWebView2ProcessFailedEventArgs);
KWV2_AT(ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind, get_ProcessFailedKind);
KWV2_WITHIN(ICoreWebView2AcceleratorKeyPressedEventArgs);
KWV2_AT(ICoreWebView2AcceleratorKeyPressedEventArgs, get_KeyEventKind, get_KeyEventKind);
KWV2_AT(ICoreWebView2AcceleratorKeyPressedEventArgs, get_VirtualKey, get_VirtualKey);
KWV2_AT(ICoreWebView2AcceleratorKeyPressedEventArgs, put_Handled, put_Handled);

// Permissions and downloads.
KWV2_AT(ICoreWebView2PermissionRequestedEventArgs, get_PermissionKind, get_PermissionKind);
KWV2_WITHIN(ICoreWebView2_4);
KWV2_AT(ICoreWebView2_4, add_DownloadStarting, add_DownloadStarting);
KWV2_AT(ICoreWebView2_4, remove_DownloadStarting, remove_DownloadStarting);
KWV2_WITHIN(ICoreWebView2DownloadStartingEventArgs);
KWV2_AT(ICoreWebView2DownloadStartingEventArgs, put_Cancel, put_Cancel);
KWV2_AT(ICoreWebView2DownloadStartingEventArgs, put_Handled, put_Handled);

// ---- using the objects ----

// Every object starts with IUnknown's slots, so reference counting and
// interface queries work alike on all of them.
template <class T>
ULONG AddRef(T* p) {
  return reinterpret_cast<const UnknownSlots<T>*>(p->lpVtbl)->AddRef(p);
}
template <class T>
ULONG Release(T* p) {
  return reinterpret_cast<const UnknownSlots<T>*>(p->lpVtbl)->Release(p);
}
template <class To, class From>
To* Query(From* p) {
  void* out = nullptr;
  if (p == nullptr) return nullptr;
  HRESULT hr = reinterpret_cast<const UnknownSlots<From>*>(p->lpVtbl)->QueryInterface(p, To::Facts::iid, &out);
  return SUCCEEDED(hr) ? static_cast<To*>(out) : nullptr;
}

// Holds one reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}  // takes over a reference
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (p_ != nullptr) Release(p_);
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  const typename T::Vtbl* operator->() const { return p_->lpVtbl; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace kestrelon::webview2
