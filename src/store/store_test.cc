#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/identity.h"
#include "store/directories.h"
#include "store/settings.h"
#include "store/state.h"
#include "support/test_support.h"

namespace kestrelon::store {
namespace {

using kestrelon::testing::ReadAll;
using kestrelon::testing::TempDir;
using kestrelon::testing::WriteAll;

TEST(SettingsFile, BytesAreFixedAndStable) {
  struct Case {
    Settings settings;
    std::string bytes;
  } cases[] = {
      {{}, "{\n  \"autoStart\": false,\n  \"minimizeOnClose\": false,\n  \"panelUrl\": \"\",\n  \"autoRecover\": true,\n  \"autoConnect\": false,\n  \"notify\": true\n}"},
      {{false, true, ""}, "{\n  \"autoStart\": false,\n  \"minimizeOnClose\": true,\n  \"panelUrl\": \"\",\n  \"autoRecover\": true,\n  \"autoConnect\": false,\n  \"notify\": true\n}"},
      {{true, false, "https://p.example/a?b=1&c=<2>\u2028\"\\"},
       "{\n  \"autoStart\": true,\n  \"minimizeOnClose\": false,\n  \"panelUrl\": "
       "\"https://p.example/a?b=1\\u0026c=\\u003c2\\u003e\\u2028\\\"\\\\\",\n  \"autoRecover\": true,\n  \"autoConnect\": false,\n  \"notify\": true\n}"},
      {{false, false, "", false, true},
       "{\n  \"autoStart\": false,\n  \"minimizeOnClose\": false,\n  \"panelUrl\": \"\",\n  \"autoRecover\": false,\n  "
       "\"autoConnect\": true,\n  \"notify\": true\n}"},
      // The stream's bound is written only once someone has set it.
      {{false, false, "", true, false, true, 600},
       "{\n  \"autoStart\": false,\n  \"minimizeOnClose\": false,\n  \"panelUrl\": \"\",\n  \"autoRecover\": true,\n  "
       "\"autoConnect\": false,\n  \"notify\": true,\n  \"streamHoldSeconds\": 600\n}"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(saveSettings(dir.str(), c.settings).ok());
    std::string first = ReadAll(settingsPath(dir.str()));
    EXPECT_EQ(first, c.bytes);
    ASSERT_TRUE(saveSettings(dir.str(), c.settings).ok());
    EXPECT_EQ(ReadAll(settingsPath(dir.str())), first) << "equal records must give identical bytes";
    EXPECT_EQ(loadSettings(dir.str()), c.settings) << "round trip";
    struct stat st;
    ASSERT_EQ(::stat(settingsPath(dir.str()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(SettingsFile, LenientDecoding) {
  struct Case {
    const char* name;
    std::string text;
    Settings want;
  } cases[] = {
      {"only minimise", R"({"minimizeOnClose": true})", {false, true, ""}},
      {"all three", R"({"autoStart":true,"minimizeOnClose":true,"panelUrl":"http://x"})", {true, true, "http://x"}},
      {"key in capitals", R"({"AUTOSTART": true})", {true, false, ""}},
      {"key in other case", R"({"PanelURL": "https://a"})", {false, false, "https://a"}},
      {"wrong type leaves field, others taken", R"({"autoStart":"yes","minimizeOnClose":true,"panelUrl":"u"})",
       {false, true, "u"}},
      {"null leaves field", R"({"autoStart":null,"minimizeOnClose":true})", {false, true, ""}},
      {"number is not a flag", R"({"autoStart":1})", {}},
      {"later duplicate wins", R"({"autoStart":true,"AUTOSTART":false})", {false, false, ""}},
      {"unknown keys ignored", R"({"x":1,"minimizeOnClose":true})", {false, true, ""}},
      // Files written before the two recovery switches existed keep recovery on.
      {"recovery switches absent", R"({"autoStart":true})", {true, false, "", true, false}},
      {"recovery switches set", R"({"autoRecover":false,"autoConnect":true})", {false, false, "", false, true}},
      {"recovery switch of wrong type", R"({"autoRecover":0,"autoConnect":"yes"})", {}},
      {"notifications off", R"({"notify":false})", {false, false, "", true, false, false}},
      {"notifications of wrong type", R"({"notify":0})", {}},
      {"stream bound", R"({"streamHoldSeconds":600})", {false, false, "", true, false, true, 600}},
      {"stream bound off", R"({"streamHoldSeconds":0})", {false, false, "", true, false, true, 0}},
      {"stream bound below zero means off", R"({"streamHoldSeconds":-5})", {false, false, "", true, false, true, 0}},
      {"stream bound not a whole number", R"({"streamHoldSeconds":"600"})", {}},
      {"cut off", R"({"autoStart": true, "minimizeOn)", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"autoStart\": true}", {}},
      {"trailing characters", R"({"autoStart": true} x)", {}},
      {"second value", R"({"autoStart": true} {})", {}},
      {"valid non-object", R"([{"autoStart": true}])", {}},
      {"string root", R"("autoStart")", {}},
      {"null root", "null", {}},
      {"empty", "", {}},
      {"invalid UTF-8 inside a string", "{\"panelUrl\": \"a\xff\", \"autoStart\": true}", {true, false, "a\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    Settings s;
    decodeSettings(c.text, s);
    EXPECT_EQ(s, c.want) << c.name;
  }
}

TEST(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  std::string data = dir / "KestrelonClient";
  EXPECT_EQ(loadSettings(data), Settings{});
  EXPECT_FALSE(platform::CanStat(data));
}

TEST(SettingsFile, OnlyASmallRegularFileIsRead) {
  // Each of these once hung the start for good, took seconds, or was
  // taken for the file's end (the NUL).
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"FIFO without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"larger than the cap",
       [](const std::string& p) {
         WriteAll(p, R"({"minimizeOnClose": true, "panelUrl": ")" + std::string(platform::kStoredFileLimit, 'a') +
                         R"("})");
       }},
      {"NUL then junk", [](const std::string& p) { WriteAll(p, std::string("{\"minimizeOnClose\": true}\0junk", 30)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(settingsPath(dir.str()));
    c.make(statePath(dir.str()));
    EXPECT_EQ(loadSettings(dir.str()), Settings{});
    EXPECT_FALSE(loadState(dir.str()).ok());
  }
  // At the cap it is still read.
  TempDir dir;
  std::string url = "https://" + std::string(platform::kStoredFileLimit - 100, 'a');
  WriteAll(settingsPath(dir.str()), R"({"minimizeOnClose": true, "panelUrl": ")" + url + R"("})");
  EXPECT_EQ(loadSettings(dir.str()), (Settings{false, true, url}));
}

TEST(SettingsFile, NewDataFolderIsPrivate) {
  TempDir dir;
  std::string data = dir / "cfg/KestrelonClient";
  ASSERT_TRUE(saveSettings(data, Settings{}).ok());
  for (const std::string& d : {dir / "cfg", data}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  struct stat st;
  ASSERT_EQ(::stat(settingsPath(data).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsFile, UnwritableFolderReportsErrorAndChangesNothing) {
  TempDir dir;
  std::string blocker = dir / "KestrelonClient";
  WriteAll(blocker, "a plain file in the way");
  Status s = saveSettings(blocker, Settings{false, true, ""});
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(ReadAll(blocker), "a plain file in the way");
}

TEST(SettingsFile, ConcurrentWritersNeverTearTheFile) {
  TempDir dir;
  Settings a{true, false, std::string(5000, 'a')};
  Settings b{false, true, std::string(7000, 'b')};
  std::thread t1([&] {
    for (int i = 0; i < 200; ++i) (void)saveSettings(dir.str(), a);
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) (void)saveSettings(dir.str(), b);
  });
  for (int i = 0; i < 200; ++i) {
    Settings got = loadSettings(dir.str());
    if (got != Settings{}) {
      EXPECT_TRUE(got == a || got == b);
    }
  }
  t1.join();
  t2.join();
  Settings last = loadSettings(dir.str());
  EXPECT_TRUE(last == a || last == b);
}

TEST(StateFile, DecodingIsStrictAboutTypes) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    State want;
  } cases[] = {
      {"full", R"({"code":"ABC","exit_name":"东京","version":7})", true, {"ABC", "东京", 7}},
      {"absent keys", R"({"code":"ABC"})", true, {"ABC", "", 0}},
      {"case-insensitive", R"({"CODE":"X","Exit_Name":"Y"})", true, {"X", "Y", 0}},
      {"quoted version", R"({"code":"ABC","version":"7"})", false, {}},
      {"fractional version", R"({"code":"ABC","version":1.5})", false, {}},
      {"version 1.0", R"({"code":"ABC","version":1.0})", false, {}},
      {"version beyond 64 bits", R"({"code":"ABC","version":9223372036854775808})", false, {}},
      {"largest version", R"({"code":"ABC","version":9223372036854775807})", true, {"ABC", "", INT64_MAX}},
      {"negative version", R"({"code":"ABC","version":-3})", true, {"ABC", "", -3}},
      {"code of wrong type", R"({"code":5})", false, {}},
      {"not JSON", "{", false, {}},
      {"array", "[]", false, {}},
  };
  for (const auto& c : cases) {
    auto got = decodeState(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(StateFile, WrittenBytesAndRoundTrip) {
  TempDir dir;
  State s{"A&B", "东京 01", 12};
  ASSERT_TRUE(saveState(dir.str(), s).ok());
  EXPECT_EQ(ReadAll(statePath(dir.str())),
            "{\n  \"code\": \"A\\u0026B\",\n  \"exit_name\": \"东京 01\",\n  \"version\": 12\n}");
  auto back = loadState(dir.str());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(loadState(dir / "missing").ok());
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Directories, DataFolderFallbacks) {
  EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
  ::setenv("XDG_CONFIG_HOME", "/tmp/x//cfg/", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(dataDir(), "/tmp/x/cfg/KestrelonClient");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(dataDir(), "/home/u/.config/KestrelonClient");
  // Relative values are ignored, as the XDG rules say.
  for (const char* relative : {"cfg", "./cfg", "../cfg"}) {
    ::setenv("XDG_CONFIG_HOME", relative, 1);
    EXPECT_EQ(dataDir(), "/home/u/.config/KestrelonClient") << relative;
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(dataDir(), exeDir() + "/KestrelonClient");
  EXPECT_NE(exeDir(), ".");
}

TEST(Directories, DeviceIdentity) {
  struct Case {
    std::string guid, host, want;
  } cases[] = {
      {"abc", "host", "d7ed6f6a12bde064db064a592c054e3d"},
      {"", "host", "013d95b3ac96b1ec10caf432c3917e78"},
      {"abc", "", "6ec189f1114706a2e1272166f4c64228"},
      {"", "", "c9d7b1655ed52c5f5744f43616d789c5"},
      {"0123456789abcdef0123456789abcdef", "播放机", "7e346cdbd98c15a5a15cf8d4d612ef49"},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceIDFrom(c.guid, c.host), c.want) << c.guid << "|" << c.host;

  // This machine's identity against sha256sum of the same text.
  std::string text = "kestrelon|" + platform::MachineGuid() + "|" + platform::HostName();
  kestrelon::testing::TempDir dir;
  WriteAll(dir / "in", text);
  std::string cmd = "sha256sum " + (dir / "in");
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(deviceID(), std::string(buf, 32));
  EXPECT_FALSE(deviceName().empty());
}

}  // namespace
}  // namespace kestrelon::store
