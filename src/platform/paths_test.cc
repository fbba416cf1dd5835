#include "platform/paths.h"

#include <gtest/gtest.h>

namespace kestrelon::platform {
namespace {

TEST(Paths, JoinCleansLexically) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"/home/u/.config", "KestrelonClient", "/home/u/.config/KestrelonClient"},
      {"/a//b/", "c", "/a/b/c"},
      {"/a/./b/../c", "d", "/a/c/d"},
      {"", "KestrelonClient", "KestrelonClient"},
      {"/", "x", "/x"},
      {"a", "../..", ".."},
      {"/", "..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(Paths, DirAndBaseName) {
  EXPECT_EQ(DirName("/opt/kestrelon/kestrelon"), "/opt/kestrelon");
  EXPECT_EQ(DirName("kestrelon"), ".");
  EXPECT_EQ(DirName("/kestrelon"), "/");
  EXPECT_EQ(BaseName("/opt/kestrelon/sing-box"), "sing-box");
  EXPECT_FALSE(ExecutablePath().empty());
}

}  // namespace
}  // namespace kestrelon::platform
