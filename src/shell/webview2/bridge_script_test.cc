// The WebView2 bridge script run in Node against a stand-in chrome.webview:
// the calls it posts, the replies and events the native side's messages
// settle and deliver, the window's visibility it raises in the page, and the
// page it is served in. The stand-in runtime
// runs no script, so this is where the page's half of the bridge is tested.
#include "shell/bridge_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/bridge.h"
#include "shell/page_channel.h"
#include "support/test_support.h"

namespace kestrelon::shell {
namespace {

using ::kestrelon::testing::TempDir;

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(WebView2BridgeScript, CallsRepliesAndEventsThroughChromeWebview) {
  if (Shell("command -v node").empty()) GTEST_SKIP() << "node is not installed";
  TempDir dir;
  std::string script = BridgeScript(BridgeTransport::kWebView2, app::BoundOperations());
  json::Value ops = json::Value::array();
  for (const auto& op : app::BoundOperations()) ops.push_back(op);
  json::Value status = json::Value::object();
  status["message"] = "已连接\u2028";
  std::string harness = R"JS(
const posted = [];
class FakeWebView extends EventTarget { postMessage(s) { posted.push(JSON.parse(s)); } }
globalThis.window = globalThis;
window.chrome = { webview: new FakeWebView() };
window.addEventListener = () => {};
const shown = [];
window.dispatchEvent = (e) => shown.push([e.type, e.detail.visible]);
const deliver = (text) => window.chrome.webview.dispatchEvent(Object.assign(new Event("message"), { data: JSON.parse(text) }));
const fail = (why) => { console.log("FAIL " + why); process.exit(1); };
)JS" + script + R"JS(
(async () => {
  const k = window.kestrelon;
  if (!Object.isFrozen(k) || !Object.isFrozen(k.App)) fail("not frozen");
  if (JSON.stringify(Object.keys(k.App)) !== JSON.stringify(OPS)) fail("operations " + Object.keys(k.App));
  const a = k.App.Redeem("ABC");
  const b = k.App.Status();
  if (JSON.stringify(posted.map(m => [m.kind, m.id, m.op, m.args])) !==
      JSON.stringify([["call", 1, "Redeem", ["ABC"]], ["call", 2, "Status", []]]))
    fail("posted " + JSON.stringify(posted));
  deliver(REPLY_FAIL);
  deliver(REPLY_OK);
  const status = await b;
  if (status.message !== "已连接\u2028") fail("reply value " + JSON.stringify(status));
  try { await a; fail("no rejection"); } catch (e) { if (e.message !== "unknown operation") fail("rejection " + e.message); }
  deliver(REPLY_OK);  // a second reply to a settled call is dropped
  const seen = [];
  const off = k.EventsOn("status", (p) => seen.push(p.message));
  k.EventsOn("status", () => { throw new Error("a listener's fault stays its own"); });
  deliver(EVENT);
  off();
  deliver(EVENT);
  if (JSON.stringify(seen) !== JSON.stringify(["已连接\u2028"])) fail("events " + JSON.stringify(seen));
  deliver(HIDDEN);
  deliver(VISIBLE);
  if (JSON.stringify(shown) !== JSON.stringify([["kestrelon-visibility", false], ["kestrelon-visibility", true]]))
    fail("visibility " + JSON.stringify(shown));
  console.log("OK");
  process.exit(0);
})();
process.on("uncaughtException", (e) => { if (!String(e).includes("stays its own")) fail(String(e)); });
)JS";
  auto replace = [&](const std::string& slot, const std::string& text) {
    harness.replace(harness.find(slot), slot.size(), text);
  };
  replace("OPS", json::Compact(ops));
  replace("REPLY_FAIL", json::Compact(json::Value(ReplyMessage(1, false, json::Value("unknown operation")).json)));
  replace("REPLY_OK", json::Compact(json::Value(ReplyMessage(2, true, status).json)));
  replace("REPLY_OK", json::Compact(json::Value(ReplyMessage(2, true, status).json)));
  replace("EVENT", json::Compact(json::Value(EventMessage("status", status).json)));
  replace("EVENT", json::Compact(json::Value(EventMessage("status", status).json)));
  replace("HIDDEN", json::Compact(json::Value(VisibilityMessage(false).json)));
  replace("VISIBLE", json::Compact(json::Value(VisibilityMessage(true).json)));
  std::string file = dir / "bridge.js";
  std::ofstream(file) << harness;
  EXPECT_EQ(Shell("node " + file + " 2>&1"), "OK\n");
}

TEST(WebView2BridgeScript, ServedFirstInTheHead) {
  struct Case {
    const char* page;
    const char* want;
  } cases[] = {
      {"<!doctype html><html><head><title>t</title></head></html>",
       "<!doctype html><html><head><script>S</script><title>t</title></head></html>"},
      {"<html><head lang=\"zh\"><meta></head>", "<html><head lang=\"zh\"><script>S</script><meta></head>"},
      {"<html><header>x</header><head>y", "<html><header>x</header><head><script>S</script>y"},
      {"<p>no head</p>", "<script>S</script><p>no head</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(PageWithBridge(c.page, "S"), c.want) << c.page;
}

}  // namespace
}  // namespace kestrelon::shell
