// The tray icon and the desktop notices of the real client, against a real
// StatusNotifierItem host (gtk-sni-tray, with its own watcher) and a real
// notification daemon (dunst) on a private D-Bus session bus, with the
// devpanel and the stand-in engine. The host is driven as a user's clicks
// drive it: through the item's and its menu's D-Bus methods.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>

#include "app/app.h"
#include "desktop/desktop.h"
#include "shell/webkitgtk/webkit_shell.h"

namespace kestrelon::desktop {
namespace {

using e2e::DevPanel;
using kestrelon::testing::Child;
using kestrelon::testing::TempDir;
using kestrelon::testing::WriteAll;

Json Code() {
  return Json{{"version", 1},
              {"exit_name", "东京 01"},
              {"exit_ip", "203.0.113.7"},
              {"poll_interval", 600},
              {"config",
               {{"inbounds", Json::array({{{"type", "tun"}, {"tag", "tun-in"}}})},
                {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})}}}};
}

std::string Gdbus(const std::string& dest, const std::string& path, const std::string& method,
                  const std::string& args = "") {
  return Sh("gdbus call --session --timeout 5 --dest " + Quote(dest) + " --object-path " + Quote(path) +
            " --method " + method + " -- " + args + " 2>&1");
}

bool HasOwner(const std::string& name) {
  return Gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", Quote(name))
             .find("true") != std::string::npos;
}

// A private session bus with a tray host and a notification daemon on it,
// all ended with the test.
class Desktop {
 public:
  // `host`: false for a bus without the tray host (and its watcher).
  explicit Desktop(bool host = true) {
    // A bus that starts no services of its own, which would outlive it.
    WriteAll(dir_ / "bus.conf",
             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    bus_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir_ / "bus.conf",
                                                            "--nofork", "--print-address=1"});
    auto address = bus_->ReadLine(10s);
    if (!address || address->empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    // No accessibility bus: it would outlive the test.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    WriteAll(dir_ / "dunstrc", "[global]\n  timeout = 0\n  history_length = 50\n");
    wm_ = StartWindowManager();
    if (host) {
      host_ = std::make_unique<Child>(std::vector<std::string>{
          "/bin/sh", "-c",
          "exec gtk-sni-tray-standalone --watcher --top --end --size 40 2>" + Quote(dir_ / "host.log")});
    }
    dunst_ = std::make_unique<Child>(std::vector<std::string>{
        "/bin/sh", "-c", "exec dunst -conf " + Quote(dir_ / "dunstrc") + " >/dev/null 2>&1"});
    ready_ = wm_ != nullptr &&
             (!host || WaitUntil([] { return HasOwner("org.kde.StatusNotifierWatcher"); }, 20s)) &&
             WaitUntil([] { return HasOwner("org.freedesktop.Notifications"); }, 20s);
  }
  ~Desktop() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  bool ready() const { return ready_; }

