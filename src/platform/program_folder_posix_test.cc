// The program folder check on Unix rights, on real files of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/program_folder.h"
#include "support/test_support.h"

namespace kestrelon::platform {
namespace {

using kestrelon::testing::TempDir;
using kestrelon::testing::WriteAll;

TEST(CheckOnlyAdminsCanChange, RefusesWhatGroupOrOthersMayWrite) {
  struct Case {
    const char* name;
    mode_t folder, engine;
    const char* refused;  // the path named in the error; null: passes
    const char* says;
  } cases[] = {
      {"installed rights", 0755, 0755, nullptr, ""},
      {"the engine's own group may run it", 0755, 0750, nullptr, ""},
      {"private folder", 0700, 0700, nullptr, ""},
      {"folder writable by its group", 0775, 0755, "", "可被组"},
      {"folder writable by all", 0757, 0755, "", "可被所有用户改写"},
      {"shared folder with sticky bit", 01777, 0755, "", "可被所有用户改写"},
      {"engine writable by all", 0755, 0757, "sing-box", "可被所有用户改写"},
      {"engine writable by its group", 0755, 0770, "sing-box", "可被组"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir / "app";
    const std::string engine = folder + "/sing-box";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    WriteAll(engine, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(engine.c_str(), c.engine), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    Status s = CheckOnlyAdminsCanChange({folder, engine, folder + "/missing-driver"});
    if (c.refused == nullptr) {
      EXPECT_TRUE(s.ok()) << s.message();
      continue;
    }
    ASSERT_FALSE(s.ok());
    const std::string named = *c.refused ? engine : folder;
    EXPECT_EQ(s.message().rfind(named + " ", 0), 0u) << s.message();
    EXPECT_NE(s.message().find(c.says), std::string::npos) << s.message();
  }
}

TEST(CheckOnlyAdminsCanChange, RefusesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  TempDir dir;
  const std::string engine = dir / "sing-box";
  WriteAll(engine, "x");
  ASSERT_EQ(::chown(engine.c_str(), 65534, 65534), 0);
  Status s = CheckOnlyAdminsCanChange({dir.str(), engine});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), engine + " 属于用户 65534");
}

}  // namespace
}  // namespace kestrelon::platform
