// The WebView2 loader against registry states made by the test, with the
// stand-in runtime DLL found through them as an installed runtime would be.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "shell/webview2/handler.h"
#include "shell/webview2/loader.h"
#include "platform/win32_windows.h"
#include "shell/webview2/runtime_check.h"
#include "windows/webview2_runtime.h"
#include "windows/windows_test.h"

namespace kestrelon::webview2 {
namespace {

using ::kestrelon::testing::FakeRuntimeInstall;
using ::kestrelon::testing::ReadAll;
using ::kestrelon::testing::ScopedEnv;
using ::kestrelon::testing::TempDir;
using State = InstalledRuntime::State;

std::string Narrow(const wchar_t* w) { return platform::win32::Utf8(w); }

TEST(WebView2Versions, ComparedPartByPartAsNumbers) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int want;
  } cases[] = {
      {L"94.0.992.31", L"94.0.992.31", 0},
      {L"94.0.992.30", L"94.0.992.31", -1},
      {L"94.0.1000.1", L"94.0.992.31", 1},   // numbers, not text
      {L"100.0.0.0", L"94.0.992.31", 1},
      {L"93.0.961.52", L"94.0.992.31", -1},
      {L"94.0.992", L"94.0.992.31", -1},     // malformed sorts below
      {L"94.0.992.31.1", L"94.0.992.31", -1},
      {L"94.0.992.x", L"1.0.0.0", -1},
      {L"", L"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << Narrow(c.a) << " vs " << Narrow(c.b);
  }
}

struct Install {
  bool perMachine;
  const wchar_t* version;
  bool withDll = true;
  bool view64 = false;
  bool inState = false;  // the versioned folder under the state key, no "location"
};

struct StateCase {
  const char* name;
  std::vector<Install> installs;
  State want;
  const wchar_t* wantVersion;  // chosen, or newest seen when outdated
  bool wantPerMachine;
};

class WebView2Loader : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path root_{dir_.str()};
  FakeRuntimeInstall install_{testing::HostPath(KESTRELON_STANDIN_DLL), root_};
};

