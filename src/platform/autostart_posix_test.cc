#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "support/test_env.h"
#include "support/test_support.h"

namespace kestrelon::platform {
namespace {

using kestrelon::testing::ReadAll;
using kestrelon::testing::ScopedEnv;
using kestrelon::testing::TempDir;
using kestrelon::testing::WriteAll;

TEST(AutostartEntryPath, FollowsTheXdgRules) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg, home;
    std::string want;  // empty: an error
  } cases[] = {
      {"XDG_CONFIG_HOME", "/x/config", "/h", "/x/config/autostart/KestrelonClient.desktop"},
      {"XDG_CONFIG_HOME with a trailing slash", "/x/config/", "/h", "/x/config/autostart/KestrelonClient.desktop"},
      {"empty XDG_CONFIG_HOME", "", "/h", "/h/.config/autostart/KestrelonClient.desktop"},
      {"relative XDG_CONFIG_HOME is ignored", "config", "/h", "/h/.config/autostart/KestrelonClient.desktop"},
      {"no XDG_CONFIG_HOME", std::nullopt, "/h", "/h/.config/autostart/KestrelonClient.desktop"},
      {"neither", std::nullopt, std::nullopt, ""},
      {"empty HOME", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto path = AutostartEntryPath();
    if (c.want.empty()) {
      EXPECT_FALSE(path.ok());
    } else {
      ASSERT_TRUE(path.ok()) << path.status().message();
      EXPECT_EQ(*path, c.want);
    }
  }
}

// Reads an Exec value back as a desktop launcher does: first the escapes of
// a string value, then the quoting of arguments and the field-code escape.
// Returns the arguments, or nullopt for text a launcher would refuse.
std::optional<std::vector<std::string>> ParseExec(const std::string& value) {
  std::string s;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      s += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': s += ' '; break;
      case 'n': s += '\n'; break;
      case 't': s += '\t'; break;
      case 'r': s += '\r'; break;
      case '\\': s += '\\'; break;
      default: return std::nullopt;
    }
  }
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (s[i] == '"') {
      for (++i;; ++i) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') break;
        if (s[i] == '\\') {
          if (++i >= s.size() || std::string("\"`$\\").find(s[i]) == std::string::npos) return std::nullopt;
        } else if (s[i] == '%') {
          if (++i >= s.size() || s[i] != '%') return std::nullopt;  // a field code
        }
        arg += s[i];
      }
      ++i;
    } else {
      for (; i < s.size() && s[i] != ' '; ++i) {
        if (std::string("\"'\\><~|&;$*?#()`\t\n%").find(s[i]) != std::string::npos) return std::nullopt;
        arg += s[i];
      }
    }
    args.push_back(arg);
  }
  return args;
}

std::string ExecLine(const std::string& entry) {
  auto at = entry.find("\nExec=");
  if (at == std::string::npos) return "";
  at += 6;
  return entry.substr(at, entry.find('\n', at) - at);
}

TEST(AutostartEntryText, ExecNamesThePathAsOneArgument) {
  struct Case {
    std::string path;
    std::string exec;  // the Exec value as written; empty: only the round trip is checked
  } cases[] = {
      {"/opt/kestrelon/kestrelon", R"("/opt/kestrelon/kestrelon")"},
      {"/home/li/Kestrelon Client/kestrelon", R"("/home/li/Kestrelon Client/kestrelon")"},
      {"/opt/a\\b", R"("/opt/a\\\\b")"},
      {"/opt/$HOME/k", R"("/opt/\\$HOME/k")"},
      {"/opt/50%/k%f", R"("/opt/50%%/k%%f")"},
      {"/opt/say \"hi\"/k", R"("/opt/say \\"hi\\"/k")"},
      {"/opt/`id`/k", R"("/opt/\\`id\\`/k")"},
      {"/opt/tab\there/new\nline\r", R"("/opt/tab\there/new\nline\r")"},
      {"/opt/直播端/k;rm -rf ~ &|<>*?#()'", ""},
      {"/opt/ leading and trailing ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto entry = AutostartEntryText(c.path);
    ASSERT_TRUE(entry.ok()) << entry.status().message();
    const std::string exec = ExecLine(*entry);
    if (!c.exec.empty()) {
      EXPECT_EQ(exec, c.exec);
    }
    auto args = ParseExec(exec);
    ASSERT_TRUE(args.has_value()) << exec;
    EXPECT_EQ(*args, std::vector<std::string>{c.path});
  }
  EXPECT_EQ(*AutostartEntryText("/opt/Kestrelon Client/kestrelon"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kestrelon 直播端\n"
            "Exec=\"/opt/Kestrelon Client/kestrelon\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartEntryText, RefusesPathsTheFormatCannotCarry) {
  const std::vector<std::string> paths = {"", "kestrelon", "./kestrelon", "/opt/k\x01", "/opt/\x7f",
                                         "/opt/\xff\xfe", "/opt/\xc0\xaf"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(AutostartEntryText(path).ok());
  }
}

TEST(ApplyAutoStart, WritesReplacesAndRemovesTheEntry) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir / "config");
  const std::string entry = dir / "config/autostart/KestrelonClient.desktop";

  ASSERT_TRUE(applyAutoStart(true, "/opt/old place/kestrelon").ok());
  EXPECT_EQ(ExecLine(ReadAll(entry)), R"("/opt/old place/kestrelon")");
  // On again: the entry is written anew with the current path.
  ASSERT_TRUE(applyAutoStart(true, "/opt/new place/kestrelon").ok());
  EXPECT_EQ(ReadAll(entry), *AutostartEntryText("/opt/new place/kestrelon"));
  EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);

  ASSERT_TRUE(applyAutoStart(false, "/opt/new place/kestrelon").ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(applyAutoStart(false, "").ok()) << "removing what is not there is no error";
}

TEST(ApplyAutoStart, Failures) {
  TempDir dir;
  WriteAll(dir / "file", "not a folder");
  {
    SCOPED_TRACE("configuration folder is a file");
    ScopedEnv xdg("XDG_CONFIG_HOME", dir / "file");
    EXPECT_FALSE(applyAutoStart(true, "/opt/kestrelon").ok());
  }
  {
    SCOPED_TRACE("entry cannot be removed");
    ScopedEnv xdg("XDG_CONFIG_HOME", dir / "config");
    std::filesystem::create_directories(dir / "config/autostart/KestrelonClient.desktop/inside");
    EXPECT_FALSE(applyAutoStart(false, "/opt/kestrelon").ok());
  }
  {
    SCOPED_TRACE("no executable path");
    ScopedEnv xdg("XDG_CONFIG_HOME", dir / "other");
    EXPECT_FALSE(applyAutoStart(true, "").ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "other/autostart/KestrelonClient.desktop"));
  }
}

}  // namespace
}  // namespace kestrelon::platform
