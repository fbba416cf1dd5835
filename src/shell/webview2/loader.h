// Finding the installed Evergreen WebView2 runtime and creating a web-view
// environment from it, without Microsoft's loader library.
//
// The runtime records its version under the EdgeUpdate client key of the
// stable WebView2 channel: per machine in the 32-bit registry view of
// HKEY_LOCAL_MACHINE, per user in HKEY_CURRENT_USER. The machine-wide install
// is preferred, as the published loader does. The files are in the client
// key's "location", else in the versioned folder of the state key, else in
// the folder that install kind uses. A recorded version is taken only when
// its embedded-browser DLL exists.
#pragma once

#include <string>

#include "base/status.h"
#include "shell/webview2/binding.h"

namespace kestrelon::webview2 {

// The oldest runtime whose interfaces this shell needs.
inline constexpr const wchar_t* kMinimumRuntime = L"94.0.992.31";

// The registry key, under HKLM (32-bit view) or HKCU, of the stable channel.
inline constexpr const wchar_t* kClientKey =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Its state key, where some installs record the versioned folder (value
// "EBWebView") instead of a "location" under the client key.
inline constexpr const wchar_t* kClientStateKey =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Compares two dotted versions "a.b.c.d" part by part as numbers: -1, 0 or
// 1. A version that does not parse (four decimal parts) sorts below all.
int CompareVersions(const std::wstring& a, const std::wstring& b);

struct InstalledRuntime {
  enum class State {
    kMissing,   // nothing recorded, or nothing whose DLL is there
    kOutdated,  // only versions older than kMinimumRuntime
    kReady,
  };
  State state = State::kMissing;
  std::wstring version;   // of the runtime chosen (kReady) or the newest seen
  std::wstring dllPath;   // kReady: the embedded-browser DLL, full path
  bool perMachine = false;
};

// Reads the registry and the file system; never fails.
InstalledRuntime FindRuntime();

// Loads the runtime's DLL by its full path (its own folder and System32
// only for what it needs in turn) and starts creating an environment whose
// user data lives in `userDataFolder`. `done` is invoked on this thread's
// message loop with the outcome. The DLL stays loaded for the process.
Status CreateEnvironment(const InstalledRuntime& runtime, const std::wstring& userDataFolder,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

// The web view's user-data folder: KestrelonClient\WebView2 in the local
// application-data folder (the program's folder when there is none).
// Microsoft advises against a roaming folder for it: the runtime may fail
// on a redirected or synchronised profile, leaving a blank window, and
// its cache has no use on another machine. One folder of the client's own,
// so the uninstaller's purge removes it.
std::wstring UserDataFolder();

}  // namespace kestrelon::webview2
