// The start-at-logon switch of App, with the real logon entry in a folder of
// the test's own.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/bridge.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace kestrelon::app {
namespace {

using kestrelon::testing::ReadAll;
using kestrelon::testing::TempDir;

struct AutoStartTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<App> app;

  void SetUp() override {
    // The entry goes where XDG_CONFIG_HOME says: never the real session's.
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    AppOptions o;
    o.exeDir = dir / "bin";
    o.dataDir = dir / "data";
    o.engineFileName = "kestrelon-no-such-engine";
    app = App::NewApp(o);
  }
  std::string entry() const { return dir / "config/autostart/KestrelonClient.desktop"; }
  std::string settingsFile() const { return ReadAll(dir / "data/settings.json"); }
};

TEST_F(AutoStartTest, OnWritesTheEntryAndTheFlagOffRemovesThem) {
  auto on = CallBound(*app, "SetAutoStart", json::Value::array({true}));
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(json::Compact(*on), R"({"autoStart":true,"minimizeOnClose":false,"panelUrl":"","autoRecover":true,"autoConnect":false,"notify":true})");
  EXPECT_EQ(ReadAll(entry()), *platform::AutostartEntryText(platform::ExecutablePath()));
  EXPECT_EQ(settingsFile(), "{\n  \"autoStart\": true,\n  \"minimizeOnClose\": false,\n  \"panelUrl\": \"\",\n  \"autoRecover\": true,\n  \"autoConnect\": false,\n  \"notify\": true\n}");
  EXPECT_TRUE(app->SetAutoStart(true).AutoStart) << "on twice: the entry is written anew";

  EXPECT_FALSE(app->SetAutoStart(false).AutoStart);
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(settingsFile(), "{\n  \"autoStart\": false,\n  \"minimizeOnClose\": false,\n  \"panelUrl\": \"\",\n  \"autoRecover\": true,\n  \"autoConnect\": false,\n  \"notify\": true\n}");
}

TEST_F(AutoStartTest, AFailureLeavesTheFlagAsItWas) {
  // Off cannot remove an entry that is a folder with something in it.
  ASSERT_TRUE(app->SetAutoStart(true).AutoStart);
  std::filesystem::remove(entry());
  std::filesystem::create_directories(entry() + "/inside");
  EXPECT_TRUE(app->SetAutoStart(false).AutoStart);
  EXPECT_TRUE(app->GetSettings().AutoStart);

  // On cannot create the autostart folder under a file.
  TempDir other;
  kestrelon::testing::WriteAll(other / "file", "x");
  ::setenv("XDG_CONFIG_HOME", (other / "file").c_str(), 1);
  AppOptions o;
  o.exeDir = other / "bin";
  o.dataDir = other / "data";
  o.engineFileName = "kestrelon-no-such-engine";
  auto fresh = App::NewApp(o);
  EXPECT_FALSE(fresh->SetAutoStart(true).AutoStart);
  EXPECT_FALSE(std::filesystem::exists(other / "data/settings.json")) << "nothing stored";
}

// A logon task would start whatever lies in the program folder with the
// client's rights; a folder others may write to gets none, and says why.
TEST_F(AutoStartTest, AFolderOthersMayWriteGetsNoEntry) {
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::permissions(dir / "bin", std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  EXPECT_FALSE(app->SetAutoStart(true).AutoStart);
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(app->Status().Message,
            "未开启开机自启：" + dir / "bin" + " 可被所有用户改写，请把程序装到只有管理员能改写的文件夹（见 README）");
}

}  // namespace
}  // namespace kestrelon::app
