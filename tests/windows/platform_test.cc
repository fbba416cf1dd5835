// The Windows platform services that are not about processes: registry
// identity, host name, paths and folders, digest, randomness, environment
// and stored files.
// Winsock before windows.h, which would bring in the old header.
#include <winsock2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/digest.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/leak_filters.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/system_events.h"
#include "platform/tcp_owner.h"
#include "store/directories.h"
#include "windows/windows_test.h"

namespace kestrelon::platform {
namespace {

using ::kestrelon::testing::ReadAll;
using ::kestrelon::testing::ScopedEnv;
using ::kestrelon::testing::TempDir;
using ::kestrelon::testing::Wide;
using ::testing::EndsWith;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr const wchar_t* kCryptography = L"SOFTWARE\\Microsoft\\Cryptography";

// Changes MachineGuid in the registry of this (test) machine and puts the
// stored value back afterwards.
class MachineGuidValue {
 public:
  MachineGuidValue() {
    EXPECT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCryptography, 0, nullptr, 0,
                                KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    if (::RegQueryValueExW(key_, L"MachineGuid", nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      saved_.resize(size);
      had_ = ::RegQueryValueExW(key_, L"MachineGuid", nullptr, &type_, saved_.data(), &size) == ERROR_SUCCESS;
    }
  }
  ~MachineGuidValue() {
    if (had_) {
      ::RegSetValueExW(key_, L"MachineGuid", 0, type_, saved_.data(), static_cast<DWORD>(saved_.size()));
    } else {
      ::RegDeleteValueW(key_, L"MachineGuid");
    }
    ::RegCloseKey(key_);
  }

  void Set(DWORD type, const void* data, DWORD bytes) {
    ASSERT_EQ(::RegSetValueExW(key_, L"MachineGuid", 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
  }
  void Delete() { ::RegDeleteValueW(key_, L"MachineGuid"); }

 private:
  HKEY key_ = nullptr;
  DWORD type_ = 0;
  std::vector<BYTE> saved_;
  bool had_ = false;
};

TEST(WindowsIdentityTest, MachineGuidIsReadAsStoredUpToTheFirstNul) {
  MachineGuidValue value;
  struct Case {
    const char* name;
    DWORD type;
    std::wstring data;  // written with its terminator unless noted
    bool terminated;
    std::string want;
  } cases[] = {
      {"plain", REG_SZ, L"6c1f3a2e-0b7d-4e55-9a1c-1d2e3f405162", true, "6c1f3a2e-0b7d-4e55-9a1c-1d2e3f405162"},
      {"expandable, not expanded", REG_EXPAND_SZ, L"%SystemRoot%-1", true, "%SystemRoot%-1"},
      {"embedded NUL", REG_SZ, std::wstring(L"abc\0def", 7), true, "abc"},
      {"no terminator stored", REG_SZ, L"no-terminator", false, "no-terminator"},
      {"not ASCII", REG_SZ, L"直播-guid", true, "直播-guid"},
      {"empty", REG_SZ, L"", true, ""},
      {"several strings", REG_MULTI_SZ, std::wstring(L"a\0b\0", 4), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DWORD bytes = static_cast<DWORD>((c.data.size() + (c.terminated ? 1 : 0)) * sizeof(wchar_t));
    value.Set(c.type, c.data.c_str(), bytes);
    EXPECT_EQ(MachineGuid(), c.want);
  }
  const DWORD number = 42;
  value.Set(REG_DWORD, &number, sizeof number);
  EXPECT_EQ(MachineGuid(), "");
  value.Delete();
  EXPECT_EQ(MachineGuid(), "");
}

// The host name Windows reports, compared with the one Winsock's gethostname
// gives (the DNS name as well, case kept; not the upper-case NetBIOS name).
TEST(WindowsIdentityTest, HostNameIsThePhysicalDnsName) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  ::WSACleanup();
  const std::string printed = buf;
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(HostName(), printed);
  EXPECT_EQ(DefaultDeviceName(), "Windows PC");
  EXPECT_EQ(store::deviceName(), printed);
}

TEST(WindowsIdentityTest, DeviceIdHashesGuidAndHostName) {
  MachineGuidValue value;
  const std::wstring guid = L"6c1f3a2e-0b7d-4e55-9a1c-1d2e3f405162";
  value.Set(REG_SZ, guid.c_str(), static_cast<DWORD>((guid.size() + 1) * sizeof(wchar_t)));
  const std::string id = store::deviceID();
  EXPECT_EQ(id, store::deviceIDFrom("6c1f3a2e-0b7d-4e55-9a1c-1d2e3f405162", HostName()));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  value.Delete();
  EXPECT_EQ(store::deviceID(), store::deviceIDFrom("", HostName()));
}

TEST(WindowsDigestTest, Sha256KnownAnswers) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto d = Sha256(c.in);
    EXPECT_EQ(HexLower(d.data(), d.size()), c.want) << c.in.substr(0, 20);
  }
  // The digest covers every byte, NULs included.
  EXPECT_NE(Sha256(std::string("a\0b", 3)), Sha256(std::string("a\0c", 3)));
}

TEST(WindowsRandomTest, HexOfTheRequestedLengthAndNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string r = RandomHex(16);
    EXPECT_EQ(r.size(), 32u);
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(r).second);
  }
  EXPECT_EQ(RandomHex(0), "");
}

TEST(WindowsEnvTest, UnsetEmptyAndAnyCharacter) {
  ScopedEnv env("KESTRELON_TEST_VAR", std::nullopt);
  EXPECT_EQ(GetEnv("KESTRELON_TEST_VAR"), std::nullopt);
  env.Set("KESTRELON_TEST_VAR", "");
  EXPECT_EQ(GetEnv("KESTRELON_TEST_VAR"), "");
  env.Set("KESTRELON_TEST_VAR", "C:\\Users\\直播\\AppData");
  EXPECT_EQ(GetEnv("KESTRELON_TEST_VAR"), "C:\\Users\\直播\\AppData");
  // Windows matches names without regard to case.
  EXPECT_EQ(GetEnv("kestrelon_test_var"), "C:\\Users\\直播\\AppData");
  // Longer than a first guess at the size, within the system's limit.
  const std::string longValue(20000, 'x');
  env.Set("KESTRELON_TEST_VAR", longValue);
  EXPECT_TRUE(GetEnv("KESTRELON_TEST_VAR") == longValue);
}

TEST(WindowsPathsTest, JoinCleansInWindowsSyntax) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"C:\\Users\\u\\AppData\\Roaming", "KestrelonClient", "C:\\Users\\u\\AppData\\Roaming\\KestrelonClient"},
      {"C:/Users//u/", "x", "C:\\Users\\u\\x"},
      {"C:\\a\\.\\b\\..\\c", "d", "C:\\a\\c\\d"},
      {"C:\\", "..", "C:\\"},
      {"\\\\server\\share", "k", "\\\\server\\share\\k"},
      {"\\\\server\\share\\a", "..\\..", "\\\\server\\share\\"},
      {"", "KestrelonClient", "KestrelonClient"},
      {"a", "..\\..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;

  struct Split {
    std::string path, dir, base;
  } splits[] = {
      {"C:\\Program Files\\Kestrelon\\kestrelon.exe", "C:\\Program Files\\Kestrelon", "kestrelon.exe"},
      {"C:\\kestrelon.exe", "C:\\", "kestrelon.exe"},
      {"C:/dir/file", "C:\\dir", "file"},
      {"kestrelon.exe", ".", "kestrelon.exe"},
      {"\\\\server\\share\\k.exe", "\\\\server\\share\\", "k.exe"},
      {"C:\\dir\\", "C:\\dir", "dir"},
  };
  for (const auto& s : splits) {
    EXPECT_EQ(DirName(s.path), s.dir) << s.path;
    EXPECT_EQ(BaseName(s.path), s.base) << s.path;
  }
}

