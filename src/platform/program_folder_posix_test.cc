// The program folder check on Unix rights, on real files of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/program_folder.h"
#include "support/test_support.h"

namespace kestrelon::platform {
namespace {

using kestrelon::testing::ReadAll;
using kestrelon::testing::TempDir;
using kestrelon::testing::WriteAll;
namespace fs = std::filesystem;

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

// Whoever may rename or replace a folder above the program folder may put a
// program folder of theirs in its place.
TEST(CheckedProgram, RefusesFoldersAboveThatOthersMayChange) {
  struct Case {
    const char* name;
    mode_t grandparent, parent;
    uid_t parent_owner;
    const char* refused;  // "parent", "grandparent" or null: passes
    const char* says;
  } cases[] = {
      {"installed rights", 0755, 0755, 0, nullptr, ""},
      {"parent writable by all", 0755, 0777, 0, "parent", "可被所有用户改写"},
      {"parent writable by its group", 0755, 0775, 0, "parent", "可被组"},
      {"grandparent writable by all", 0757, 0755, 0, "grandparent", "可被所有用户改写"},
      // No one else may rename or remove an entry that is not theirs there.
      {"sticky parent writable by all, as /tmp", 0755, 01777, 0, nullptr, ""},
      {"parent of another user", 0755, 0755, 65534, "parent", "属于用户 65534"},
      {"sticky parent of another user", 0755, 01777, 65534, "parent", "属于用户 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.parent_owner != 0 && ::geteuid() != 0) continue;  // giving a folder away needs root
    TempDir dir;
    const std::string grandparent = dir / "g";
    const std::string parent = grandparent + "/p";
    const std::string folder = parent + "/app";
    fs::create_directories(folder);
    WriteAll(folder + "/sing-box", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((folder + "/sing-box").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent), 0);
    ASSERT_EQ(::chmod(grandparent.c_str(), c.grandparent), 0);
    if (c.parent_owner != 0) {
      ASSERT_EQ(::chown(parent.c_str(), c.parent_owner, 0), 0);
    }
    auto checked = CheckedProgram::Open(folder, "sing-box", {"no-driver"});
    if (c.refused == nullptr) {
      ASSERT_TRUE(checked.ok()) << checked.status().message();
      EXPECT_EQ(checked->path(), folder + "/sing-box");
      continue;
    }
    ASSERT_FALSE(checked.ok());
    const std::string named = std::string(c.refused) == "parent" ? parent : grandparent;
    EXPECT_EQ(checked.status().message().rfind(named + " ", 0), 0u) << checked.status().message();
    EXPECT_NE(checked.status().message().find(c.says), std::string::npos) << checked.status().message();
  }
}

// What runs is the file checked in the folder checked, whatever folder has
// been put at its path since; a link on the way is followed when checking,
// to where it leads.
TEST(CheckedProgram, TheLaunchRunsTheFileThatWasChecked) {
  TempDir dir;
  const std::string real = dir / "real";
  fs::create_directories(real);
  WriteAll(real + "/prog", "#!/bin/sh\necho checked\n");
  ASSERT_EQ(::chmod((real + "/prog").c_str(), 0755), 0);
  fs::create_directory_symlink(real, dir / "link");
  auto checked = CheckedProgram::Open(dir / "link", "prog");
  ASSERT_TRUE(checked.ok()) << checked.status().message();
  EXPECT_EQ(checked->path(), real + "/prog");

  fs::rename(real, dir / "real.old");
  fs::create_directories(real);
  WriteAll(real + "/prog", "#!/bin/sh\necho planted\n");
  ASSERT_EQ(::chmod((real + "/prog").c_str(), 0755), 0);
  auto out = OutputFile::CreateTruncated(dir / "log");
  ASSERT_TRUE(out.ok());
  LaunchOptions o;
  o.program = real + "/prog";
  o.checked = &*checked;
  o.output = &*out;
  auto p = Launch(o);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_TRUE(p->WaitForExit().success());
  EXPECT_EQ(ReadAll(dir / "log"), "checked\n");
  // Named after its file, as a process launched by path is.
  EXPECT_EQ(checked->fileName(), "prog");
}

}  // namespace
}  // namespace kestrelon::platform