  // The client's item as the watcher lists it: bus name and object path.
  std::optional<std::pair<std::string, std::string>> Item() {
    std::string out = Gdbus("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                            "org.freedesktop.DBus.Properties.Get",
                            "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
    // The watcher lists bus names; it knows each one's object path.
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("'(:[0-9.]+)'"))) return std::nullopt;
    std::string name = m[1].str();
    std::string path = Gdbus("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                             "org.kde.StatusNotifierWatcher.GetObjectPathForItemName", Quote(name));
    if (!std::regex_search(path, m, std::regex("'(/[^']*)'"))) return std::nullopt;
    return std::make_pair(name, m[1].str());
  }
  std::string Raw() {
    return Gdbus("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                 "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems") +
           Gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames") +
           "\nthe host's errors: " + Sh("tail -c 2000 " + Quote(dir_ / "host.log") + " 2>&1");
  }
  std::string Property(const std::string& name) {
    auto item = Item();
    if (!item) return "";
    std::string out = Gdbus(item->first, item->second, "org.freedesktop.DBus.Properties.Get",
                            "org.kde.StatusNotifierItem " + name);
    std::smatch m;
    return std::regex_search(out, m, std::regex("<'(.*)'>")) ? m[1].str() : out;
  }
  // The menu's entries as the host reads them: label -> (id, visible).
  std::map<std::string, std::pair<int, bool>> Menu() {
    std::map<std::string, std::pair<int, bool>> entries;
    auto item = Item();
    if (!item) return entries;
    std::string path = Property("Menu");
    std::smatch m;
    if (std::regex_search(path, m, std::regex("objectpath '([^']*)'"))) path = m[1].str();
    std::string out = Gdbus(item->first, path, "com.canonical.dbusmenu.GetLayout", "0 -1 []");
    std::regex entry("<\\((\\d+), \\{([^}]*)\\}");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), entry); it != std::sregex_iterator(); ++it) {
      std::string props = (*it)[2].str();
      std::smatch label;
      if (!std::regex_search(props, label, std::regex("'label': <'([^']*)'>"))) continue;
      bool hidden = props.find("'visible': <false>") != std::string::npos;
      entries[label[1].str()] = {std::stoi((*it)[1].str()), !hidden};
    }
    return entries;
  }
  std::string RawMenu() {
    auto item = Item();
    if (!item) return "no item";
    std::string path = Property("Menu");
    std::smatch m;
    if (std::regex_search(path, m, std::regex("objectpath '([^']*)'"))) path = m[1].str();
    return path + " " + Gdbus(item->first, path, "com.canonical.dbusmenu.GetLayout", "0 -1 []");
  }
  // A click on the menu entry `label`, as the host sends it.
  bool Click(const std::string& label) {
    auto item = Item();
    auto menu = Menu();
    if (!item || !menu.count(label) || !menu[label].second) return false;
    std::string path = Property("Menu");
    std::smatch m;
    if (std::regex_search(path, m, std::regex("objectpath '([^']*)'"))) path = m[1].str();
    Gdbus(item->first, path, "com.canonical.dbusmenu.Event",
          std::to_string(menu[label].first) + " clicked '<\"\">' 0");
    return true;
  }
  // What the daemon has received: each notice's summary and body.
  std::vector<std::string> Notices() {
    Sh("dunstctl close-all");
    std::string out = Sh("dunstctl history");
    std::vector<std::string> got;
    Json h = Json::parse(out, nullptr, false);
    if (!h.is_object()) return got;
    for (const auto& group : h["data"]) {
      for (const auto& n : group) got.push_back(n["summary"]["data"].get<std::string>() + " | " +
                                                n["body"]["data"].get<std::string>());
    }
    return got;
  }
  std::string Shot(const std::string& name) {
    std::string dir = BuildDir() + "/tests/desktop/screenshots";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + name + ".png";
    // The host's bar along the top right of the screen.
    Sh("import -window root -crop 240x48+1040+0 " + Quote(path) + " 2>/dev/null");
    return path;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Child> bus_, wm_, host_, dunst_;
  bool ready_ = false;
};

class Client {
 public:
  Client() {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    WriteAll(dir_ / "codes.json", Json{{"codes", {{"DESK-1", Code()}}}}.dump());
    panel_ = std::make_unique<DevPanel>(dir_ / "codes.json");
    e2e::InstallEngine(dir_ / "bin");
    std::filesystem::copy(KESTRELON_TRAY_ICONS, dir_ / "bin/icons",
                          std::filesystem::copy_options::recursive);
    app::AppOptions o;
    o.exeDir = dir_ / "bin";
    o.defaultPanelURL = panel_->url();
    o.echoURL = panel_->url() + "/ip";
    o.probePause = 100ms;
    o.exitProcess = [](int) {};
    app_ = app::App::NewApp(std::move(o));
  }

  Status Run(const std::function<void(const std::string& window)>& steps) {
    std::atomic<bool> ended{false};
    std::thread driver([&] {
      auto window = WaitForWindow(kTitle);
      if (!window || !WaitUntil([&] { return Eval("return !!window.kestrelon") == "true"; }, 30s)) {
        ADD_FAILURE() << "the window never came up";
      } else {
        steps(*window);
      }
      if (!WaitUntil([&] { return ended.load(); }, 5s)) (void)Eval("window.kestrelon.App.QuitApp()");
    });
    Status s = shell_.Run(shell::DefaultWindowOptions(*app_));
    ended = true;
    driver.join();
    return s;
  }
  std::string Eval(const std::string& body) {
    auto r = shell_.EvaluateForTest(body, 10s);
    return r.ok() ? *r : "error: " + r.status().message();
  }
  void Post(const Json& status) { shell_.PostEventForTest("status", status); }
  app::App& app() { return *app_; }
  std::vector<pid_t> engines() { return e2e::ChildrenNamed(::getpid(), "sing-box"); }

