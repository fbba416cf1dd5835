#include <cstdint>
#include <string>

#include "platform/autostart.h"
#include "platform/process.h"

namespace kestrelon::platform {

// schtasks is found on the search path and started hidden, its output
// discarded; only its exit code counts.
Status applyAutoStart(bool on, const std::string& exePath) {
  auto code = RunAndWait("schtasks", SchtasksArguments(on, exePath));
  if (!code.ok()) return code.status();
  // Exit codes are unsigned on Windows (schtasks reports HRESULTs).
  if (*code != 0) return Status::Error("schtasks: exit status " + std::to_string(static_cast<std::uint32_t>(*code)));
  return Status::OK();
}

}  // namespace kestrelon::platform
