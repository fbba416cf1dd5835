// The real page in the real window, driven step by step through the shell's
// test hook, against the devpanel and the stand-in engine: connecting and
// disconnecting, text from outside, the clipboard, the bridge's edges, and
// closing versus quitting.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app/app.h"
#include "desktop/desktop.h"
#include "platform/identity.h"
#include "shell/webkitgtk/webkit_shell.h"

namespace kestrelon::desktop {
namespace {

using e2e::ChildrenNamed;
using e2e::DevPanel;
using kestrelon::testing::Child;
using kestrelon::testing::TempDir;
using kestrelon::testing::WriteAll;

Json Code(const Json& extra = Json::object()) {
  Json c{{"version", 1},
         {"exit_name", "东京 01"},
         {"exit_ip", "203.0.113.7"},
         {"poll_interval", 600},
         {"config",
          {{"inbounds", Json::array({{{"type", "tun"}, {"tag", "tun-in"}}})},
           {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
           {"fake_engine", {{"up_bps", 300000}, {"down_bps", 2500000}}}}}};
  c.update(extra);
  return c;
}

// What the steps see of the page.
class Page {
 public:
  explicit Page(shell::WebKitShell& shell) : shell_(shell) {}

  // The value of an async function body, as JSON; null (and a failure) when
  // the script cannot run.
  Json Eval(const std::string& body) {
    auto r = shell_.EvaluateForTest(body, 15s);
    if (!r.ok()) {
      ADD_FAILURE() << r.status().message() << " in: " << body;
      return nullptr;
    }
    return Json::parse(*r, nullptr, false);
  }
  bool WaitFor(const std::string& condition, std::chrono::milliseconds limit = 30s) {
    return WaitUntil(
        [&] {
          auto r = shell_.EvaluateForTest("return !!(" + condition + ")", 5s);
          return r.ok() && *r == "true";
        },
        limit);
  }
  std::string Text(const std::string& id) {
    Json j = Eval("return document.getElementById('" + id + "').textContent");
    return j.is_string() ? j.get<std::string>() : "";
  }
  void Click(const std::string& id) { Eval("document.getElementById('" + id + "').click()"); }
  // Waits until what the page shows now has been painted.
  void Painted() {
    Eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    std::this_thread::sleep_for(500ms);
  }

 private:
  shell::WebKitShell& shell_;
};

// A client built as the program builds it, with the devpanel as its panel
// and echo service and the stand-in engine as its engine.
class Window {
 public:
  explicit Window(const Json& codes) {
    // The data folders (the client's and the web view's) follow it.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    WriteAll(dir_ / "codes.json", Json{{"codes", codes}}.dump());
    panel_ = std::make_unique<DevPanel>(dir_ / "codes.json");
    e2e::InstallEngine(dir_ / "bin");
    app::AppOptions o;
    o.exeDir = dir_ / "bin";
    o.defaultPanelURL = panel_->url();
    o.echoURL = panel_->url() + "/ip";
    o.exitProcess = [this](int) { ++exits_; };
    app_ = app::App::NewApp(std::move(o));
  }

  // Runs the window on this thread until it ends and `steps` on another.
  // Whatever the steps leave behind, the window is then quit from the page.
  Status Run(const std::function<void(Page&, const std::string& window)>& steps) {
    std::atomic<bool> ended{false};
    std::thread driver([&] {
      Page page(shell_);
      auto window = WaitForWindow(kTitle);
      if (!window) {
        ADD_FAILURE() << "the window was never shown";
      } else if (!page.WaitFor("document.readyState === 'complete' && !!window.kestrelon", 30s)) {
        ADD_FAILURE() << "the page never came up";
      } else {
        steps(page, *window);
      }
      if (!WaitUntil([&] { return ended.load(); }, 5s)) {
        (void)shell_.EvaluateForTest("window.kestrelon.App.QuitApp()", 5s);
      }
    });
    Status s = shell_.Run(shell::DefaultWindowOptions(*app_));
    ended = true;
    driver.join();
    return s;
  }

  int exits() const { return exits_; }
  std::string folder() const { return dir_.str(); }
  app::App& app() { return *app_; }
  shell::WebKitShell& shell() { return shell_; }
  std::vector<pid_t> engines() { return ChildrenNamed(::getpid(), "sing-box"); }

 private:
  TempDir dir_;
  std::unique_ptr<DevPanel> panel_;
  std::atomic<int> exits_{0};
  shell::WebKitShell shell_;  // outlives the App
  std::unique_ptr<app::App> app_;
};

TEST(Page, ConnectsShowsLiveTrafficAndDisconnects) {
  Window w(Json{{"DESK-1", Code()}});
  Status s = w.Run([&](Page& page, const std::string& window) {
    EXPECT_EQ(page.Text("stateText"), "未连接") << page.Text("stateSub");
    page.Eval("document.getElementById('code').value = ' DESK-1 '; document.getElementById('btnConnect').click()");
    ASSERT_TRUE(page.WaitFor("document.getElementById('stateText').textContent === '已连接'"))
        << page.Text("stateText") << " / " << page.Text("stateSub");
    EXPECT_EQ(page.Text("stateSub"), "已连接");
    EXPECT_EQ(w.engines().size(), 1u);

    // Rates arrive and totals grow with every sample.
    ASSERT_TRUE(page.WaitFor("document.getElementById('dSpeed').textContent.endsWith('MB/s')", 20s))
        << page.Text("dSpeed") << " / " << page.Text("uSpeed") << " / " << page.Text("total");
    EXPECT_TRUE(page.Text("uSpeed").find("KB/s") != std::string::npos) << page.Text("uSpeed");
    std::string total = page.Text("total");
    EXPECT_TRUE(page.WaitFor("document.getElementById('total').textContent !== " + Json(total).dump(), 5s))
        << "totals stand still at " << total;

    // The connection's duration runs.
    ASSERT_TRUE(page.WaitFor("/^\\d\\d:\\d\\d$/.test(document.getElementById('dur').textContent)", 5s))
        << page.Text("dur");
    std::string dur = page.Text("dur");
    EXPECT_TRUE(page.WaitFor("document.getElementById('dur').textContent !== " + Json(dur).dump(), 5s));

    // Let the chart gather a few samples before the picture is taken.
    std::this_thread::sleep_for(3s);
    page.Painted();
    std::string shot = Screenshot(window, "connected");
    EXPECT_GT(std::filesystem::file_size(shot), 10000u) << shot;

    page.Click("btnDisconnect");
    // The page shows a disconnect the way it shows a failure.
    ASSERT_TRUE(page.WaitFor("document.getElementById('stateSub').textContent === '已断开'", 15s));
    EXPECT_TRUE(page.WaitFor("!document.getElementById('btnConnect').classList.contains('hidden')", 5s));
    EXPECT_TRUE(w.engines().empty());
    page.Painted();
    Screenshot(window, "disconnected");

    RequestClose(window);
  });
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(w.exits(), 0);
}

// The panel's own text goes through JSON, the bridge and the page unchanged,
// however it is made.
TEST(Page, TextFromThePanelArrivesUnchanged) {
  const std::string text = "拒绝 \"引号\" \\ </script><b>x</b> \xE2\x80\xA8 ${x} `y` \xF0\x9F\x98\x80";
  Window w(Json{{"ODD-1", Code({{"error", text}})}});
  Status s = w.Run([&](Page& page, const std::string& window) {
    page.Eval("document.getElementById('code').value = 'ODD-1'; document.getElementById('btnConnect').click()");
    EXPECT_TRUE(page.WaitFor("document.getElementById('stateSub').textContent === " + Json(text).dump()))
        << page.Text("stateSub");
    // A refusal in the operator's words is a failure all the same.
    EXPECT_EQ(page.Text("stateText"), "连接失败");
    EXPECT_EQ(page.Eval("return (await window.kestrelon.App.Status()).messageKind"), "failure");
    EXPECT_EQ(page.Eval("return document.querySelectorAll('b').length"), 0) << "text became markup";
    RequestClose(window);
  });
  EXPECT_TRUE(s.ok());
}

// An owner that offers the text only as UTF8_STRING, which the web view's own
// clipboard reading answers with nothing.
TEST(Page, PasteReadsTheClipboardWithoutAPrompt) {
  Window w(Json{{"DESK-1", Code()}});
  Status s = w.Run([&](Page& page, const std::string& window) {
    Child owner({BuildDir() + "/tests/desktop/xhelper", "own-clipboard", "  CLIP-\xCE\xA9-7 \n"});
    ASSERT_EQ(owner.ReadLine(10s), "owned");
    page.Click("pasteBtn");
    EXPECT_TRUE(page.WaitFor("document.getElementById('code').value === 'CLIP-\xCE\xA9-7'", 10s))
        << page.Eval("return document.getElementById('code').value");
    EXPECT_EQ(page.Eval("return await navigator.clipboard.readText()"), "  CLIP-\xCE\xA9-7 \n");
    RequestClose(window);
  });
  EXPECT_TRUE(s.ok());
}

TEST(Page, BridgeKeepsToItsContract) {
  Window w(Json{{"DESK-1", Code()}});
  Status s = w.Run([&](Page& page, const std::string& window) {
    EXPECT_EQ(page.Eval("return Object.keys(window.kestrelon.App).sort()"),
              Json({"ApplyConfigNow", "Diagnostics", "Disconnect", "GetDefaultPanelURL", "GetPanelURL", "GetSavedCode",
                    "GetSettings", "QuitApp", "Quitting", "Redeem", "SetAutoConnect", "SetAutoRecover", "SetAutoStart",
                    "SetMinimizeOnClose", "SetNotify", "SetPanelURL", "Status", "Traffic"}));
    EXPECT_EQ(page.Eval("return await window.kestrelon.App.Quitting()"), false);
    EXPECT_EQ(page.Eval("return (await window.kestrelon.App.Status()).connected"), false);
    EXPECT_EQ(page.Eval("return (await window.kestrelon.App.Status()).messageKind"), "plain");
    // A call the bridge cannot make rejects its promise; nothing else happens.
    EXPECT_EQ(page.Eval("try { await window.kestrelon.App.Redeem(5); return 'resolved'; } catch (e) { return e.message; }"),
              "Redeem: expected one string argument");
    EXPECT_EQ(page.Text("stateText"), "未连接");
    // Calls overlap and each gets its own answer.
    Json builtIn = page.Eval("return await window.kestrelon.App.GetDefaultPanelURL()");
    EXPECT_EQ(page.Eval("const a = window.kestrelon.App; return await Promise.all([a.GetPanelURL(), "
                        "a.SetPanelURL('ftp://x'), a.Quitting()])"),
              Json({builtIn, "地址需以 http:// 或 https:// 开头", false}));
    // The page's channel back from native code cannot be replaced.
    EXPECT_EQ(page.Eval("try { window.__kestrelonNative = null; } catch (e) {} return typeof window.__kestrelonNative.reply"),
              "function");
    // A private, secure origin that the page cannot leave.
    EXPECT_EQ(page.Eval("return [location.href, window.isSecureContext]"), Json({"kestrelon://app/", true}));
    page.Eval("location.href = 'http://127.0.0.1:9/'");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(page.Eval("return location.href"), "kestrelon://app/");
    RequestClose(window);
  });
  EXPECT_TRUE(s.ok());
}

// The page may read the clipboard (the test above) and nothing else: other
// requests are refused without a prompt, and a download never starts.
TEST(Page, EveryPermissionButTheClipboardIsRefusedAndNothingDownloads) {
  Window w(Json{{"DESK-1", Code()}});
  // Where a download would be saved.
  const std::string downloads = w.folder() + "/downloads";
  std::filesystem::create_directories(downloads);
  WriteAll(w.folder() + "/config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads + "\"\n");
  Status s = w.Run([&](Page& page, const std::string& window) {
    struct Case {
      const char* what;
      const char* script;  // an async function body
      Json want;
    } cases[] = {
        {"notifications", "return await Notification.requestPermission()", "denied"},
        {"location",
         "return await new Promise((r) => navigator.geolocation.getCurrentPosition(() => r('granted'), "
         "(e) => r(e.code), {timeout: 5000}))",
         1},  // PERMISSION_DENIED
    };
    for (const auto& c : cases) EXPECT_EQ(page.Eval(c.script), c.want) << c.what;

    page.Eval("const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['x'])); "
              "a.download = 'report.bin'; document.body.appendChild(a); a.click(); a.remove()");
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(std::filesystem::is_empty(downloads)) << "a download was saved";
    RequestClose(window);
  });
  EXPECT_TRUE(s.ok());
}

// The page's title strip moves the window; the settings gear inside it does
// not; and the page still takes clicks after a drag.
TEST(Page, TitleStripDragsTheWindowButItsButtonDoesNot) {
  Window w(Json{{"DESK-1", Code()}});
  Status s = w.Run([&](Page& page, const std::string& window) {
    page.Painted();
    auto drag = [&](int fromX, int fromY) {
      Sh("xdotool mousemove " + std::to_string(fromX) + " " + std::to_string(fromY) + " mousedown 1 sleep 0.2" +
         " mousemove " + std::to_string(fromX + 30) + " " + std::to_string(fromY + 20) + " sleep 0.2" +
         " mousemove " + std::to_string(fromX + 80) + " " + std::to_string(fromY + 50) + " sleep 0.3 mouseup 1");
      std::this_thread::sleep_for(300ms);
    };
    Geometry before = WindowGeometry(window);
    drag(before.x + 300, before.y + 18);
    Geometry after = WindowGeometry(window);
    EXPECT_NEAR(after.x - before.x, 80, 4);
    EXPECT_NEAR(after.y - before.y, 50, 4);

    drag(after.x + after.width - 24, after.y + 18);  // the gear
    Geometry still = WindowGeometry(window);
    EXPECT_EQ(still.x, after.x);
    EXPECT_EQ(still.y, after.y);

    EXPECT_EQ(page.Eval("return document.getElementById('settingsOverlay').classList.contains('hidden')"), true);
    Sh("xdotool mousemove " + std::to_string(still.x + still.width - 24) + " " + std::to_string(still.y + 18) +
       " click 1");
    EXPECT_TRUE(page.WaitFor("!document.getElementById('settingsOverlay').classList.contains('hidden')", 5s))
        << "a click on the gear after a drag did not reach the page";
    RequestClose(window);
  });
  EXPECT_TRUE(s.ok());
}

// The page's motion stops while the window cannot be seen, covered or
// minimised, and starts again once it can.
TEST(Page, MotionStopsWhileTheWindowCannotBeSeen) {
  if (Sh("command -v openbox").empty()) GTEST_SKIP() << "openbox is not installed";
  auto wm = StartWindowManager();
  ASSERT_TRUE(wm) << "the window manager did not start";
  Window w(Json{{"DESK-1", Code()}});
  Status s = w.Run([&](Page& page, const std::string& window) {
    const std::string still = "document.documentElement.classList.contains('unseen') && auroraTimer === null";
    const std::string moving = "!document.documentElement.classList.contains('unseen') && auroraTimer !== null";
    ASSERT_TRUE(page.WaitFor(moving, 10s));
    // What the shell itself tells the page, apart from what the web view does.
    page.Eval("window.told = []; addEventListener('kestrelon-visibility', (e) => told.push(e.detail.visible))");
    {
      Child cover({BuildDir() + "/tests/desktop/xhelper", "cover", window});
      ASSERT_EQ(cover.ReadLine(10s), "covered");
      EXPECT_TRUE(page.WaitFor(still, 10s)) << "covered";
    }
    EXPECT_TRUE(page.WaitFor(moving, 10s)) << "uncovered";
    EXPECT_EQ(page.Eval("return told"), Json::parse("[false, true]"));
    Sh("xdotool windowminimize --sync " + window);
    EXPECT_TRUE(page.WaitFor(still, 10s)) << "minimised";
    Sh("xdotool windowactivate --sync " + window);
    EXPECT_TRUE(page.WaitFor(moving, 10s)) << "restored";
    EXPECT_EQ(page.Eval("return told"), Json::parse("[false, true, false, true]"));
    RequestClose(window);
  });
  EXPECT_TRUE(s.ok());
}

// While the window is minimised, traffic events wait in the shell and reach
// the page on restore, in order and after any event sent before them; another
// event first delivers the traffic sent before it, so the page sees every
// event in the order it was sent. Only the last minute of traffic is kept.
TEST(Page, TrafficWaitsWhileTheWindowIsMinimised) {
  if (Sh("command -v openbox").empty()) GTEST_SKIP() << "openbox is not installed";
  auto wm = StartWindowManager();
  ASSERT_TRUE(wm) << "the window manager did not start";
  Window w(Json{{"DESK-1", Code()}});
  Status s = w.Run([&](Page& page, const std::string& window) {
    page.Eval(
        "window.got = []; window.told = [];"
        "kestrelon.EventsOn('traffic', (t) => got.push(t.n));"
        "kestrelon.EventsOn('probe', (p) => got.push(p));"
        "addEventListener('kestrelon-visibility', (e) => told.push(e.detail.visible))");
    auto traffic = [&](int from, int to) {
      for (int i = from; i <= to; ++i) w.shell().PostEventForTest("traffic", json::Value{{"n", i}});
    };
    auto minimise = [&](const std::string& toldNow) {
      Sh("xdotool windowminimize --sync " + window);
      ASSERT_TRUE(page.WaitFor("JSON.stringify(told) === '" + toldNow + "'", 10s)) << "minimised";
    };
    auto restore = [&](std::size_t count) {
      Sh("xdotool windowactivate --sync " + window);
      EXPECT_TRUE(page.WaitFor("got.length === " + std::to_string(count), 10s)) << "restored";
    };
    auto range = [](Json a, int from, int to) {
      for (int i = from; i <= to; ++i) a.push_back(i);
      return a;
    };

    minimise("[false]");
    traffic(1, 3);
    // Runs after everything posted before it, so nothing held came through.
    EXPECT_EQ(page.Eval("return got"), Json::array());
    w.shell().PostEventForTest("probe", json::Value("p"));
    traffic(4, 5);
    EXPECT_EQ(page.Eval("return got"), Json({1, 2, 3, "p"})) << "held traffic goes first";
    restore(6);
    EXPECT_EQ(page.Eval("return got"), Json({1, 2, 3, "p", 4, 5}));
    traffic(6, 6);
    EXPECT_TRUE(page.WaitFor("got.length === 7", 10s)) << "seen: at once";

    page.Eval("got = []");
    minimise("[false,true,false]");
    traffic(1, 70);
    EXPECT_EQ(page.Eval("return got"), Json::array());
    restore(60);
    EXPECT_EQ(page.Eval("return got"), range(Json::array(), 11, 70)) << "the last minute";
    RequestClose(window);
  });
  EXPECT_TRUE(s.ok());
}

// With minimise on close on, a close request is vetoed and the app keeps
// running; the page's quit still ends it, through the shell, before the
// quit failsafe has to.
TEST(Page, MinimiseOnCloseVetoesTheCloseButQuitEndsTheWindow) {
  Window w(Json{{"DESK-1", Code()}});
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point quitAt;
  Status s = w.Run([&](Page& page, const std::string& window) {
    EXPECT_EQ(page.Eval("return (await window.kestrelon.App.SetMinimizeOnClose(true)).minimizeOnClose"), true);
    RequestClose(window);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(page.Eval("return await window.kestrelon.App.Quitting()"), false) << "the window is still there";
    quitAt = std::chrono::steady_clock::now();
    page.Click("btnExit");
  });
  auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.ok());
  EXPECT_GT(quitAt, started);
  EXPECT_LT(ended - quitAt, 2500ms) << "the window did not end on quit";
  EXPECT_EQ(w.exits(), 0) << "the quit failsafe had to end it";
}

// The support report goes through the real clipboard with nothing in it
// that opens the tunnel or identifies the user: the control secret, the
// match code but its last 4 characters, the device identity and the
// machine's addresses, wherever they stand (status, settings, engine log).
TEST(Page, DiagnosticsReachTheClipboardWithoutWhatMustStayHere) {
  // In a network namespace of the test's own (only loopback in it), give the
  // machine an address to hide; elsewhere the machine's own addresses serve.
  if (platform::LocalAddresses().empty() && Sh("ip -o link | wc -l") == "1") {
    Sh("ip link add kdiag0 type veth peer name kdiag1 2>/dev/null && ip addr add 198.51.100.23/32 dev kdiag0 2>/dev/null");
  }
  const std::vector<std::string> addresses = platform::LocalAddresses();
  const std::string code = "KT-CODE-5521";
  Window w(Json{{code, Code()}});
  Status s = w.Run([&](Page& page, const std::string& window) {
    page.Eval("document.getElementById('code').value = '" + code + "'; document.getElementById('btnConnect').click()");
    ASSERT_TRUE(page.WaitFor("document.getElementById('stateText').textContent === '已连接'"));
    const std::string secret = w.app().controllerSecret();
    const std::string device = w.app().deviceID();
    ASSERT_FALSE(secret.empty());
    // What an engine's log may well say about them.
    std::string log = w.app().dataDir() + "/singbox.log";
    std::string lines = "INFO clash api secret " + secret + "\nINFO device " + device + " code " + code + "\n";
    for (const auto& a : addresses) lines += "INFO inbound/tun: " + a + ":50000 -> 203.0.113.7:443\n";
    FILE* f = std::fopen(log.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs(lines.c_str(), f);
    std::fclose(f);

    page.Click("gear");
    ASSERT_TRUE(page.WaitFor("!document.getElementById('settingsOverlay').classList.contains('hidden')"));
    page.Click("btnDiagnostics");
    ASSERT_TRUE(page.WaitFor("document.getElementById('diagHint').textContent.startsWith('已复制')", 15s))
        << page.Text("diagHint");
    Json copied = page.Eval("return await navigator.clipboard.readText()");
    ASSERT_TRUE(copied.is_string());
    std::string report = copied.get<std::string>();
    for (const std::string& kept : {std::string("Kestrelon 诊断信息"), std::string("sing-box version 0.0.0-stand-in"),
                                    std::string("INFO clash api secret <secret>"), std::string("<device>"),
                                    std::string("\"code\":\"<code>5521\""), std::string("\"exitName\":\"东京 01\"")}) {
      EXPECT_NE(report.find(kept), std::string::npos) << "missing " << kept << " in:\n" << report;
    }
    EXPECT_EQ(report.find(secret), std::string::npos) << "the control secret reached the clipboard";
    EXPECT_EQ(report.find(device), std::string::npos) << "the device identity reached the clipboard";
    EXPECT_EQ(report.find("KT-CODE"), std::string::npos) << "the match code reached the clipboard";
    EXPECT_NE(report.find("code <code>5521\n"), std::string::npos) << "the code in the log keeps its last 4";
    for (const auto& a : addresses) {
      EXPECT_EQ(report.find(a + ":"), std::string::npos) << "the address " << a << " reached the clipboard";
    }
    if (!addresses.empty()) {
      EXPECT_NE(report.find("INFO inbound/tun: <ip>:50000 -> 203.0.113.7:443"), std::string::npos);
    }
    RequestClose(window);
  });
  EXPECT_TRUE(s.ok());
  Sh("ip link del kdiag0 2>/dev/null");
}

// A first-time user types the code straight away: the keys reach the code
// field without a click into the page first.
TEST(Page, TypingAtStartGoesIntoTheCodeField) {
  auto wm = StartWindowManager();
  if (wm == nullptr) GTEST_SKIP() << "openbox did not come up";
  Window w(Json{{"DESK-1", Code()}});
  Status s = w.Run([&](Page& page, const std::string& window) {
    ASSERT_TRUE(page.WaitFor("document.getElementById('stateText').textContent === '未连接'"));
    Sh("xdotool windowactivate --sync " + window + " 2>/dev/null");
    Sh("xdotool type --delay 20 DESK-1");
    EXPECT_TRUE(page.WaitFor("document.getElementById('code').value === 'DESK-1'", 5s))
        << "the field holds " << page.Eval("return document.getElementById('code').value");
    // Once the field has let the focus rest, the next key still lands in it.
    ASSERT_TRUE(page.WaitFor("document.activeElement !== document.getElementById('code')", 15s));
    Sh("xdotool type --delay 20 X");
    EXPECT_TRUE(page.WaitFor("document.getElementById('code').value === 'DESK-1X'", 5s))
        << "the field holds " << page.Eval("return document.getElementById('code').value");
    RequestClose(window);
  });
  EXPECT_TRUE(s.ok());
}

}  // namespace
}  // namespace kestrelon::desktop
