// Installs the stand-in WebView2 runtime the way the Evergreen runtime is
// recorded: a version under the stable channel's EdgeUpdate client key (per
// machine in the 32-bit view of HKLM, or per user in HKCU) and the
// embedded-browser DLL in <location>\<version>\EBWebView\x64 (the state
// key's "EBWebView" naming <location>\<version> when asked). The keys the
// test made are removed again when the object goes.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "shell/webview2/loader.h"

namespace kestrelon::testing {

class FakeRuntimeInstall {
 public:
  // `standinDll` is the built stand-in; `root` a folder the test owns.
  FakeRuntimeInstall(std::filesystem::path standinDll, std::filesystem::path root)
      : dll_(std::move(standinDll)), root_(std::move(root)) {
    Clear();
  }
  ~FakeRuntimeInstall() { Clear(); }
  FakeRuntimeInstall(const FakeRuntimeInstall&) = delete;
  FakeRuntimeInstall& operator=(const FakeRuntimeInstall&) = delete;

  // Records `version`; with `withDll` the DLL is put where that version's
  // files belong. `view64` writes the per-machine entry to the 64-bit view,
  // where the runtime does not record itself. `inState` records no
  // "location" but the versioned folder under the state key instead.
  void Record(bool perMachine, const std::wstring& version, bool withDll, bool view64 = false,
              bool inState = false) {
    std::filesystem::path location = root_ / (perMachine ? "machine" : "user");
    HKEY key = nullptr;
    REGSAM access = KEY_SET_VALUE | (perMachine ? (view64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY) : 0);
    ::RegCreateKeyExW(perMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, webview2::kClientKey, 0, nullptr, 0,
                      access, nullptr, &key, nullptr);
    SetString(key, L"pv", version);
    if (!inState) SetString(key, L"location", location.wstring());
    ::RegCloseKey(key);
    if (inState) {
      ::RegCreateKeyExW(perMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, webview2::kClientStateKey, 0, nullptr,
                        0, access, nullptr, &key, nullptr);
      SetString(key, L"EBWebView", (location / version).wstring());
      ::RegCloseKey(key);
    }
    if (withDll) {
      std::filesystem::path to = location / version / "EBWebView" / "x64";
      std::filesystem::create_directories(to);
      std::filesystem::copy_file(dll_, to / "EmbeddedBrowserWebView.dll",
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  // Removes every record of the runtime from this machine.
  static void Clear() {
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, webview2::kClientKey, KEY_WOW64_32KEY, 0);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, webview2::kClientKey, KEY_WOW64_64KEY, 0);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, webview2::kClientKey);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, webview2::kClientStateKey, KEY_WOW64_32KEY, 0);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, webview2::kClientStateKey);
  }

 private:
  static void SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
    ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

  std::filesystem::path dll_;
  std::filesystem::path root_;
};

}  // namespace kestrelon::testing
