// Helpers for the tests that run under Windows (wine here): paths of the
// build tree as Windows sees them and whether wine runs the test, beside the
// shared ones (changes to the environment that undo themselves, small waits).
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_env.h"
#include "support/test_support.h"

namespace kestrelon::testing {

// A file of the (Linux) build tree as the Windows program reaches it: wine
// maps the host's root to drive Z:.
inline std::string HostPath(const std::string& unixPath) {
  std::string p = "Z:" + unixPath;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// True when the tests run under wine, which lacks a few Windows features.
inline bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kestrelon::testing