 private:
  TempDir dir_;
  std::unique_ptr<DevPanel> panel_;
  shell::WebKitShell shell_;
  std::unique_ptr<app::App> app_;
};

// A StatusNotifierWatcher (the freedesktop.org StatusNotifierItem
// interface: RegisterStatusNotifierItem, RegisteredStatusNotifierItems,
// StatusNotifierItemRegistered; and gtk-sni-tray's GetObjectPathForItemName,
// which Desktop reads) that turns the first registration away with an error,
// as a watcher that is busy or being restarted does. The real one cannot be
// made to fail on cue. Runs on a connection and a thread of its own.
class WatcherThatTurnsAwayTheFirstItem {
 public:
  WatcherThatTurnsAwayTheFirstItem() {
    std::promise<bool> up;
    auto started = up.get_future();
    thread_ = std::thread([this, &up] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      GError* error = nullptr;
      bus_ = g_dbus_connection_new_for_address_sync(
          g_getenv("DBUS_SESSION_BUS_ADDRESS"),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      guint object = 0, name = 0;
      if (bus_ != nullptr && node != nullptr) {
        static const GDBusInterfaceVTable vtable = {&Call, &Get, nullptr, {}};
        object = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                   this, nullptr, nullptr);
        name = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                            nullptr, nullptr, nullptr, nullptr);
      }
      if (error != nullptr) g_error_free(error);
      loop_ = g_main_loop_new(context, FALSE);
      up.set_value(object != 0);
      g_main_loop_run(loop_);
      if (name != 0) g_bus_unown_name(name);
      if (object != 0) g_dbus_connection_unregister_object(bus_, object);
      if (bus_ != nullptr) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
      if (node != nullptr) g_dbus_node_info_unref(node);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    ok_ = started.get();
    ok_ = ok_ && WaitUntil([] { return HasOwner("org.kde.StatusNotifierWatcher"); }, 20s);
  }
  ~WatcherThatTurnsAwayTheFirstItem() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  int attempts() {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_;
  }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
      "<method name='GetObjectPathForItemName'><arg name='name' type='s' direction='in'/>"
      "<arg name='path' type='o' direction='out'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  static void Call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto& w = *static_cast<WatcherThatTurnsAwayTheFirstItem*>(data);
    std::string m = method;
    if (m == "RegisterStatusNotifierItem") {
      const gchar* path = nullptr;
      g_variant_get(params, "(&s)", &path);
      {
        std::lock_guard<std::mutex> lock(w.mu_);
        if (w.attempts_++ == 0) {
          g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "not now");
          return;
        }
        w.items_[sender] = path;
      }
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", sender), nullptr);
      g_dbus_method_invocation_return_value(call, nullptr);
    } else if (m == "GetObjectPathForItemName") {
      const gchar* name = nullptr;
      g_variant_get(params, "(&s)", &name);
      std::lock_guard<std::mutex> lock(w.mu_);
      auto it = w.items_.find(name);
      if (it == w.items_.end() || !g_variant_is_object_path(it->second.c_str())) {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "no such item");
        return;
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(o)", it->second.c_str()));
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }
  static GVariant* Get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                       gpointer data) {
    auto& w = *static_cast<WatcherThatTurnsAwayTheFirstItem*>(data);
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    std::lock_guard<std::mutex> lock(w.mu_);
    for (const auto& [name, path] : w.items_) g_variant_builder_add(&names, "s", name.c_str());
    return g_variant_builder_end(&names);
  }

  std::thread thread_;
  GDBusConnection* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  int attempts_ = 0;
  std::map<std::string, std::string> items_;
};

