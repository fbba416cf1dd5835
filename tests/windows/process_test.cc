// The launcher, the process handle, leftover removal, the system's schtasks
// and the single-instance claim on Windows, with real child processes: the
// children the shared cases (src/platform/process_contract.cc) run, and
// what only this platform is held to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>

#include "platform/autostart.h"
#include "platform/process.h"
#include "platform/process_contract.h"
#include "platform/single_instance.h"
#include "windows/windows_test.h"

namespace kestrelon::platform {
namespace {

using ::kestrelon::testing::ReadAll;
using ::kestrelon::testing::ScopedEnv;
using ::kestrelon::testing::TempDir;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kChild = ::kestrelon::testing::HostPath(KESTRELON_TEST_CHILD);

}  // namespace

namespace contract {

Children ThisPlatform() {
  Children c;
  c.sleeper = {.program = kChild, .args = {"sleep", "30000"}};
  c.endsWithFive = {.program = kChild, .args = {"sleep", "200", "5"}};
  c.quick = {.program = kChild, .args = {"exit", "0"}};
  // Terminate and Kill both end the child with exit code 1.
  c.terminated = "exit status 1";
  c.killed = "exit status 1";
  c.exeSuffix = ".exe";
  c.garbage = [](const TempDir& dir) {
    ::kestrelon::testing::WriteAll(dir / "garbage.exe", "not a program");
    return dir / "garbage.exe";
  };
  c.exactSystemTexts = false;
  return c;
}

}  // namespace contract

namespace {

using contract::MustLaunch;

// Runs the child with `args` and returns what it wrote.
std::string Output(const std::vector<std::string>& args, LaunchOptions options = {}) {
  TempDir dir;
  auto out = OutputFile::CreateTruncated(dir / "out");
  EXPECT_TRUE(out.ok()) << out.status().message();
  options.program = kChild;
  options.args = args;
  options.output = &*out;
  ExitStatus e = MustLaunch(options).WaitForExit();
  EXPECT_TRUE(e.success()) << e.ToStatus().message();
  return ReadAll(dir / "out");
}

std::string Utf8(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

nlohmann::json Json(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

TEST(WindowsLaunchTest, OutputAndErrorShareTheLogAndInputIsEmpty) {
  // Standard input is NUL: the child reads nothing and goes on.
  EXPECT_EQ(Output({"echo"}), "to stdout\r\nto stderr\r\nend\r\n");
}

TEST(WindowsLaunchTest, ChildrenStartHiddenWithTheirThreeStandardHandles) {
  nlohmann::json hidden = Json(Output({"startup"}));
  EXPECT_EQ(hidden["useShowWindow"], true) << hidden;
  EXPECT_EQ(hidden["showWindow"], SW_HIDE) << hidden;
  EXPECT_EQ(hidden["useStdHandles"], true) << hidden;
  EXPECT_EQ(hidden["consoleWindow"], false) << hidden;
  EXPECT_EQ(hidden["stdin"], "char") << hidden;  // NUL
  EXPECT_EQ(hidden["stdout"], "disk") << hidden;
  EXPECT_EQ(hidden["stderr"], "disk") << hidden;

  LaunchOptions shown;
  shown.hideWindow = false;
  EXPECT_EQ(Json(Output({"startup"}, shown))["useShowWindow"], false);

  // Without a log both outputs go to NUL.
  TempDir dir;
  LaunchOptions o;
  o.program = kChild;
  o.args = {"startup"};
  EXPECT_TRUE(MustLaunch(o).WaitForExit().success());
}

// The Task Scheduler's default starts the client below normal; its engine
// must not inherit that. A client raised by its user hands that on.
TEST(WindowsLaunchTest, ChildrenRunAtNormalPriorityOrTheClientsIfHigher) {
  const DWORD saved = ::GetPriorityClass(::GetCurrentProcess());
  const std::pair<DWORD, DWORD> cases[] = {
      {IDLE_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS},
      {BELOW_NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS},
      {NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS},
      {ABOVE_NORMAL_PRIORITY_CLASS, ABOVE_NORMAL_PRIORITY_CLASS},
      {HIGH_PRIORITY_CLASS, HIGH_PRIORITY_CLASS},
  };
  for (const auto& [own, want] : cases) {
    SCOPED_TRACE(own);
    ASSERT_TRUE(::SetPriorityClass(::GetCurrentProcess(), own));
    LaunchOptions o;
    o.program = kChild;
    o.args = {"sleep", "10000"};
    Process child = MustLaunch(o);
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.Pid()));
    EXPECT_EQ(::GetPriorityClass(h), want);
    ::CloseHandle(h);
    child.Kill();
    child.WaitForExit();
  }
  ::SetPriorityClass(::GetCurrentProcess(), saved);
}

// A handle this process left inheritable must not reach the child.
TEST(WindowsLaunchTest, OnlyTheStandardHandlesAreInherited) {
  if (::kestrelon::testing::UnderWine()) {
    GTEST_SKIP() << "wine hands every inheritable handle to a child, whatever the handle list says";
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = ::CreateEventW(&sa, TRUE, TRUE, nullptr);  // signalled, so the child can tell it is ours
  ASSERT_NE(event, nullptr);
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event));
  EXPECT_EQ(Output({"handle", value}), "closed");
  ::CloseHandle(event);
}

TEST(WindowsLaunchTest, ArgumentsArriveUnchangedInTheWorkingDirectory) {
  const std::vector<std::string> args = {
      "a b", "", "it's \"quoted\"", "back\\slash\\", "\\\\server\\share\\", "trailing\\\\",
      "\"", "\\\"", "tab\there", "直播端", "*", "%PATH%", "/TR", "\"C:\\Program Files\\k.exe\""};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  EXPECT_EQ(Json(Output(all)), nlohmann::json(args));

  TempDir dir;
  const std::string folder = dir / "with space 直播";
  fs::create_directories(fs::u8path(folder));
  LaunchOptions o;
  o.workingDir = folder;
  EXPECT_EQ(Output({"cwd"}, o), folder);
}

// Exit codes are unsigned on Windows: this one is 0xC0000005.
TEST(WindowsProcessTest, ExitCodesReadAsUnsigned) {
  ExitStatus e = MustLaunch({.program = kChild, .args = {"exit", "-1073741819"}}).WaitForExit();
  EXPECT_EQ(e.ToStatus().message(), "exit status 3221225477");
  EXPECT_FALSE(e.success());
}

// A folder first on PATH that holds the child under other names.
class OnPath {
 public:
  explicit OnPath(const std::vector<std::string>& names, bool onlyThis = false) {
    for (const auto& n : names) fs::copy_file(fs::u8path(kChild), fs::u8path(dir_ / n));
    const std::string old = ScopedEnv::Get("PATH").value_or("");
    env_.Set("PATH", onlyThis ? dir_.str() : dir_.str() + ";" + old);
  }
  std::string dir() const { return dir_.str(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

TEST(WindowsRunAndWaitTest, ReturnsTheExitCodeOrWhyThereIsNone) {
  OnPath path({"kestrelon-child.exe"});
  struct Case {
    std::vector<std::string> args;
    std::optional<std::chrono::milliseconds> limit;
    int code;
    std::string want;  // error text, empty when ok
  } cases[] = {
      {{"exit", "0"}, std::nullopt, 0, ""},
      {{"exit", "7"}, std::nullopt, 7, ""},
      {{"echo"}, 5s, 0, ""},
      {{"sleep", "30000"}, 200ms, 0, "kestrelon-child: no end within 200 ms"},
  };
  for (const auto& c : cases) {
    auto r = RunAndWait("kestrelon-child", c.args, c.limit);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.args[0] << ": " << r.status().message();
      EXPECT_EQ(*r, c.code) << c.args[0];
    } else {
      ASSERT_FALSE(r.ok()) << c.args[0];
      EXPECT_EQ(r.status().message(), c.want);
    }
  }
  EXPECT_FALSE(RunAndWait("kestrelon-no-such-program", {}).ok());
}

// The program found on PATH wins over one of that name in the current folder.
TEST(WindowsRunAndWaitTest, BareNamesAreLookedUpOnPathOnly) {
  TempDir cwd;
  fs::copy_file(fs::u8path(kChild), fs::u8path(cwd / "kestrelon-planted.exe"));
  const fs::path old = fs::current_path();
  fs::current_path(fs::u8path(cwd.str()));
  auto r = RunAndWait("kestrelon-planted", {"exit", "3"});
  fs::current_path(old);
  EXPECT_FALSE(r.ok()) << "ran the program planted in the current folder";
}

// What a recorder installed as a system command was given.
struct Recorded {
  std::vector<std::string> args;
  nlohmann::json startup;
  std::string image;
};

std::optional<Recorded> ReadRecord(const std::string& path) {
  std::string text = ReadAll(path);
  if (text.empty()) return std::nullopt;
  auto j = Json(text);
  return Recorded{j["args"].get<std::vector<std::string>>(), j["startup"], j["image"].get<std::string>()};
}

// The system folder of wine's prefix, where the recorder stands in for one
// of the system's programs for a while. Wine prefers its built-in copy of a
// system program to the file unless its registry says otherwise.
class InSystemFolder {
 public:
  // `runnable` false puts a file there that is no program.
  explicit InSystemFolder(const std::string& file, bool runnable = true) : file_(file.begin(), file.end()) {
    wchar_t folder[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
    path_ = fs::path(std::wstring(folder, n)) / fs::u8path(file);
    saved_ = path_;
    saved_ += ".kestrelon-test";
    // A run that crashed left the original aside: that copy is the original.
    if (!fs::exists(saved_) && fs::exists(path_)) fs::rename(path_, saved_);
    if (runnable) {
      fs::copy_file(fs::u8path(kChild), path_, fs::copy_options::overwrite_existing);
    } else {
      std::ofstream(path_, std::ios::binary) << "not a program";
    }
    const wchar_t native[] = L"native";
    EXPECT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kOverrides, file_.c_str(), REG_SZ, native, sizeof native),
              ERROR_SUCCESS);
  }
  ~InSystemFolder() {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kOverrides, file_.c_str());
    std::error_code ec;
    fs::remove(path_, ec);
    if (fs::exists(saved_)) fs::rename(saved_, path_, ec);
  }
  fs::path path() const { return path_; }