TEST(WindowsPathsTest, ExecutableAndDataFolders) {
  const std::string exe = ExecutablePath();
  EXPECT_THAT(exe, EndsWith("\\windows_platform_test.exe"));
  EXPECT_EQ(exe[1], ':') << exe;
  EXPECT_TRUE(CanStat(exe));
  EXPECT_EQ(store::exeDir(), DirName(exe));

  ScopedEnv env("AppData", "C:\\Users\\u\\AppData\\Roaming");
  EXPECT_EQ(RoamingDataFolder(), "C:\\Users\\u\\AppData\\Roaming");
  EXPECT_EQ(store::dataDir(), "C:\\Users\\u\\AppData\\Roaming\\KestrelonClient");
  // Unset or empty: the program's own folder.
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>("")}) {
    env.Set("AppData", v);
    EXPECT_EQ(RoamingDataFolder(), "");
    EXPECT_EQ(store::dataDir(), DirName(exe) + "\\KestrelonClient");
  }
}

TEST(WindowsTcpOwnerTest, OnlyTheProcessHoldingThePortCounts) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  const std::int64_t self = ::GetCurrentProcessId();
  const bool other = TcpListenerOwnedBy("127.0.0.1", port, self + 4);
  EXPECT_TRUE(TcpListenerOwnedBy("127.0.0.1", port, self));
  ::closesocket(s);
  EXPECT_FALSE(TcpListenerOwnedBy("127.0.0.1", port, self)) << "nobody listens any more";
  ::WSACleanup();
  // Wine's table names no owner for any listener, so it cannot tell one
  // process's listener from another's; Windows always names them.
  if (::kestrelon::testing::UnderWine() && other) {
    GTEST_SKIP() << "wine's TCP table names no owners; the other-process case runs on real Windows";
  }
  EXPECT_FALSE(other) << "another process";
}

