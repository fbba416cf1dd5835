#include <vector>

#include "platform/identity.h"
#include "platform/win32_windows.h"

namespace kestrelon::platform {

std::string MachineGuid() {
  HKEY key = nullptr;
  // The 64-bit view, whatever this program's own width.
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return "";
  }
  std::string guid;
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, L"MachineGuid", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // Room for a terminator the stored value may lack; a value that grows
    // between the two calls counts as unreadable.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = size;
    if (::RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      std::wstring_view value(buf.data(), got / sizeof(wchar_t));
      // As stored, unexpanded, up to the first NUL.
      if (auto nul = value.find(L'\0'); nul != std::wstring_view::npos) value = value.substr(0, nul);
      guid = win32::Utf8(value);
    }
  }
  ::RegCloseKey(key);
  return guid;
}

std::string HostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return "";
  std::vector<wchar_t> buf(size + 1, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return "";
  return win32::Utf8(std::wstring_view(buf.data(), n));
}

std::string DefaultDeviceName() { return "Windows PC"; }

}  // namespace kestrelon::platform
