#include <vector>

#include "platform/env.h"
#include "platform/win32_windows.h"

namespace kestrelon::platform {

// The system's environment block, not the C runtime's copy: names are matched
// without regard to case and values keep every character, whatever the
// console's code page.
std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wname = win32::Wide(name);
  if (wname.empty()) return std::nullopt;
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // 0 is also the length of a variable that is set but empty.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return win32::Utf8(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n counts the terminating NUL here
  }
}

bool HasStandardError() {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  return err != nullptr && err != INVALID_HANDLE_VALUE;
}

}  // namespace kestrelon::platform
