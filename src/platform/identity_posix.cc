#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "platform/identity.h"

namespace kestrelon::platform {

std::string MachineGuid() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream s;
    s << in.rdbuf();
    std::string id = s.str();
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    if (!id.empty()) return id;
  }
  return "";
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

std::string DefaultDeviceName() { return "Linux PC"; }

}  // namespace kestrelon::platform
