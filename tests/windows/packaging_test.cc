// What the built programs tell Windows about themselves, read back from each
// executable (kestrelon.exe and kestrelon-headless.exe): their manifest,
// version block and icon group, and the subsystem each runs in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "windows/windows_test.h"

namespace kestrelon::packaging {
namespace {

using ::kestrelon::testing::HostPath;
using ::kestrelon::testing::Wide;
using ::testing::HasSubstr;

struct Program {
  const char* path;
  WORD subsystem;  // the client is windowed; the headless tool a console program
};
const Program kPrograms[] = {
    {KESTRELON_CLIENT_EXE, IMAGE_SUBSYSTEM_WINDOWS_GUI},
    {KESTRELON_HEADLESS_EXE, IMAGE_SUBSYSTEM_WINDOWS_CUI},
};

std::string Utf8(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

class Resources : public ::testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    exe_ = Wide(HostPath(GetParam().path));
    module_ = ::LoadLibraryExW(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot load " << Utf8(exe_) << ": " << ::GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }

  std::string Data(LPCWSTR type, LPCWSTR name) {
    HRSRC r = ::FindResourceW(module_, name, type);
    if (r == nullptr) return {};
    HGLOBAL g = ::LoadResource(module_, r);
    const void* p = ::LockResource(g);
    return std::string(static_cast<const char*>(p), ::SizeofResource(module_, r));
  }

  std::wstring exe_;
  HMODULE module_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Programs, Resources, ::testing::ValuesIn(kPrograms),
                         // Not `info`: the macro's own parameter has that name.
                         [](const ::testing::TestParamInfo<Program>& program) {
                           return program.param.subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI ? "Client" : "Headless";
                         });

TEST_P(Resources, RunsInItsSubsystem) {
  std::string image = ::kestrelon::testing::ReadAll(HostPath(GetParam().path));
  ASSERT_GT(image.size(), 0x40u);
  std::uint32_t pe = 0;
  std::memcpy(&pe, image.data() + 0x3C, 4);
  ASSERT_GT(image.size(), pe + 24u + 70u);
  ASSERT_EQ(image.compare(pe, 4, std::string("PE\0\0", 4)), 0);
  WORD subsystem = 0;
  std::memcpy(&subsystem, image.data() + pe + 24 + 68, 2);  // the optional header's Subsystem
  EXPECT_EQ(subsystem, GetParam().subsystem);
}

TEST_P(Resources, ManifestHasEveryElement) {
  const std::string m = Data(RT_MANIFEST, MAKEINTRESOURCEW(1));
  ASSERT_FALSE(m.empty()) << "no manifest";
  const char* wanted[] = {
      R"(<assemblyIdentity type="win32" name="com.kestrelon.pcclient" version="1.0.0.0" processorArchitecture="*"/>)",
      R"(<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>)",
      R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
      R"(<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>)",
      R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>)",
      R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">permonitorv2,system</dpiAwareness>)",
      R"(<compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">)",
      R"(<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">)",
  };
  for (const char* w : wanted) EXPECT_THAT(m, HasSubstr(w));
}

TEST_P(Resources, VersionBlockHasTheExactStrings) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(exe_.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(exe_.c_str(), 0, size, block.data()));

  // One language-neutral Unicode table.
  void* p = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &p, &len));
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(static_cast<WORD*>(p)[0], 0x0000);
  EXPECT_EQ(static_cast<WORD*>(p)[1], 1200);

  struct Value {
    const wchar_t* name;
    std::string want;
  } values[] = {
      {L"Comments", "直播代理客户端"},
      {L"CompanyName", "Kestrelon"},
      {L"FileDescription", "Kestrelon直播端"},
      {L"ProductName", "Kestrelon直播端"},
      {L"ProductVersion", "1.0.0"},
  };
  for (const auto& v : values) {
    const std::wstring path = std::wstring(L"\\StringFileInfo\\000004b0\\") + v.name;
    ASSERT_TRUE(::VerQueryValueW(block.data(), path.c_str(), &p, &len)) << Utf8(v.name);
    std::wstring text(static_cast<wchar_t*>(p), len);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    EXPECT_EQ(Utf8(text), v.want) << Utf8(v.name);
  }

  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", &p, &len));
  const auto* fixed = static_cast<VS_FIXEDFILEINFO*>(p);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);  // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

#pragma pack(push, 2)
struct GroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

std::uint32_t BigEndian(const std::string& s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

TEST_P(Resources, IconGroupOfSixPngImages) {
  HRSRC first = nullptr;
  // The group is the first (and only) RT_GROUP_ICON.
  ::EnumResourceNamesW(
      module_, RT_GROUP_ICON,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) -> BOOL {
        *reinterpret_cast<LPWSTR*>(out) = name;
        return FALSE;
      },
      reinterpret_cast<LONG_PTR>(&first));
  ASSERT_NE(first, nullptr) << "no icon group";
  const std::string group = Data(RT_GROUP_ICON, reinterpret_cast<LPCWSTR>(first));
  ASSERT_GE(group.size(), 6u);
  const auto* head = reinterpret_cast<const WORD*>(group.data());
  EXPECT_EQ(head[0], 0);
  EXPECT_EQ(head[1], 1);
  ASSERT_EQ(head[2], 6);
  ASSERT_EQ(group.size(), 6 + 6 * sizeof(GroupEntry));
  const auto* entries = reinterpret_cast<const GroupEntry*>(group.data() + 6);
  const unsigned sizes[] = {256, 128, 64, 48, 32, 16};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(sizes[i]);
    const GroupEntry& e = entries[i];
    EXPECT_EQ(e.width, sizes[i] % 256);  // 0 stands for 256
    EXPECT_EQ(e.height, sizes[i] % 256);
    EXPECT_EQ(e.bitCount, 32);
    EXPECT_EQ(e.planes, 1);
    const std::string image = Data(RT_ICON, MAKEINTRESOURCEW(e.id));
    ASSERT_EQ(image.size(), e.bytes);
    ASSERT_GE(image.size(), 26u);
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(image.substr(12, 4), "IHDR");
    EXPECT_EQ(BigEndian(image, 16), sizes[i]);
    EXPECT_EQ(BigEndian(image, 20), sizes[i]);
    EXPECT_EQ(image[24], 8);  // bits per channel
    EXPECT_EQ(image[25], 6);  // RGBA: 32 bits per pixel
  }
}

}  // namespace
}  // namespace kestrelon::packaging
