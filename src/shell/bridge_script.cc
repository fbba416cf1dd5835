#include "shell/bridge_script.h"

#include <cctype>

#include "base/json_read.h"

namespace kestrelon::shell {
namespace {

// JSON text is a valid script expression once U+2028 and U+2029, which older
// script grammars take for line ends, are escaped like any other string
// content.
std::string ScriptSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

// OPEN defines `post` (or leaves when the transport is missing); CLOSE lets
// native code reach `native`.
constexpr std::string_view kCore = R"JS((function () {
  "use strict";
  if (window.kestrelon) return;
OPEN
  var nextId = 0;
  var pending = new Map();
  var listeners = new Map();

  function request(message) {
    return new Promise(function (resolve, reject) {
      var id = ++nextId;
      pending.set(id, { resolve: resolve, reject: reject });
      message.id = id;
      try {
        post(message);
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
  }

  var app = {};
  OPERATIONS.forEach(function (op) {
    app[op] = function () {
      return request({ kind: "call", op: op, args: Array.prototype.slice.call(arguments) });
    };
  });

  // What native code tells the page, by the message's kind.
  var native = {
    reply: function (m) {
      var p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value);
      else p.reject(new Error(String(m.value)));
    },
    event: function (m) {
      var fns = listeners.get(m.name);
      if (!fns) return;
      fns.slice().forEach(function (fn) {
        try {
          fn(m.payload);
        } catch (e) {
          setTimeout(function () { throw e; });
        }
      });
    },
    // Neither web view tells the page when its window is minimised or
    // covered, so native code does.
    visibility: function (m) {
      window.dispatchEvent(new CustomEvent("kestrelon-visibility", { detail: { visible: m.visible === true } }));
    }
  };

  function eventsOn(name, fn) {
    if (typeof fn !== "function") return function () {};
    var fns = listeners.get(name) || [];
    fns.push(fn);
    listeners.set(name, fns);
    return function () {
      var now = listeners.get(name) || [];
      var i = now.indexOf(fn);
      if (i >= 0) now.splice(i, 1);
    };
  }
  Object.defineProperty(window, "kestrelon", {
    value: Object.freeze({ App: Object.freeze(app), EventsOn: eventsOn })
  });

  // The drag region: a primary press on an element whose (inherited)
  // --kestrelon-drag is "drag" hands the press to the window.
  window.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    var v = getComputedStyle(e.target).getPropertyValue("--kestrelon-drag").trim();
    if (v === "drag") post({ kind: "drag" });
  }, true);
CLOSE
})();
)JS";

constexpr std::string_view kWebKitOpen = R"JS(  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrelon;
  var post = function (message) { channel.postMessage(JSON.stringify(message)); };)JS";

constexpr std::string_view kWebKitClose = R"JS(  // Native code reaches the page only through __kestrelonNative, which the
  // page cannot replace (defined non-writable and non-configurable).
  Object.defineProperty(window, "__kestrelonNative", { value: Object.freeze(native) });

  // Reading the clipboard needs no prompt, and owners that offer only
  // UTF8_STRING are read too: the native clipboard answers.
  var readText = function () { return request({ kind: "clipboard" }); };
  // Writing goes the same way: WebKit's own writeText wants the click's
  // activation, which has passed by the time the report comes back.
  var writeText = function (text) {
    return request({ kind: "copy", text: String(text) }).then(function () {});
  };
  try {
    if (navigator.clipboard) {
      Object.defineProperty(navigator.clipboard, "readText", { value: readText, configurable: true });
      Object.defineProperty(navigator.clipboard, "writeText", { value: writeText, configurable: true });
    } else {
      Object.defineProperty(navigator, "clipboard", { value: { readText: readText, writeText: writeText }, configurable: true });
    }
  } catch (e) {})JS";

constexpr std::string_view kWebView2Open = R"JS(  if (!window.chrome || !window.chrome.webview) return;
  var webview = window.chrome.webview;
  var post = function (message) { webview.postMessage(JSON.stringify(message)); };)JS";

// Only native code raises chrome.webview's message events; the page's own
// code never posts to itself there.
constexpr std::string_view kWebView2Close = R"JS(  webview.addEventListener("message", function (e) {
    var m = e.data;
    if (m && typeof m === "object" && Object.prototype.hasOwnProperty.call(native, m.kind)) native[m.kind](m);
  });)JS";

void Fill(std::string& script, std::string_view slot, std::string_view text) {
  script.replace(script.find(slot), slot.size(), text);
}

}  // namespace

std::string BridgeScript(BridgeTransport transport, const std::vector<std::string>& operations) {
  json::Value ops = json::Value::array();
  for (const auto& op : operations) ops.push_back(op);
  bool webkit = transport == BridgeTransport::kWebKit;
  std::string script(kCore);
  Fill(script, "OPEN", webkit ? kWebKitOpen : kWebView2Open);
  Fill(script, "OPERATIONS", ScriptSafe(json::Compact(ops)));
  Fill(script, "CLOSE", webkit ? kWebKitClose : kWebView2Close);
  return script;
}

std::string PageWithBridge(std::string_view page, const std::string& script) {
  std::string tag = "<script>" + script + "</script>";
  // The first "<head" that opens the head element (not "<header").
  for (std::size_t at = page.find("<head"); at != std::string_view::npos; at = page.find("<head", at + 1)) {
    std::size_t after = at + 5;
    if (after < page.size() && (page[after] == '>' || std::isspace(static_cast<unsigned char>(page[after])))) {
      std::size_t close = page.find('>', after);
      if (close == std::string_view::npos) break;
      std::string out(page.substr(0, close + 1));
      out += tag;
      out += page.substr(close + 1);
      return out;
    }
  }
  return tag + std::string(page);
}

std::string PageScript(std::string_view kind, std::string_view message) {
  return "window.__kestrelonNative&&window.__kestrelonNative." + std::string(kind) + "(" + ScriptSafe(message) + ")";
}

}  // namespace kestrelon::shell
