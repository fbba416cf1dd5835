// The event arguments the stand-in runtime raises its events with: one
// object per kind, filled before each event (the structs are in standin.h).
#include <windows.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "standin.h"

namespace standin::internal {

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

}  // namespace standin::internal
