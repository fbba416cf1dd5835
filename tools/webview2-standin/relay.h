// Relay mode of the stand-in runtime: the page's side is a live peer (a real
// browser driven by a test) on a loopback socket instead of a script.
//
// KESTRELON_STANDIN_RELAY=PORT: once the first navigation has completed, the
// stand-in connects to 127.0.0.1:PORT and exchanges one JSON object per line.
//   to the peer   {"page": {"uri", "status", "reason", "headers", "body64"}}
//                   first, once: what the shell's resource filter answered
//                   for the start address (body in base64, byte for byte)
//                 {"posted": <value>}  each PostWebMessageAsJson, as posted
//   from the peer {"message": <value>, "source": URI}
//                   the page called chrome.webview.postMessage(value); source
//                   is the sending document's URI (default: the page's)
// Lines from the peer that are not such objects are logged and dropped.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/webview2/binding.h"

namespace standin {

struct ServedPage {
  std::string uri;
  int status = 0;
  std::string reason, headers, body;
};

// The port from KESTRELON_STANDIN_RELAY, or 0 when relay mode is off.
int RelayPort();

// Connects to the peer and hands over the page. Each message from the peer is
// passed to `deliver` on the relay's own thread; what goes wrong is passed to
// `log`. False when the peer cannot be reached.
bool StartRelay(int port, const ServedPage& page,
                std::function<void(nlohmann::json value, std::string source)> deliver,
                std::function<void(nlohmann::json line)> log);

// Forwards what the shell posted; dropped while no peer is connected, as the
// runtime discards a message when a navigation comes before its delivery
// (Microsoft's reference, CoreWebView2.PostWebMessageAsJson).
void RelayPosted(const std::string& jsonText);

// Event arguments for a message the page posted, as the runtime gives them:
// Source is the sending document's URI, WebMessageAsJson the value as JSON,
// and TryGetWebMessageAsString the string itself, or E_INVALIDARG when the
// value is not a string.
kestrelon::webview2::ICoreWebView2WebMessageReceivedEventArgs* NewWebMessage(nlohmann::json value, std::string source);

}  // namespace standin
