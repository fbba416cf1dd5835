// The page's side of the bridge in WebView2, and the messages the native
// side posts back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"

namespace kestrelon::shell::webview2 {

// The script that runs before the page's own. It defines
// window.kestrelon.App.<op>(...args) -> Promise for each of `operations` and
// window.kestrelon.EventsOn(name, fn) -> unsubscribe function, and the
// window-drag region (CSS custom property --kestrelon-drag: drag | no-drag).
// It posts strings of JSON through chrome.webview.postMessage:
// {"kind":"call","id":N,"op":"...","args":[...]} and {"kind":"drag"}.
std::string BridgeScript(const std::vector<std::string>& operations);

// The page as served: `page` with the bridge script as the first element of
// its head (or before everything when it has no head), so it runs first.
std::string PageWithBridge(std::string_view page, const std::string& script);

// The JSON the native side posts: the settling of call N, or one event.
std::string ReplyMessage(const json::Value& id, bool ok, const json::Value& value);
std::string EventMessage(std::string_view name, const json::Value& payload);

// Whether the window can be seen; the script raises it in the page as the
// window event "kestrelon-visibility" with detail {visible}.
std::string VisibilityMessage(bool visible);

}  // namespace kestrelon::shell::webview2
