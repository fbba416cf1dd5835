// The program folder check on Windows security descriptors: a table of the
// descriptors a program folder meets (given as SDDL, so real Windows
// layouts can be shown under wine), and real folders of the test's own.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/program_folder.h"
#include "windows/windows_test.h"

namespace kestrelon::platform {
namespace {

using ::kestrelon::testing::TempDir;
using ::kestrelon::testing::UnderWine;
using ::kestrelon::testing::Wide;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

#define TI "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
#define A_USER "S-1-5-21-1-2-3-1001"

TEST(OthersWhoCanChange, NamesEveryoneElseWhoMayWriteOrRewriteTheRights) {
  struct Case {
    const char* name;
    const char* sddl;
    std::vector<std::string> others;
  } cases[] = {
      // Windows' own C:\Program Files and what the installer gives its folder.
      {"Program Files", "O:" TI "D:PAI(A;;FA;;;" TI ")(A;CIIO;GA;;;" TI ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)"
       "(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)",
       {}},
      {"the installer's folder", "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", {}},
      // A zip unpacked into a new folder under C:\ by a user.
      {"a folder under C:\\", "O:" A_USER "D:AI(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)"
       "(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
       {A_USER, "S-1-5-11"}},
      {"a user's own folder", "O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" A_USER ")", {A_USER}},
      {"owned by a user, rights only for administrators", "O:" A_USER "D:P(A;;FA;;;BA)", {A_USER}},
      {"no owner", "D:(A;;FA;;;BA)", {"(no owner)"}},
      // No list lets everyone do anything (wine reads NO_ACCESS_CONTROL as an
      // empty list, so an absent one stands for the null list here).
      {"no access list at all", "O:BA", {"S-1-1-0"}},
      // Each right that lets a program be replaced or planted, alone.
      {"write data / add file", "O:BAD:(A;;0x2;;;BU)", {"S-1-5-32-545"}},
      {"append / add folder", "O:BAD:(A;;0x4;;;BU)", {"S-1-5-32-545"}},
      {"delete child", "O:BAD:(A;;0x40;;;BU)", {"S-1-5-32-545"}},
      {"delete", "O:BAD:(A;;SD;;;BU)", {"S-1-5-32-545"}},
      {"change rights", "O:BAD:(A;;WD;;;BU)", {"S-1-5-32-545"}},
      {"take ownership", "O:BAD:(A;;WO;;;BU)", {"S-1-5-32-545"}},
      {"generic write", "O:BAD:(A;;GW;;;WD)", {"S-1-1-0"}},
      {"generic all", "O:BAD:(A;;GA;;;IU)", {"S-1-5-4"}},
      // Rights that change nothing that runs.
      {"read and run", "O:BAD:(A;;0x1200a9;;;BU)(A;;GRGX;;;WD)", {}},
      {"attributes only", "O:BAD:(A;;0x110;;;BU)", {}},
      {"only for what is created inside", "O:BAD:(A;OICIIO;GA;;;BU)", {}},
      // A denial is not credited, whatever its place.
      {"denied and allowed", "O:BAD:(D;;FA;;;BU)(A;;FA;;;BU)", {"S-1-5-32-545"}},
      {"each one named once", "O:BAD:(A;;FW;;;AU)(A;;SD;;;AU)(A;;FA;;;BU)", {"S-1-5-11", "S-1-5-32-545"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto others = OthersWhoCanChange(c.sddl);
    ASSERT_TRUE(others.ok()) << others.status().message();
    EXPECT_THAT(*others, ElementsAreArray(c.others));
  }
  EXPECT_FALSE(OthersWhoCanChange("not a descriptor").ok());
}

// The descriptor of a real path, as SDDL.
std::string Sddl(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return "";
  }
  LPWSTR text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  std::wstring w = text ? text : L"";
  ::LocalFree(text);
  ::LocalFree(sd);
  return std::string(w.begin(), w.end());
}

// Adds a grant for Everyone to the path's access list (wine turns it into
// the Unix mode's write bits for others, as Windows keeps it in the list).
void LetEveryoneWrite(const std::string& path) {
  std::string sddl = Sddl(path);
  ASSERT_FALSE(sddl.empty());
  sddl += "(A;;FA;;;WD)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr));
  ASSERT_TRUE(::SetFileSecurityW(Wide(path).c_str(), DACL_SECURITY_INFORMATION, sd)) << ::GetLastError();
  ::LocalFree(sd);
}

// Under wine every file is the running account's and wine writes the rights
// it is given into the Unix mode, so a folder of the test's own is the safe
// case and one opened to Everyone the unsafe one.
TEST(CheckOnlyAdminsCanChange, RefusesARealFolderOrFileOpenedToEveryone) {
  if (!UnderWine()) GTEST_SKIP() << "on Windows a folder of the test's own belongs to its user";
  struct Case {
    const char* name;
    const char* opened;  // "" the folder, else the file of that name; null: nothing
  } cases[] = {{"closed", nullptr}, {"folder open", ""}, {"engine open", "sing-box.exe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir / "app";
    ASSERT_TRUE(::CreateDirectoryW(Wide(folder).c_str(), nullptr));
    const std::string engine = folder + "\\sing-box.exe";
    kestrelon::testing::WriteAll(engine, "MZ");
    const std::vector<std::string> paths = {folder, engine, folder + "\\wintun.dll"};
    if (c.opened == nullptr) {
      Status s = CheckOnlyAdminsCanChange(paths);
      EXPECT_TRUE(s.ok()) << s.message() << " " << Sddl(folder);
      continue;
    }
    const std::string opened = *c.opened ? engine : folder;
    LetEveryoneWrite(opened);
    Status s = CheckOnlyAdminsCanChange(paths);
    ASSERT_FALSE(s.ok()) << Sddl(opened);
    EXPECT_THAT(s.message(), StartsWith(opened + " 可被 "));
    EXPECT_THAT(s.message(), HasSubstr("(S-1-1-0) 改写"));
  }
}

// The program folder's parent opened to everyone lets them put another
// program folder in its place: refused, naming the parent. A clean one is
// held while checked: the engine file can be neither rewritten nor renamed
// until the launch is done.
TEST(CheckedProgram, RefusesAParentOpenedToEveryoneAndHoldsTheFileChecked) {
  if (!UnderWine()) GTEST_SKIP() << "on Windows a folder of the test's own belongs to its user";
  TempDir dir;
  const std::string parent = dir / "apps";
  const std::string folder = parent + "\\Kestrelon";
  ASSERT_TRUE(::CreateDirectoryW(Wide(parent).c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(Wide(folder).c_str(), nullptr));
  const std::string engine = folder + "\\sing-box.exe";
  kestrelon::testing::WriteAll(engine, "MZ");
  {
    auto checked = CheckedProgram::Open(folder, "sing-box.exe", {"wintun.dll"});
    ASSERT_TRUE(checked.ok()) << checked.status().message() << " " << Sddl(parent);
    EXPECT_EQ(checked->path(), engine);
    HANDLE w = ::CreateFileW(Wide(engine).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE) << "rewritten while held";
    if (w != INVALID_HANDLE_VALUE) ::CloseHandle(w);
    EXPECT_FALSE(::MoveFileW(Wide(engine).c_str(), Wide(engine + ".old").c_str())) << "renamed while held";
  }
  LetEveryoneWrite(parent);
  auto refused = CheckedProgram::Open(folder, "sing-box.exe");
  ASSERT_FALSE(refused.ok()) << Sddl(parent);
  EXPECT_THAT(refused.status().message(), StartsWith(parent + " 可被 "));
}

}  // namespace
}  // namespace kestrelon::platform