TEST_F(WebView2Loader, RegistryStates) {
  const StateCase cases[] = {
      {"none", {}, State::kMissing, L"", false},
      {"per-user only", {{false, L"120.0.2210.91"}}, State::kReady, L"120.0.2210.91", false},
      {"per-machine only", {{true, L"120.0.2210.91"}}, State::kReady, L"120.0.2210.91", true},
      {"both: the machine's wins", {{true, L"120.0.2210.91"}, {false, L"121.0.2277.83"}}, State::kReady,
       L"120.0.2210.91", true},
      {"93.x", {{true, L"93.0.961.52"}}, State::kOutdated, L"93.0.961.52", false},
      {"one below the minimum", {{false, L"94.0.992.30"}}, State::kOutdated, L"94.0.992.30", false},
      {"the minimum", {{false, L"94.0.992.31"}}, State::kReady, L"94.0.992.31", false},
      {"a current version", {{true, L"131.0.2903.112"}}, State::kReady, L"131.0.2903.112", true},
      {"recorded, DLL missing", {{true, L"120.0.2210.91", false}}, State::kMissing, L"", false},
      {"machine's DLL missing, user's there", {{true, L"120.0.2210.91", false}, {false, L"119.0.2151.97"}},
       State::kReady, L"119.0.2151.97", false},
      {"machine's outdated, user's current", {{true, L"93.0.961.52"}, {false, L"120.0.2210.91"}}, State::kReady,
       L"120.0.2210.91", false},
      {"both outdated: the newer is named", {{true, L"92.0.902.84"}, {false, L"93.0.961.52"}}, State::kOutdated,
       L"93.0.961.52", false},
      {"left behind by an uninstall", {{true, L"0.0.0.0"}}, State::kMissing, L"", false},
      {"not a version", {{false, L"stable"}}, State::kMissing, L"", false},
      {"per machine in the 64-bit view only", {{true, L"120.0.2210.91", true, true}}, State::kMissing, L"",
       false},
      {"per-user folder in the state key", {{false, L"120.0.2210.91", true, false, true}}, State::kReady,
       L"120.0.2210.91", false},
      {"per-machine folder in the state key", {{true, L"131.0.2903.112", true, false, true}}, State::kReady,
       L"131.0.2903.112", true},
      {"state key's folder without the DLL", {{true, L"120.0.2210.91", false, false, true}}, State::kMissing, L"",
       false},
      {"state key's folder outdated", {{false, L"93.0.961.52", true, false, true}}, State::kOutdated,
       L"93.0.961.52", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntimeInstall::Clear();
    std::filesystem::remove_all(root_ / "machine");
    std::filesystem::remove_all(root_ / "user");
    for (const auto& i : c.installs) install_.Record(i.perMachine, i.version, i.withDll, i.view64, i.inState);

    InstalledRuntime r = FindRuntime();
    EXPECT_EQ(r.state, c.want);
    EXPECT_EQ(r.version, c.wantVersion);
    if (c.want == State::kReady) {
      EXPECT_EQ(r.perMachine, c.wantPerMachine);
      std::filesystem::path want = root_ / (c.wantPerMachine ? "machine" : "user") / c.wantVersion /
                                   "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
      EXPECT_EQ(std::filesystem::path(r.dllPath), want);
    }
    // What the start does: a missing or an outdated runtime gets its box,
    // a ready one goes on.
    const wchar_t* box = RuntimeBoxText(r.state);
    const wchar_t* wantBox = c.want == State::kMissing    ? kMissingRuntimeText
                             : c.want == State::kOutdated ? kOutdatedRuntimeText
                                                          : nullptr;
    EXPECT_EQ(box == nullptr ? "none" : Narrow(box), wantBox == nullptr ? "none" : Narrow(wantBox));
  }
}

TEST_F(WebView2Loader, CreatesTheEnvironmentThroughTheRuntimesExport) {
  std::string log = (root_ / "standin.log").string();
  ScopedEnv env("KESTRELON_STANDIN_LOG", log);
  install_.Record(false, L"120.0.2210.91", true);
  InstalledRuntime r = FindRuntime();
  ASSERT_EQ(r.state, State::kReady);

  std::optional<HRESULT> result;
  bool gotEnvironment = false;
  auto done = MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [&](HRESULT hr, ICoreWebView2Environment* environment) {
        result = hr;
        gotEnvironment = environment != nullptr;
        return S_OK;
      });
  ASSERT_TRUE(CreateEnvironment(r, L"C:\\data\\kestrelon.exe", done.get()).ok());
  // The runtime answers on this thread's message loop.
  for (int i = 0; i < 500 && !result; ++i) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    if (!result) ::Sleep(10);
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, S_OK);
  EXPECT_TRUE(gotEnvironment);
  std::string text = ReadAll(log);
  EXPECT_NE(text.find(R"("userDataFolder":"C:\\data\\kestrelon.exe")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("runtimeType":0)"), std::string::npos) << text;
}

TEST_F(WebView2Loader, ARuntimeThatIsNotReadyCreatesNothing) {
  InstalledRuntime missing;
  auto done = MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [](HRESULT, ICoreWebView2Environment*) { return S_OK; });
  Status s = CreateEnvironment(missing, L"C:\\data", done.get());
  EXPECT_EQ(s.message(), "WebView2 runtime not installed");
}

// The local folder, never the roaming one, whichever account runs the
// client (an elevation over the shoulder brings the admin's own).
TEST(WebView2UserData, AFolderOfTheClientsOwnInTheLocalDataFolder) {
  ScopedEnv env("AppData", "C:\\Users\\someone\\AppData\\Roaming");
  env.Set("LocalAppData", "C:\\Users\\admin\\AppData\\Local");
  EXPECT_EQ(UserDataFolder(), L"C:\\Users\\admin\\AppData\\Local\\KestrelonClient\\WebView2");
}

}  // namespace
}  // namespace kestrelon::webview2