TEST(WindowsFilesTest, ReadWriteMakeAndRemove) {
  TempDir dir;
  auto missing = ReadFile(dir / "missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.status().message(), StartsWith("open " + (dir / "missing.json") + ": "));

  const std::string deep = dir / "a\\b\\直播";
  ASSERT_TRUE(MakeDirs(deep).ok());
  ASSERT_TRUE(MakeDirs(deep).ok());  // already there
  const std::string file = deep + "\\settings.json";
  ASSERT_TRUE(WriteFileAtomic(file, "{\n  \"a\": 1\n}").ok());
  EXPECT_EQ(*ReadFile(file), "{\n  \"a\": 1\n}");  // byte for byte, no line-end translation
  ASSERT_TRUE(WriteFileAtomic(file, "second").ok());
  EXPECT_EQ(*ReadFile(file), "second");
  EXPECT_TRUE(CanStat(file));
  // Only the file itself is left: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::u8path(deep)), fs::directory_iterator()), 1);

  // A plain file in the way of a folder.
  Status blocked = MakeDirs(file + "\\sub");
  EXPECT_FALSE(blocked.ok());
  EXPECT_FALSE(WriteFileAtomic(file + "\\sub\\x", "x").ok());

  ASSERT_TRUE(RemoveFile(file).ok());
  EXPECT_FALSE(CanStat(file));
  EXPECT_TRUE(RemoveFile(file).ok());  // missing is not an error
}

// A writer replaces the file while readers have it open; every read sees one
// whole version, never a mix or an empty file.
TEST(WindowsFilesTest, ReplacementsWhileOthersReadAndWrite) {
  TempDir dir;
  const std::string file = dir / "state.json";
  const std::string a(20000, 'a');
  const std::string b(30000, 'b');
  ASSERT_TRUE(WriteFileAtomic(file, a).ok());
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::mutex mu;
  std::string why;  // guarded by mu
  {
    std::vector<std::jthread> threads;
    for (const std::string* text : {&a, &b}) {
      threads.emplace_back([&, text] {
        for (int i = 0; i < 100; ++i) {
          if (Status s = WriteFileAtomic(file, *text); !s.ok()) {
            failures++;
            std::lock_guard lock(mu);
            why = s.message();
          }
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto r = ReadFile(file);
        if (r.ok() && *r != a && *r != b) torn++;
      }
    });
  }
  EXPECT_EQ(failures.load(), 0) << why;
  EXPECT_EQ(torn.load(), 0);
  const std::string last = *ReadFile(file);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::u8path(dir.str())), fs::directory_iterator()), 1);
}

// A resume reaches the watch's hidden window as the system broadcasts it;
// other power notices do not count, and the window goes with the watch.
// The watch's hidden window in this process; other test programs running
// beside this one have windows of the same class.
HWND OwnSystemEventsWindow() {
  struct Search {
    HWND found = nullptr;
  } search;
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        wchar_t cls[64] = {};
        DWORD pid = 0;
        ::GetWindowThreadProcessId(w, &pid);
        if (pid == ::GetCurrentProcessId() && ::GetClassNameW(w, cls, 64) > 0 &&
            std::wstring(cls) == L"KestrelonSystemEvents") {
          reinterpret_cast<Search*>(p)->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The list applied, replaced and removed. Wine filters nothing; its prefix
// here has a stand-in that keeps the filters (tests/windows/wfp_standin.sh)
// and fails a call on cue, so under wine a failure is also shown to be an
// error that names the call, with nothing left half in place.
TEST(WindowsLeakFiltersTest, AppliesReplacesRemovesAndNamesTheCallThatFails) {
  const std::string engine = ExecutablePath();  // any program file will do
  const std::vector<FilterRule> rules = LeakFilterList({engine, {42}, {}});
  ASSERT_FALSE(rules.empty());
  {
    LeakFilters filters;
    Status s = filters.Apply(rules, engine);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_TRUE(filters.Active());
    EXPECT_TRUE(filters.Apply(LeakFilterList({engine, {42, 43}, {}}), engine).ok());
    filters.Remove();
    EXPECT_FALSE(filters.Active());
    // An empty list is refused before the system is asked.
    EXPECT_EQ(filters.Apply({}, engine).message(), "WFP: no filters to apply");
  }
  if (!::kestrelon::testing::UnderWine()) return;
  for (const char* call : {"FwpmEngineOpen0", "FwpmGetAppIdFromFileName0", "FwpmTransactionBegin0",
                           "FwpmSubLayerAdd0", "FwpmFilterAdd0", "FwpmTransactionCommit0"}) {
    ::kestrelon::testing::ScopedEnv fail("KESTRELON_WFP_FAIL", call);
    LeakFilters filters;
    Status s = filters.Apply(rules, engine);
    EXPECT_THAT(s.message(), ::testing::StartsWith(std::string("WFP ") + call + ": ")) << call;
    EXPECT_FALSE(filters.Active()) << call;
  }
}

TEST(WindowsSystemEventsTest, ResumeBroadcastReachesTheCallback) {
  std::atomic<int> resumes{0};
  auto watch = SystemEventWatch::Start([&](SystemEvent e) {
    if (e == SystemEvent::kResumed) ++resumes;
  });
  HWND window = OwnSystemEventsWindow();
  ASSERT_NE(window, nullptr);
  ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  EXPECT_EQ(resumes.load(), 1);
  watch.reset();
  EXPECT_EQ(OwnSystemEventsWindow(), nullptr);
}

}  // namespace
}  // namespace kestrelon::platform
