// The small helpers every interface of the stand-in runtime uses (standin.h).
#include <windows.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "standin.h"

namespace standin::internal {

std::string Utf8(const wchar_t* w) {
  if (w == nullptr) return "";
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring Wide(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Env(const char* name) {
  char buffer[4096];
  DWORD n = ::GetEnvironmentVariableA(name, buffer, sizeof(buffer));
  return n > 0 && n < sizeof(buffer) ? std::string(buffer, n) : std::string();
}

LPWSTR TaskString(const std::string& s) {
  std::wstring w = Wide(s);
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return out;
}

namespace {
const auto kStart = std::chrono::steady_clock::now();
std::mutex logMu;
}  // namespace

void Log(json line) {
  static const std::string path = Env("KESTRELON_STANDIN_LOG");
  if (path.empty()) return;
  line["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
  std::lock_guard<std::mutex> lock(logMu);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << line.dump() << "\n";
}

bool Lacks(const char* name) {
  // Appended, not prefixed: GCC 12 warns falsely (-Wrestrict) on "," + a temporary here.
  static const std::string lacks = std::string(",").append(Env("KESTRELON_STANDIN_LACKS")).append(",");
  return lacks.find(std::string(",") + name + ",") != std::string::npos;
}

HRESULT KWV2_CALL NotImplemented() { return E_NOTIMPL; }

}  // namespace standin::internal
