// The page's side of the bridge: the script each window runs before the
// page's own. The two windows share all of it but the transport, the way
// messages cross between the page and native code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrelon::shell {

enum class BridgeTransport {
  // WebKit: the page posts to the "kestrelon" script message handler; native
  // code runs `window.__kestrelonNative.<kind>(message)` in the page, an
  // object the page cannot replace (see PageScript). The page's
  // navigator.clipboard.readText() is answered by the native clipboard, with
  // {"kind":"clipboard","id":N}.
  kWebKit,
  // WebView2: the page posts through chrome.webview.postMessage, native code
  // posts web messages, which only it can raise as chrome.webview's
  // "message" events. Without chrome.webview the script does nothing.
  kWebView2,
};

// The script. It defines window.kestrelon.App.<op>(...args) -> Promise for
// each of `operations`, window.kestrelon.EventsOn(name, fn) -> unsubscribe
// function, and the window-drag region (CSS custom property
// --kestrelon-drag: drag | no-drag). The page posts strings of JSON:
// {"kind":"call","id":N,"op":"...","args":[...]} and {"kind":"drag"}. Native
// code answers with the messages of page_channel.h; a visibility message is
// raised in the page as the window event "kestrelon-visibility" with detail
// {visible}.
std::string BridgeScript(BridgeTransport transport, const std::vector<std::string>& operations);

// The page as served: `page` with the bridge script as the first element of
// its head (or before everything when it has no head), so it runs first.
std::string PageWithBridge(std::string_view page, const std::string& script);

// WebKit's transport: the script that hands the message (JSON text) of
// `kind` to the page.
std::string PageScript(std::string_view kind, std::string_view message);

}  // namespace kestrelon::shell