 private:
  static constexpr const wchar_t* kOverrides = L"Software\\Wine\\DllOverrides";
  std::wstring file_;
  fs::path path_, saved_;
};

// Leftovers are the processes that run this very engine file: another
// sing-box.exe elsewhere (another program's engine) and a process of another
// name survive, and taskkill, which would end them by name, is never run.
TEST(WindowsKillLeftoverProcessesTest, EndsWhatRunsThatEngineFileOnly) {
  OnPath path({"taskkill.exe"});
  TempDir record;
  ScopedEnv env("KESTRELON_RECORD", record / "taskkill");
  TempDir dir;
  fs::create_directories(fs::u8path(dir / "ours"));
  fs::create_directories(fs::u8path(dir / "other"));
  for (const char* copy : {"ours/sing-box.exe", "other/sing-box.exe", "ours/kestrelon-bystander.exe"}) {
    fs::copy_file(fs::u8path(kChild), fs::u8path(dir / copy));
  }
  Process a = MustLaunch({.program = dir / "ours/sing-box.exe", .args = {"sleep", "30000"}});
  Process b = MustLaunch({.program = dir / "ours/sing-box.exe", .args = {"sleep", "30000"}});
  Process elsewhere = MustLaunch({.program = dir / "other/sing-box.exe", .args = {"sleep", "30000"}});
  Process bystander = MustLaunch({.program = dir / "ours/kestrelon-bystander.exe", .args = {"sleep", "30000"}});

  // Started through the folder's 8.3 short name: the same file, spelled
  // otherwise in the process's image path.
  wchar_t shortName[MAX_PATH];
  const std::wstring ours = fs::u8path(dir / "ours/sing-box.exe").wstring();
  const DWORD n = ::GetShortPathNameW(ours.c_str(), shortName, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
  ASSERT_NE(std::wstring(shortName, n), ours) << "no short names on this volume";
  const std::string shortPath = Utf8(std::wstring(shortName, n));
  Process viaShort = MustLaunch({.program = shortPath, .args = {"sleep", "30000"}});

  // The path as the caller spells it: other case, other separators.
  std::string spelled = dir / "OURS/Sing-Box.EXE";
  std::replace(spelled.begin(), spelled.end(), '\\', '/');
  EXPECT_EQ(KillLeftoverProcesses(spelled, 0ms, 10s), 3);
  EXPECT_TRUE(a.WaitForExitWithTimeout(0ms).has_value());
  EXPECT_TRUE(b.WaitForExitWithTimeout(0ms).has_value());
  EXPECT_TRUE(viaShort.WaitForExitWithTimeout(0ms).has_value()) << "a start through the short name survived";
  EXPECT_FALSE(elsewhere.WaitForExitWithTimeout(0ms).has_value()) << "another sing-box.exe was ended";
  EXPECT_FALSE(bystander.WaitForExitWithTimeout(0ms).has_value());
  EXPECT_FALSE(ReadRecord(record / "taskkill").has_value()) << "taskkill was run";
  for (Process* p : {&elsewhere, &bystander}) {
    p->Kill();
    p->WaitForExit();
  }
  EXPECT_EQ(KillLeftoverProcesses(dir / "ours/sing-box.exe", 0ms, 10s), 0);
  // And the other way round: asked by the short name, found by the long.
  Process viaLong = MustLaunch({.program = dir / "ours/sing-box.exe", .args = {"sleep", "30000"}});
  EXPECT_EQ(KillLeftoverProcesses(shortPath, 0ms, 10s), 1);
  EXPECT_TRUE(viaLong.WaitForExitWithTimeout(0ms).has_value());
  for (Process* p : {&a, &b, &viaShort, &viaLong}) {
    p->Kill();
    p->WaitForExit();
  }
}

// schtasks is the system's own, whatever PATH holds first.
TEST(WindowsCommandsTest, SchtasksGetsExactlyItsArguments) {
  const std::string spaced = "C:\\Program Files\\Kestrelon 直播端\\kestrelon.exe";
  // The definition's file is one of the run's own; only its place is known.
  const std::vector<std::string> create = {"/Create", "/TN", "KestrelonClient", "/XML", "", "/F"};
  const std::vector<std::string> remove = {"/Delete", "/TN", "KestrelonClient", "/F"};
  struct Case {
    bool on;
    std::string exitCode;
    std::vector<std::string> args;
    std::string error;  // empty: success
  } cases[] = {
      {true, "0", create, ""},
      {false, "0", remove, ""},
      {false, "1", remove, "schtasks: exit status 1"},
      {true, "-2147024894", create, "schtasks: exit status 2147942402"},  // 0x80070002
  };
  OnPath planted({"schtasks.exe"});
  InSystemFolder schtasks("schtasks.exe");
  TempDir out;
  for (const auto& c : cases) {
    ScopedEnv env("KESTRELON_RECORD", out / "record");
    env.Set("KESTRELON_RECORD_EXIT", c.exitCode);
    std::filesystem::remove(fs::u8path(out / "record"));
    Status s = applyAutoStart(c.on, spaced);
    EXPECT_EQ(s.ok(), c.error.empty()) << s.message();
    EXPECT_EQ(s.message(), c.error);
    auto r = ReadRecord(out / "record");
    ASSERT_TRUE(r.has_value()) << "schtasks was not run";
    EXPECT_EQ(fs::u8path(r->image), schtasks.path()) << "not the system's schtasks";
    std::vector<std::string> args = r->args;
    if (c.on && args.size() == c.args.size()) {
      wchar_t temp[MAX_PATH + 1];
      const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
      EXPECT_THAT(args[4], StartsWith(Utf8(std::wstring(temp, n))));
      EXPECT_FALSE(fs::exists(fs::u8path(args[4]))) << "the definition's file was left behind";
      args[4].clear();
    }
    EXPECT_EQ(args, c.args);
    EXPECT_EQ(r->startup["showWindow"], SW_HIDE);
    EXPECT_EQ(r->startup["stdout"], "char");  // discarded to NUL
  }
}

// Wine's own schtasks and Task Scheduler: the task is made from the
// definition, and what the scheduler stored reads back with the settings the
// client asked for. Wine's scheduler keeps only the settings (its stored
// task has no trigger, principal or command); the definition's other parts
// are the pure function's test. A task made from command-line arguments
// alone is refused here, as wine's schtasks knows no /TR.
TEST(WindowsCommandsTest, TheLogonTaskReadsBackWithItsSettings) {
  wchar_t folder[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  const fs::path stored = fs::path(std::wstring(folder, n)) / L"Tasks" / L"KestrelonClient";
  const std::string exe = "C:\\Program Files\\Kestrelon R&D\\kestrelon.exe";
  Status on = applyAutoStart(true, exe);
  ASSERT_TRUE(on.ok()) << on.message();
  ASSERT_TRUE(fs::exists(stored));
  // Windows keeps it in UTF-16, wine in UTF-8; the parts looked for are ASCII.
  std::string text;
  {
    std::ifstream in(stored, std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), {}};
    const bool wide = raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && raw[1] == '\xFE';
    for (std::size_t i = wide ? 2 : 0; i < raw.size(); i += wide ? 2 : 1) text += raw[i];
  }
  for (const char* want : {"<Priority>4</Priority>", "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
                           "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
                           "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
                           "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " not in:\n" << text;
  }
  // Turned on again, the task is replaced.
  Status again = applyAutoStart(true, exe);
  EXPECT_TRUE(again.ok()) << again.message();
  Status off = applyAutoStart(false, exe);
  EXPECT_TRUE(off.ok()) << off.message();
  EXPECT_FALSE(fs::exists(stored));
}

TEST(WindowsCommandsTest, ASchtasksThatCannotStartIsAFailure) {
  InSystemFolder broken("schtasks.exe", /*runnable=*/false);
  EXPECT_FALSE(applyAutoStart(true, "C:\\k.exe").ok());
  EXPECT_FALSE(applyAutoStart(false, "C:\\k.exe").ok());
}

TEST(WindowsSingleInstanceTest, ALaterCopyRaisesTheFirst) {
  const std::string name = "kestrelon-test-" + std::to_string(::GetCurrentProcessId());
  std::mutex mu;
  std::condition_variable cv;
  int raised = 0;  // guarded by mu
  auto first = SingleInstance::Claim(name, "", [&] {
    std::lock_guard lock(mu);
    ++raised;
    cv.notify_all();
  });
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE((*first)->first());
  for (int i = 1; i <= 2; ++i) {
    auto later = SingleInstance::Claim(name, "", nullptr);
    ASSERT_TRUE(later.ok());
    EXPECT_FALSE((*later)->first());
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return raised == i; }));
  }
  first.value().reset();
  // Once the holder is gone the name is free again.
  auto again = SingleInstance::Claim(name, "", nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->first());
}

