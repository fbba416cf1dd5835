// The runtime check before the window, with no runtime recorded: the box and
// its buttons, the bootstrapper downloaded from a local server, what the
// download says it is, and the held download that cannot be swapped between
// check and run. Every program served is unsigned (the tests' own child,
// which records any run, or a copy of it with a version resource), so it
// must be refused, removed and never run. Needs a display: message boxes
// are windows.
// Winsock before windows.h, which would bring in the old header.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>

#include "platform/win32_windows.h"
#include "shell/webview2/runtime_check.h"
#include "windows/webview2_runtime.h"
#include "windows/windows_test.h"
#include "winsock-http/server.h"

namespace kestrelon::webview2 {
namespace {

using ::kestrelon::testing::FakeRuntimeInstall;
using ::kestrelon::testing::ReadAll;
using ::kestrelon::testing::ScopedEnv;
using ::kestrelon::testing::TempDir;
using platform::win32::Utf8;

// Waits for the message box titled `title`, returns its text and presses
// `button`; "" when none came.
std::string Answer(const wchar_t* title, int button) {
  for (int i = 0; i < 300; ++i) {
    HWND box = ::FindWindowW(L"#32770", title);
    if (box != nullptr) {
      wchar_t text[1024] = {};
      ::GetDlgItemTextW(box, 0xFFFF, text, 1024);
      ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
      return Utf8(text);
    }
    ::Sleep(100);
  }
  return "";
}

std::filesystem::path TempFolder() {
  wchar_t folder[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
  return std::filesystem::path(std::wstring(folder, n));
}

// The download folders left in the temporary folder.
int DownloadFolders() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(TempFolder())) {
    n += e.path().filename().wstring().rfind(L"kestrelon-setup-", 0) == 0;
  }
  return n;
}

class RuntimeCheck : public ::testing::Test {
 protected:
  void SetUp() override { FakeRuntimeInstall::Clear(); }
};

TEST_F(RuntimeCheck, CancelEndsTheStart) {
  auto boxes = std::async(std::launch::async, [] { return Answer(kMissingRuntimeTitle, IDCANCEL); });
  auto r = EnsureRuntime("http://127.0.0.1:9/never");
  EXPECT_EQ(boxes.get(), Utf8(kMissingRuntimeText));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), kRuntimeNotInstalled);
  // The program ends with 0 on this alone: the user's own choice.
  EXPECT_TRUE(r.status().IsDeclined());
}

TEST_F(RuntimeCheck, ADownloadThatIsNotMicrosoftsBootstrapperIsRemovedAndNeverRun) {
  struct Case {
    const char* name;
    int status;
    const char* program;   // served with status 200
    const char* errorHas;  // in the Error box and the start's error
  } cases[] = {
      // Refused for what it says it is, before its signature is looked at.
      {"another program of Microsoft's", 200, KESTRELON_FIXTURE_OTHER_MICROSOFT_PROGRAM,
       "is \"Windows host process (Rundll32)\", not the WebView2 runtime's installer"},
      {"a program that does not say what it is", 200, KESTRELON_TEST_CHILD, "does not say what it is"},
      // Says it is the bootstrapper, but Microsoft did not sign it.
      {"the bootstrapper's name, unsigned", 200, KESTRELON_FIXTURE_EDGE_UPDATE_SETUP, "signature"},
      {"not found", 404, nullptr, "HTTP status 404"},
  };
  TempDir dir;
  std::string record = dir / "ran.json";
  ScopedEnv env("KESTRELON_RECORD", record);
  // What another program left at the name the download once had: neither
  // written through nor removed.
  const std::filesystem::path planted = TempFolder() / kBootstrapperName;
  std::ofstream(planted, std::ios::binary) << "planted";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = c.program ? ReadAll(testing::HostPath(c.program)) : "no such file";
    ASSERT_FALSE(program.empty());
    std::atomic<int> requests{0};
    winsock_http::Server server([&](const winsock_http::Request&, winsock_http::Response& res) {
      ++requests;
      res.status = c.status;
      res.body = program;
    });
    ASSERT_EQ(server.Listen("127.0.0.1", 0), "");
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/setup";

    auto boxes = std::async(std::launch::async, [] {
      std::string first = Answer(kMissingRuntimeTitle, IDOK);
      std::string error = Answer(kErrorTitle, IDOK);
      return std::make_pair(first, error);
    });
    auto r = EnsureRuntime(url);
    auto [first, error] = boxes.get();
    EXPECT_EQ(first, Utf8(kMissingRuntimeText));
    EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find(c.errorHas), std::string::npos) << r.status().message();
    // A refused download is a failed start, which whatever started the
    // program must be able to tell from the user's Cancel.
    EXPECT_FALSE(r.status().IsDeclined());
    EXPECT_EQ(requests.load(), 1);
    EXPECT_EQ(ReadAll(planted.string()), "planted");
    EXPECT_EQ(DownloadFolders(), 0) << "the download was left behind";
    EXPECT_FALSE(std::filesystem::exists(record)) << "the download was run";
  }
  std::filesystem::remove(planted);
}

