#include "store/directories.h"

#include "platform/digest.h"
#include "platform/identity.h"
#include "platform/paths.h"

namespace kestrelon::store {

std::string exeDir() {
  std::string exe = platform::ExecutablePath();
  if (exe.empty()) return ".";
  return platform::DirName(exe);
}

std::string dataDir() {
  std::string base = platform::RoamingDataFolder();
  if (base.empty()) base = exeDir();
  return platform::JoinPath(base, "KestrelonClient");
}

std::string deviceIDFrom(const std::string& machineGuid, const std::string& hostName) {
  auto digest = platform::Sha256("kestrelon|" + machineGuid + "|" + hostName);
  return platform::HexLower(digest.data(), digest.size()).substr(0, 32);
}

std::string deviceID() { return deviceIDFrom(platform::MachineGuid(), platform::HostName()); }

std::string deviceName() {
  std::string host = platform::HostName();
  return host.empty() ? platform::DefaultDeviceName() : host;
}

}  // namespace kestrelon::store