// The SID of the user this process runs as.
std::vector<BYTE> UserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, info.data(), size, &size));
  ::CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + ::GetLengthSid(sid));
}

// The holder's event admits this user alone and is owned by it.
TEST(WindowsSingleInstanceTest, TheClaimAdmitsThisUserAlone) {
  const std::string name = "kestrelon-test-dacl-" + std::to_string(::GetCurrentProcessId());
  auto holder = SingleInstance::Claim(name, "", nullptr);
  ASSERT_TRUE(holder.ok()) << holder.status().message();
  ASSERT_TRUE((*holder)->first());
  HANDLE ev = ::OpenEventW(READ_CONTROL, FALSE, (L"Local\\" + std::wstring(name.begin(), name.end())).c_str());
  ASSERT_NE(ev, nullptr) << ::GetLastError();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(ev, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<BYTE> user = UserSid();
  EXPECT_TRUE(owner != nullptr && ::EqualSid(owner, user.data())) << "owned by this user";
  ASSERT_NE(dacl, nullptr) << "a NULL DACL admits everyone";
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_TRUE(::EqualSid(&allowed->SidStart, user.data())) << "the one entry is this user's";
  ::LocalFree(sd);
  ::CloseHandle(ev);
}

// Someone else made the name first: with an owner that is not this user
// (open to everyone, so it opens), or admitting nobody of ours. Either way
// the claim fails, and the squatter's event is not set.
TEST(WindowsSingleInstanceTest, ANameMadeFirstBySomeoneElseIsAFailedClaim) {
  struct Case {
    const char* what;
    WELL_KNOWN_SID_TYPE owner;
    WELL_KNOWN_SID_TYPE admitted;  // WinNullSid: a NULL DACL, everyone admitted
  };
  for (Case k : {Case{"another owner, open to everyone", WinBuiltinAdministratorsSid, WinNullSid},
                 Case{"admits only the system", WinLocalSystemSid, WinLocalSystemSid}}) {
    SCOPED_TRACE(k.what);
    const std::string name = "kestrelon-test-squat-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(static_cast<int>(k.admitted));
    BYTE ownerSid[SECURITY_MAX_SID_SIZE], admittedSid[SECURITY_MAX_SID_SIZE];
    DWORD n1 = sizeof ownerSid, n2 = sizeof admittedSid;
    ASSERT_TRUE(::CreateWellKnownSid(k.owner, nullptr, ownerSid, &n1));
    DWORD aclBuf[64];
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    if (k.admitted == WinNullSid) {
      ASSERT_TRUE(::SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    } else {
      ASSERT_TRUE(::CreateWellKnownSid(k.admitted, nullptr, admittedSid, &n2));
      auto* acl = reinterpret_cast<ACL*>(aclBuf);
      ASSERT_TRUE(::InitializeAcl(acl, sizeof aclBuf, ACL_REVISION));
      ASSERT_TRUE(::AddAccessAllowedAce(acl, ACL_REVISION, EVENT_ALL_ACCESS, admittedSid));
      ASSERT_TRUE(::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    }
    // Wine lets a process name a group of its token as an object's owner;
    // the system, which it is not, only where wine does not check.
    ::SetSecurityDescriptorOwner(&sd, ownerSid, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    const std::wstring wide = L"Local\\" + std::wstring(name.begin(), name.end());
    HANDLE squat = ::CreateEventW(&sa, TRUE, FALSE, wide.c_str());
    if (squat == nullptr) {
      // Refused an owner it cannot name: make the object without one.
      ::SetSecurityDescriptorOwner(&sd, nullptr, FALSE);
      squat = ::CreateEventW(&sa, TRUE, FALSE, wide.c_str());
    }
    ASSERT_NE(squat, nullptr) << ::GetLastError();
    auto claim = SingleInstance::Claim(name, "", [] { ADD_FAILURE() << "raised"; });
    EXPECT_FALSE(claim.ok()) << "a second copy would run beside someone else's event";
    EXPECT_EQ(claim.status().message(), "the instance name is held by another user");
    EXPECT_EQ(::WaitForSingleObject(squat, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the squatter was signalled";
    ::CloseHandle(squat);
  }
}

// A program of this user running below our integrity level made the name
// first (the event labelled lower, or not at all, which counts as medium).
// It must not pass for a running copy: the claim either lies where it cannot
// reach (a private namespace) or fails with the reason, and it is never
// signalled.
TEST(WindowsSingleInstanceTest, ALowerIntegritySquatterIsNoRunningCopy) {
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE label[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_MANDATORY_LABEL)];
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenIntegrityLevel, label, sizeof label, &size));
  ::CloseHandle(token);
  PSID ownLevel = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label)->Label.Sid;
  ASSERT_GT(*::GetSidSubAuthority(ownLevel, *::GetSidSubAuthorityCount(ownLevel) - 1),
            static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID))
      << "the tests run elevated, as the client does";

  std::vector<BYTE> user = UserSid();
  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(user.data(), &text));
  const std::wstring me = text;
  ::LocalFree(text);
  for (const char* sddlLabel : {"S:(ML;;NW;;;ME)", ""}) {
    SCOPED_TRACE(*sddlLabel ? sddlLabel : "unlabelled");
    const std::string name = "kestrelon-test-low-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(std::strlen(sddlLabel));
    // Same owner and entry as a real holder's: only the label differs.
    const std::wstring sddl = L"O:" + me + L"D:(A;;GA;;;" + me + L")" +
                              std::wstring(sddlLabel, sddlLabel + std::strlen(sddlLabel));
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const std::wstring wide = L"Local\\" + std::wstring(name.begin(), name.end());
    HANDLE squat = ::CreateEventW(&sa, TRUE, FALSE, wide.c_str());
    ASSERT_NE(squat, nullptr) << ::GetLastError();

    auto claim = SingleInstance::Claim(name, "", nullptr);
    if (claim.ok()) {
      EXPECT_TRUE((*claim)->first()) << "the squatter was taken for a running copy";
    } else {
      EXPECT_EQ(claim.status().message(), "the instance name is held by a program of lower integrity");
    }
    EXPECT_EQ(::WaitForSingleObject(squat, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the squatter was signalled";
    ::CloseHandle(squat);
    ::LocalFree(sd);
  }
}

}  // namespace
}  // namespace kestrelon::platform