bool Iconified(const std::string& window) {
  return Sh("xprop -id " + window + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos;
}

TEST(Tray, IconAndTooltipFollowEachState) {
  Desktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no tray host, notification daemon or window manager";
  Client c;
  Status s = c.Run([&](const std::string&) {
    ASSERT_TRUE(WaitUntil([&] { return desktop.Item().has_value(); }, 20s))
        << "the host never saw the icon: " << desktop.Raw();
    struct Case {
      const char* name;
      Json status;
      const char* icon;
      const char* title;
    } cases[] = {
        {"disconnected", Json::object(), "kestrelon-tray-disconnected", "Kestrelon 直播端 · 未连接"},
        {"connecting", {{"connecting", true}, {"message", "正在连接…"}}, "kestrelon-tray-connecting",
         "Kestrelon 直播端 · 连接中"},
        {"connected", {{"connected", true}, {"since", 100}, {"exitName", "东京 01"}}, "kestrelon-tray-connected",
         "Kestrelon 直播端 · 已连接 · 东京 01"},
        {"recovering", {{"connecting", true}, {"since", 100}, {"message", "隧道中断，正在自动恢复…"}},
         "kestrelon-tray-recovering", "Kestrelon 直播端 · 正在恢复"},
        {"failed", {{"message", "连接已中断（隧道进程退出）"}, {"messageKind", "failure"}}, "kestrelon-tray-failed",
         "Kestrelon 直播端 · 连接失败"},
    };
    for (const auto& k : cases) {
      c.Post(k.status);
      EXPECT_TRUE(WaitUntil([&] { return desktop.Property("IconName") == k.icon; }, 10s))
          << k.name << ": " << desktop.Property("IconName");
      EXPECT_EQ(desktop.Property("Title"), k.title) << k.name;
      std::this_thread::sleep_for(700ms);  // the host redraws
      std::cout << "tray " << k.name << ": " << desktop.Shot(std::string("tray-") + k.name) << "\n";
    }
    // The icon's folder is the one beside the client.
    EXPECT_NE(desktop.Property("IconThemePath").find("icons"), std::string::npos);
    (void)c.Eval("window.kestrelon.App.QuitApp()");
  });
  EXPECT_TRUE(s.ok());
}

// A login's watcher is often slow or restarted while the programs of the
// session start: an icon whose one registration was lost must still get on
// the host, with its menu.
TEST(Tray, IconTurnedAwayByTheWatcherRegistersAgain) {
  Desktop desktop(/*host=*/false);
  if (!desktop.ready()) GTEST_SKIP() << "no notification daemon or window manager";
  WatcherThatTurnsAwayTheFirstItem watcher;
  ASSERT_TRUE(watcher.ok()) << "the watcher did not come up";
  Client c;
  Status s = c.Run([&](const std::string&) {
    EXPECT_TRUE(WaitUntil([&] { return desktop.Item().has_value(); }, 20s))
        << "the icon gave up after the watcher turned it away once; attempts: " << watcher.attempts();
    EXPECT_GE(watcher.attempts(), 2);
    EXPECT_EQ(desktop.Property("IconName"), "kestrelon-tray-disconnected");
    EXPECT_TRUE(WaitUntil([&] { return desktop.Menu()["退出程序"].second; }, 5s)) << desktop.RawMenu();
    (void)c.Eval("window.kestrelon.App.QuitApp()");
  });
  EXPECT_TRUE(s.ok());
}

TEST(Tray, MenuConnectsDisconnectsShowsAndQuits) {
  Desktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no tray host, notification daemon or window manager";
  Client c;
  bool quitClicked = false;
  Status s = c.Run([&](const std::string& window) {
    ASSERT_TRUE(WaitUntil([&] { return desktop.Item().has_value(); }, 20s))
        << "the host never saw the icon: " << desktop.Raw();
    auto visible = [&](const std::string& label) { return desktop.Menu()[label].second; };
    // No saved code yet: nothing to connect with from the menu.
    EXPECT_TRUE(WaitUntil([&] { return visible("显示窗口") && visible("退出程序"); }, 5s)) << desktop.RawMenu();
    EXPECT_FALSE(visible("连接"));
    EXPECT_FALSE(visible("断开连接"));

    (void)c.Eval("document.getElementById('code').value = 'DESK-1'; document.getElementById('btnConnect').click()");
    ASSERT_TRUE(WaitUntil([&] { return desktop.Property("IconName") == "kestrelon-tray-connected"; }, 30s));
    EXPECT_TRUE(WaitUntil([&] { return visible("断开连接") && !visible("连接"); }, 5s));

    ASSERT_TRUE(desktop.Click("断开连接"));
    EXPECT_TRUE(WaitUntil([&] { return desktop.Property("IconName") == "kestrelon-tray-disconnected"; }, 15s));
    EXPECT_TRUE(WaitUntil([&] { return c.engines().empty(); }, 5s)) << "the engine outlived the disconnect";
    EXPECT_EQ(c.Eval("return document.getElementById('stateSub').textContent"), "\"已断开\"");

    // The saved code connects from the menu.
    ASSERT_TRUE(WaitUntil([&] { return visible("连接"); }, 5s));
    ASSERT_TRUE(desktop.Click("连接"));
    EXPECT_TRUE(WaitUntil([&] { return desktop.Property("IconName") == "kestrelon-tray-connected"; }, 30s));
    EXPECT_EQ(c.engines().size(), 1u);

    Sh("xdotool windowminimize " + window);
    ASSERT_TRUE(WaitUntil([&] { return Iconified(window); }, 5s));
    ASSERT_TRUE(desktop.Click("显示窗口"));
    EXPECT_TRUE(WaitUntil([&] { return !Iconified(window); }, 5s)) << "the window stayed minimised";
    // The middle click on the icon itself shows it too.
    Sh("xdotool windowminimize " + window);
    ASSERT_TRUE(WaitUntil([&] { return Iconified(window); }, 5s));
    auto item = desktop.Item();
    ASSERT_TRUE(item);
    Gdbus(item->first, item->second, "org.kde.StatusNotifierItem.SecondaryActivate", "0 0");
    EXPECT_TRUE(WaitUntil([&] { return !Iconified(window); }, 5s)) << "the middle click left the window minimised";

    // Quitting while connected asks first, as the page's button does.
    (void)c.Eval("window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return false; }");
    ASSERT_TRUE(desktop.Click("退出程序"));
    EXPECT_TRUE(WaitUntil([&] { return c.Eval("return window.__asked.length") == "1"; }, 5s));
    EXPECT_EQ(c.Eval("return await window.kestrelon.App.Quitting()"), "false") << "a cancelled quit went ahead";
    (void)c.Eval("window.confirm = () => true");
    ASSERT_TRUE(desktop.Click("退出程序"));
    quitClicked = true;
  });
  EXPECT_TRUE(quitClicked);
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(c.engines().empty()) << "the engine outlived the quit";
  // The host drops the item once it finds the item's object gone, which a
  // host starved of CPU does late; a bound, not a wait.
  EXPECT_TRUE(WaitUntil([&] { return !desktop.Item().has_value(); }, 20s)) << "the icon outlived the window";
}

TEST(Tray, ConnectionEndedByItselfIsNoticedOnceAMinute) {
  Desktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no tray host, notification daemon or window manager";
  Client c;
  Status s = c.Run([&](const std::string& window) {
    ASSERT_EQ(c.Eval("return (await window.kestrelon.App.SetAutoRecover(false)).autoRecover"), "false");
    for (int round = 0; round < 2; ++round) {
      (void)c.Eval("window.kestrelon.App.Redeem('DESK-1')");
      ASSERT_TRUE(WaitUntil([&] { return desktop.Property("IconName") == "kestrelon-tray-connected"; }, 30s));
      // Behind other windows: nothing on screen tells the user.
      Sh("xdotool windowminimize " + window);
      ASSERT_TRUE(WaitUntil([&] { return Iconified(window); }, 5s));
      for (pid_t pid : c.engines()) ::kill(pid, SIGKILL);
      ASSERT_TRUE(WaitUntil([&] { return desktop.Property("IconName") == "kestrelon-tray-failed"; }, 15s));
      std::this_thread::sleep_for(500ms);
      std::vector<std::string> want = {"连接已断开 | 连接已中断（隧道进程退出）"};
      EXPECT_EQ(desktop.Notices(), want) << "round " << round;
      Sh("xdotool windowactivate " + window);
    }
    (void)c.Eval("window.kestrelon.App.QuitApp()");
  });
  EXPECT_TRUE(s.ok());
}

}  // namespace
}  // namespace kestrelon::desktop
