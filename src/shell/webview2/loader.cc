#include "shell/webview2/loader.h"

#include <cstdio>
#include <cwchar>
#include <optional>
#include <vector>

#include "platform/paths.h"
#include "platform/win32_windows.h"

namespace kestrelon::webview2 {
namespace {

using platform::win32::ErrorText;
using platform::win32::Utf8;
using platform::win32::Wide;

std::optional<std::vector<unsigned long long>> ParseVersion(const std::wstring& v) {
  std::vector<unsigned long long> parts;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned long long n = 0;
    while (i < v.size() && v[i] >= L'0' && v[i] <= L'9' && i - start < 10) n = n * 10 + (v[i++] - L'0');
    if (i == start) return std::nullopt;
    parts.push_back(n);
    if (i == v.size()) break;
    if (v[i] != L'.') return std::nullopt;
    ++i;
  }
  if (parts.size() != 4) return std::nullopt;
  return parts;
}

std::optional<std::wstring> ReadString(HKEY root, REGSAM view, const wchar_t* subkey, const wchar_t* name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return std::nullopt;
  wchar_t buffer[1024];
  DWORD size = sizeof(buffer) - sizeof(wchar_t);
  DWORD type = 0;
  LSTATUS r = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  ::RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  std::wstring value(buffer, size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

std::wstring KnownFolder(const wchar_t* variable, const wchar_t* below) {
  wchar_t buffer[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableW(variable, buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"";
  return std::wstring(buffer, n) + below;
}

struct Candidate {
  std::wstring version;
  std::wstring dll;
  bool perMachine;
};

// One install as recorded: its version, and where its files are ("location"
// when recorded, else the state key's versioned folder, else the folder that
// install kind uses).
std::optional<Candidate> Recorded(bool perMachine) {
  HKEY root = perMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  REGSAM view = perMachine ? KEY_WOW64_32KEY : 0;
  auto version = ReadString(root, view, kClientKey, L"pv");
  // An uninstalled runtime may leave its key behind with no or a zero version.
  if (!version || !ParseVersion(*version) || CompareVersions(*version, L"0.0.0.0") == 0) return std::nullopt;
  auto dllIn = [&](std::wstring folder) {
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  };
  std::wstring folder = ReadString(root, view, kClientKey, L"location").value_or(L"");
  if (folder.empty()) {
    // The versioned folder itself; taken only when it is the recorded
    // version's, so the version we compare is the one we load.
    std::wstring versioned = ReadString(root, view, kClientStateKey, L"EBWebView").value_or(L"");
    while (!versioned.empty() && (versioned.back() == L'\\' || versioned.back() == L'/')) versioned.pop_back();
    const std::size_t sep = versioned.find_last_of(L"\\/");
    if (sep != std::wstring::npos && ::lstrcmpiW(versioned.c_str() + sep + 1, version->c_str()) == 0) {
      return Candidate{*version, dllIn(versioned), perMachine};
    }
  }
  if (folder.empty()) {
    folder = perMachine ? KnownFolder(L"ProgramFiles(x86)", L"\\Microsoft\\EdgeWebView\\Application")
                        : KnownFolder(L"LOCALAPPDATA", L"\\Microsoft\\EdgeWebView\\Application");
  }
  if (folder.empty()) return std::nullopt;
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return Candidate{*version, dllIn(folder + L"\\" + *version), perMachine};
}

bool IsFile(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The creation function that EmbeddedBrowserWebView.dll exports.
using CreateInternal = HRESULT(__stdcall*)(bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder,
                                           IUnknown* environmentOptions,
                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
constexpr const char* kCreateExport = "CreateWebViewEnvironmentWithOptionsInternal";
constexpr int kRuntimeInstalled = 0;

}  // namespace

int CompareVersions(const std::wstring& a, const std::wstring& b) {
  auto pa = ParseVersion(a), pb = ParseVersion(b);
  if (!pa || !pb) return pa ? 1 : (pb ? -1 : 0);
  return *pa < *pb ? -1 : (*pa > *pb ? 1 : 0);
}

InstalledRuntime FindRuntime() {
  InstalledRuntime found;
  bool seenOlder = false;
  for (bool perMachine : {true, false}) {
    auto c = Recorded(perMachine);
    if (!c || !IsFile(c->dll)) continue;
    if (CompareVersions(c->version, kMinimumRuntime) < 0) {
      if (!seenOlder || CompareVersions(c->version, found.version) > 0) found.version = c->version;
      seenOlder = true;
      continue;
    }
    found.state = InstalledRuntime::State::kReady;
    found.version = c->version;
    found.dllPath = c->dll;
    found.perMachine = c->perMachine;
    return found;
  }
  if (seenOlder) found.state = InstalledRuntime::State::kOutdated;
  return found;
}

Status CreateEnvironment(const InstalledRuntime& runtime, const std::wstring& userDataFolder,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (runtime.state != InstalledRuntime::State::kReady) return Status::Error("WebView2 runtime not installed");
  HMODULE dll = ::LoadLibraryExW(runtime.dllPath.c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll == nullptr) {
    return Status::Error("cannot load the WebView2 runtime (" + Utf8(runtime.dllPath) +
                         "): " + ErrorText(::GetLastError()));
  }
  auto create = reinterpret_cast<CreateInternal>(reinterpret_cast<void*>(::GetProcAddress(dll, kCreateExport)));
  if (create == nullptr) return Status::Error("the WebView2 runtime has no " + std::string(kCreateExport));
  HRESULT hr = create(true, kRuntimeInstalled, userDataFolder.c_str(), nullptr, done);
  if (FAILED(hr)) {
    // The runtime's own code, as the shell reports a failed completion: it
    // is what a support request needs, whichever way creation failed.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return Status::Error("cannot create the WebView2 environment: " + ErrorText(static_cast<DWORD>(hr)) +
                         " (HRESULT " + code + ")");
  }
  return Status::OK();
}

std::wstring UserDataFolder() {
  std::string base = platform::LocalDataFolder();
  if (base.empty()) base = platform::DirName(platform::ExecutablePath());
  return Wide(platform::JoinPath(platform::JoinPath(base, "KestrelonClient"), "WebView2"));
}

}  // namespace kestrelon::webview2
