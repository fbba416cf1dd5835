// Built on every platform, so its test runs here too; only the Windows build
// runs schtasks with it.
#include "platform/autostart.h"

namespace kestrelon::platform {

std::vector<std::string> SchtasksArguments(bool on, const std::string& exePath) {
  if (!on) return {"/Delete", "/TN", "KestrelonClient", "/F"};
  return {"/Create", "/TN", "KestrelonClient", "/TR", "\"" + exePath + "\"", "/SC", "ONLOGON", "/RL", "HIGHEST", "/F"};
}

}  // namespace kestrelon::platform
