#include <cstdint>
#include <string>

#include "platform/autostart.h"
#include "platform/process.h"
#include "platform/win32_windows.h"

namespace kestrelon::platform {

// The system's own schtasks, started hidden, its output discarded; only its
// exit code counts.
Status applyAutoStart(bool on, const std::string& exePath) {
  const std::string schtasks = win32::Utf8(win32::SystemProgram(L"schtasks.exe"));
  if (schtasks.empty()) return Status::Error("schtasks: the system folder is unknown");
  auto code = RunAndWait(schtasks, SchtasksArguments(on, exePath));
  if (!code.ok()) return code.status();
  // Exit codes are unsigned on Windows (schtasks reports HRESULTs).
  if (*code != 0) return Status::Error("schtasks: exit status " + std::to_string(static_cast<std::uint32_t>(*code)));
  return Status::OK();
}

}  // namespace kestrelon::platform
