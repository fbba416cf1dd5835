#include "shell/webview2/bridge_script.h"

#include <cctype>

#include "base/json_read.h"

namespace kestrelon::shell::webview2 {
namespace {

// Replies and events arrive as message events of chrome.webview, which only
// the native side raises; the page's own code never posts to itself there.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.kestrelon || !window.chrome || !window.chrome.webview) return;
  var webview = window.chrome.webview;
  var post = function (message) { webview.postMessage(JSON.stringify(message)); };
  var nextId = 0;
  var pending = new Map();
  var listeners = new Map();

  webview.addEventListener("message", function (e) {
    var m = e.data;
    if (!m || typeof m !== "object") return;
    if (m.kind === "reply") {
      var p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value);
      else p.reject(new Error(String(m.value)));
    } else if (m.kind === "event") {
      var fns = listeners.get(m.name);
      if (!fns) return;
      fns.slice().forEach(function (fn) {
        try {
          fn(m.payload);
        } catch (err) {
          setTimeout(function () { throw err; });
        }
      });
    } else if (m.kind === "visibility") {
      // The runtime does not tell the page when its window is minimised, so
      // the native side does, in the same form as the other shell's.
      window.dispatchEvent(new CustomEvent("kestrelon-visibility", { detail: { visible: m.visible === true } }));
    }
  });

  var app = {};
  OPERATIONS.forEach(function (op) {
    app[op] = function () {
      var args = Array.prototype.slice.call(arguments);
      return new Promise(function (resolve, reject) {
        var id = ++nextId;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post({ kind: "call", id: id, op: op, args: args });
        } catch (err) {
          pending.delete(id);
          reject(err);
        }
      });
    };
  });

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
})();
)JS";

}  // namespace

std::string BridgeScript(const std::vector<std::string>& operations) {
  json::Value ops = json::Value::array();
  for (const auto& op : operations) ops.push_back(op);
  std::string script(kScript);
  static constexpr std::string_view kSlot = "OPERATIONS";
  script.replace(script.find(kSlot), kSlot.size(), json::Compact(ops));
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

std::string ReplyMessage(const json::Value& id, bool ok, const json::Value& value) {
  json::Value m = json::Value::object();
  m["kind"] = "reply";
  m["id"] = id;
  m["ok"] = ok;
  m["value"] = value;
  return json::Compact(m);
}

std::string VisibilityMessage(bool visible) {
  json::Value m = json::Value::object();
  m["kind"] = "visibility";
  m["visible"] = visible;
  return json::Compact(m);
}

std::string EventMessage(std::string_view name, const json::Value& payload) {
  json::Value m = json::Value::object();
  m["kind"] = "event";
  m["name"] = std::string(name);
  m["payload"] = payload;
  return json::Compact(m);
}

}  // namespace kestrelon::shell::webview2