// What the held program says it is decides: the updater's setup under
// either name the bootstrapper has carried passes; another program, one
// that says nothing, and bytes whose headers point past their end are
// refused, without reading beyond what is held.
TEST(BootstrapperProduct, OnlyTheEdgeUpdatersSetupPasses) {
  const std::string edge = ReadAll(testing::HostPath(KESTRELON_FIXTURE_EDGE_UPDATE_SETUP));
  const std::wstring_view key = L"VS_VERSION_INFO";
  const std::size_t version = edge.find(std::string(reinterpret_cast<const char*>(key.data()), key.size() * 2));
  ASSERT_NE(version, std::string::npos);
  constexpr const char* kSaysNothing = "does not say what it is";
  struct Case {
    const char* name;
    std::string bytes;
    const char* errorHas;  // nullptr: it passes
  } cases[] = {
      {"Microsoft Edge Update Setup", edge, nullptr},
      {"Microsoft Edge WebView2 Update Setup",
       ReadAll(testing::HostPath(KESTRELON_FIXTURE_EDGE_WEBVIEW2_UPDATE_SETUP)), nullptr},
      {"another program of Microsoft's", ReadAll(testing::HostPath(KESTRELON_FIXTURE_OTHER_MICROSOFT_PROGRAM)),
       "\"Windows host process (Rundll32)\""},
      {"no version resource", ReadAll(testing::HostPath(KESTRELON_TEST_CHILD)), kSaysNothing},
      {"cut inside its version resource", edge.substr(0, version + key.size() * 2), kSaysNothing},
      {"headers alone", edge.substr(0, 1024), kSaysNothing},
      {"not a program", "MZ" + std::string(200, '\xff'), kSaysNothing},
      {"empty", "", kSaysNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = HeldDownload::Save(c.bytes, kBootstrapperName);
    ASSERT_TRUE(held.ok()) << held.status().message();
    Status s = VerifyBootstrapperProduct(held->handle());
    if (c.errorHas == nullptr) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.message().find(c.errorHas), std::string::npos) << s.message();
    }
  }
}

// From the check to the run nobody can change what was checked: the file
// cannot be opened for writing, deleted, or replaced by a rename.
TEST(HeldDownload, CannotBeSwappedWhileHeld) {
  std::filesystem::path folder;
  {
    auto held = HeldDownload::Save("checked bytes", kBootstrapperName);
    ASSERT_TRUE(held.ok()) << held.status().message();
    const std::wstring path = held->path();
    folder = std::filesystem::path(path).parent_path();
    EXPECT_EQ(folder.parent_path(), TempFolder().parent_path()) << "not in the temporary folder";
    EXPECT_EQ(DownloadFolders(), 1) << "not in a folder of its own";
    EXPECT_EQ(ReadAll(Utf8(path)), "checked bytes");

    HANDLE w = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE) << "opened for writing";
    if (w != INVALID_HANDLE_VALUE) ::CloseHandle(w);
    EXPECT_FALSE(::DeleteFileW(path.c_str())) << "deleted";
    const std::wstring other = folder.wstring() + L"\\other.exe";
    std::ofstream(std::filesystem::path(other), std::ios::binary) << "swapped";
    EXPECT_FALSE(::MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) << "replaced";
    EXPECT_FALSE(::MoveFileExW(path.c_str(), (path + L".old").c_str(), 0)) << "renamed away";
    EXPECT_EQ(ReadAll(Utf8(path)), "checked bytes");
    ::DeleteFileW(other.c_str());
  }
  EXPECT_FALSE(std::filesystem::exists(folder)) << "left behind";
}

}  // namespace
}  // namespace kestrelon::webview2
