#include "app/app.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/bridge.h"
#include "app/test_shell.h"
#include "store/settings.h"
#include "store/state.h"
#include "support/test_support.h"

namespace kestrelon::app {
namespace {

using kestrelon::testing::ReadAll;
using kestrelon::testing::TempDir;
using kestrelon::testing::WriteAll;

struct Fixture {
  TempDir dir;
  std::atomic<int> exits{0};
  std::unique_ptr<App> app;

  explicit Fixture(AppOptions o = {}) { Make(std::move(o)); }
  void Make(AppOptions o = {}) {
    o.exeDir = dir / "bin";
    o.dataDir = dir / "data";
    o.engineFileName = "kestrelon-no-such-engine";
    o.defaultPanelURL = "https://panel.invalid";
    o.exitProcess = [this](int code) {
      EXPECT_EQ(code, 0);
      ++exits;
    };
    app = App::NewApp(std::move(o));
  }
  std::string data(const std::string& name) { return dir / ("data/" + name); }
};

json::Value EmptyStatus() {
  return json::Value{{"connected", false}, {"connecting", false}, {"exitName", ""}, {"exitIP", ""},
                     {"code", ""},         {"version", 0},         {"message", ""},  {"since", 0},
                     {"held", false},      {"messageKind", "plain"}};
}

TEST(AppStartup, FirstStatusEventReflectsSavedState) {
  struct Case {
    const char* name;
    const char* state;  // nullptr: no file
    std::string code, exitName, message;
  } cases[] = {
      {"no state", nullptr, "", "", ""},
      {"valid state", R"({"code":"ABC","exit_name":"东京","version":9})", "ABC", "东京", "已就绪，点击连接"},
      {"empty code", R"({"code":"","exit_name":"东京"})", "", "", ""},
      {"quoted version", R"({"code":"ABC","version":"9"})", "", "", ""},
      {"corrupt", R"({"code":"ABC")", "", "", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.state) {
      std::filesystem::create_directories(f.dir / "data");
      WriteAll(f.data("state.json"), c.state);
    }
    RecordingShell shell;
    EXPECT_EQ(f.app->Status().ToJson(), EmptyStatus()) << c.name;
    f.app->startup(&shell);
    auto events = shell.statuses();
    ASSERT_EQ(events.size(), 1u) << c.name;
    json::Value want = EmptyStatus();
    want["code"] = c.code;
    want["exitName"] = c.exitName;
    want["message"] = c.message;
    EXPECT_EQ(events[0], want) << c.name;
    EXPECT_EQ(f.app->GetSavedCode(), c.code) << c.name;
  }
}

TEST(AppStartup, NothingIsPostedBeforeStartup) {
  Fixture f;
  RecordingShell shell;
  // An empty code only sets a message; with no shell context there is no event.
  EXPECT_EQ(f.app->Redeem("  ").Message, "请输入匹配码");
  f.app->startup(&shell);
  EXPECT_EQ(shell.statuses().size(), 1u);
}

TEST(AppSettings, SettersWriteExactBytes) {
  Fixture f;
  EXPECT_EQ(f.app->GetSettings(), store::Settings{});
  EXPECT_FALSE(std::filesystem::exists(f.data("settings.json")));
  auto s = f.app->SetMinimizeOnClose(true);
  EXPECT_TRUE(s.MinimizeOnClose);
  EXPECT_EQ(ReadAll(f.data("settings.json")),
            "{\n  \"autoStart\": false,\n  \"minimizeOnClose\": true,\n  \"panelUrl\": \"\",\n  \"autoRecover\": true,\n  \"autoConnect\": false,\n  \"notify\": true\n}");
}

TEST(AppSettings, LoadsCapitalisedKeys) {
  TempDir d;
  std::filesystem::create_directories(d / "data");
  WriteAll(d / "data/settings.json", R"({"AUTOSTART": true})");
  AppOptions o;
  o.exeDir = d.str();
  o.dataDir = d / "data";
  o.engineFileName = "kestrelon-no-such-engine";
  auto app = App::NewApp(o);
  EXPECT_TRUE(app->GetSettings().AutoStart);
}

TEST(AppSettings, UnwritableDataFolderKeepsTheChangeInMemory) {
  TempDir d;
  WriteAll(d / "data", "in the way");
  AppOptions o;
  o.exeDir = d.str();
  o.dataDir = d / "data";
  o.engineFileName = "kestrelon-no-such-engine";
  auto app = App::NewApp(o);
  EXPECT_TRUE(app->SetMinimizeOnClose(true).MinimizeOnClose);
  EXPECT_EQ(ReadAll(d / "data"), "in the way");
  // The page takes the empty answer for "saved": an address that could not
  // be stored gets the reason and is not taken.
  std::string reply = app->SetPanelURL("https://p.example");
  EXPECT_EQ(reply.rfind("保存失败：", 0), 0u) << reply;
  EXPECT_EQ(app->GetSettings().PanelURL, "");
  EXPECT_EQ(app->GetPanelURL(), app->GetDefaultPanelURL());
}

TEST(AppSettings, StoredPanelAddressMeetsTheRulesOfSetPanelURL) {
  struct Case {
    std::string stored, want;
  } cases[] = {
      {"https://p.example", "https://p.example"},
      {"  https://p.example/base//  ", "https://p.example/base"},
      {"ftp://p.example", ""},
      {"p.example", ""},
      {R"(https://p.example\u0000@evil.example)", ""},
      {R"(https://p.example\r\nX-Injected: 1)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir d;
    std::filesystem::create_directories(d / "data");
    WriteAll(d / "data/settings.json", R"({"panelUrl": ")" + c.stored + R"("})");
    AppOptions o;
    o.exeDir = d.str();
    o.dataDir = d / "data";
    o.engineFileName = "kestrelon-no-such-engine";
    o.defaultPanelURL = "https://panel.invalid";
    auto app = App::NewApp(o);
    EXPECT_EQ(app->GetSettings().PanelURL, c.want);
    EXPECT_EQ(app->GetPanelURL(), c.want.empty() ? "https://panel.invalid" : c.want);
  }
}

TEST(AppSettings, RacingSettersLeaveTheFileEqualToTheRecord) {
  Fixture f;
  std::thread a([&] {
    for (int i = 0; i < 100; ++i) f.app->SetMinimizeOnClose(i % 2 == 0);
  });
  std::thread b([&] {
    for (int i = 0; i < 100; ++i) f.app->SetPanelURL(i % 2 ? "https://a.example/" : " http://b.example ");
  });
  a.join();
  b.join();
  EXPECT_EQ(ReadAll(f.data("settings.json")), store::encodeSettings(f.app->GetSettings()));
  EXPECT_EQ(f.app->GetSettings(), (store::Settings{false, false, "https://a.example"}));
}

TEST(AppPanelAddress, SetPanelURLRules) {
  struct Case {
    std::string typed, reply, stored;
  } cases[] = {
      {"  https://p.example/base//  ", "", "https://p.example/base"},
      {"  //  ", "", ""},
      {" / / ", "地址需以 http:// 或 https:// 开头", "keep"},
      {"", "", ""},
      {"\u3000https://p.example\u00a0", "", "https://p.example"},
      {"http://", "地址需以 http:// 或 https:// 开头", "keep"},
      {"https://", "地址需以 http:// 或 https:// 开头", "keep"},
      {"HTTPS://p.example", "地址需以 http:// 或 https:// 开头", "keep"},
      {"p.example", "地址需以 http:// 或 https:// 开头", "keep"},
      {std::string("https://p.example\0@evil.example", 31), "地址含有无效字符", "keep"},
      {"https://p.example/\r\nX: 1", "地址含有无效字符", "keep"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.app->SetPanelURL("http://before.example");
    EXPECT_EQ(f.app->SetPanelURL(c.typed), c.reply) << c.typed;
    std::string want = c.stored == "keep" ? "http://before.example" : c.stored;
    EXPECT_EQ(f.app->GetSettings().PanelURL, want) << c.typed;
    EXPECT_EQ(f.app->GetPanelURL(), want.empty() ? "https://panel.invalid" : want) << c.typed;
    EXPECT_EQ(f.app->GetDefaultPanelURL(), "https://panel.invalid");
  }
}

TEST(AppTeardown, DisconnectWhenIdleStillReports) {
  Fixture f;
  RecordingShell shell;
  f.app->startup(&shell);
  StatusInfo s = f.app->Disconnect();
  EXPECT_EQ(s.Message, "已断开");
  EXPECT_FALSE(s.Connected || s.Connecting);
  EXPECT_EQ(shell.statuses().back()["message"], "已断开");
  f.app->shutdown();
  f.app->shutdown();  // twice is harmless
}

// What each text reports travels with it, and a failure's mark goes with
// its text: the page styles by the mark alone.
TEST(AppStatus, TheMarkFollowsTheText) {
  Fixture f;
  RecordingShell shell;
  f.app->startup(&shell);
  auto settled = [&] {
    for (int i = 0; i < 1000 && f.app->Status().Connecting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return f.app->Status();
  };
  EXPECT_EQ(f.app->Disconnect().Kind, MessageKind::kDisconnected);
  EXPECT_EQ(shell.statuses().back()["messageKind"], "disconnected");
  f.app->Redeem("NO-PANEL");  // the built-in panel's address does not resolve
  StatusInfo failed = settled();
  EXPECT_EQ(failed.Message, "无法连接服务器，请检查网络与面板地址");
  EXPECT_EQ(failed.Kind, MessageKind::kFailure);
  EXPECT_EQ(shell.statuses().back()["messageKind"], "failure");
  StatusInfo hint = f.app->Redeem("  ");
  EXPECT_EQ(hint.Message, "请输入匹配码");
  EXPECT_EQ(hint.Kind, MessageKind::kPlain) << "a failure's mark outlived its text";
  f.app->shutdown();
}

TEST(AppTeardown, BeforeCloseRules) {
  Fixture f;
  RecordingShell shell;
  f.app->startup(&shell);
  EXPECT_FALSE(f.app->beforeClose(shell)) << "minimise-on-close off: the close goes ahead";
  f.app->SetMinimizeOnClose(true);
  EXPECT_TRUE(f.app->beforeClose(shell)) << "minimise-on-close on: vetoed";
  EXPECT_EQ(shell.minimises(), 1);
  f.app->QuitApp();
  EXPECT_TRUE(f.app->Quitting());
  EXPECT_FALSE(f.app->beforeClose(shell)) << "after quitting every close goes ahead";
  EXPECT_EQ(shell.quits(), 1);
  f.app->QuitApp();  // a second quit returns at once
  EXPECT_EQ(shell.quits(), 1);
}

TEST(AppTeardown, QuitBeforeStartupEndsTheProcessAtOnce) {
  Fixture f;
  f.app->QuitApp();
  EXPECT_EQ(f.exits.load(), 1);
}

TEST(AppTeardown, QuitFailsafeEndsTheProcessWhenTheShellDoesNot) {
  AppOptions o;
  o.quitFailsafe = std::chrono::milliseconds(50);
  Fixture f(o);
  RecordingShell shell;  // never ends anything
  f.app->startup(&shell);
  f.app->QuitApp();
  for (int i = 0; i < 200 && f.exits.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.exits.load(), 1);
}

TEST(Bridge, TableAndRefusals) {
  Fixture f;
  EXPECT_EQ(BoundOperations(),
            (std::vector<std::string>{"Status", "GetSavedCode", "Redeem", "Disconnect", "QuitApp", "Quitting",
                                      "GetSettings", "SetMinimizeOnClose", "SetAutoStart", "GetPanelURL",
                                      "GetDefaultPanelURL", "SetPanelURL", "Traffic", "SetAutoRecover",
                                      "SetAutoConnect", "SetNotify", "Diagnostics", "ApplyConfigNow"}));
  auto settings = CallBound(*f.app, "SetMinimizeOnClose", json::Value::array({true}));
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(json::Compact(*settings), R"({"autoStart":false,"minimizeOnClose":true,"panelUrl":"","autoRecover":true,"autoConnect":false,"notify":true})");
  auto status = CallBound(*f.app, "Status", json::Value::array());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::Compact(*status),
            R"({"connected":false,"connecting":false,"exitName":"","exitIP":"","code":"","version":0,"message":"","since":0,"held":false,"messageKind":"plain"})");
  EXPECT_EQ(json::Compact(*CallBound(*f.app, "SetPanelURL", json::Value::array({"ftp://x"}))),
            "\"地址需以 http:// 或 https:// 开头\"");
  EXPECT_FALSE(CallBound(*f.app, "startup", json::Value::array()).ok());
  EXPECT_FALSE(CallBound(*f.app, "Nope", json::Value::array()).ok());
  EXPECT_FALSE(CallBound(*f.app, "SetMinimizeOnClose", json::Value::array({"yes"})).ok());
  EXPECT_FALSE(CallBound(*f.app, "Redeem", json::Value::array()).ok());
  EXPECT_FALSE(CallBound(*f.app, "Status", json::Value::object()).ok());
}

}  // namespace
}  // namespace kestrelon::app
