#include "platform/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>

namespace kestrelon::platform {
namespace {

// The TUN driver gives each of its devices this attribute.
bool IsTun(const char* name) { return ::access((std::string("/sys/class/net/") + name + "/tun_flags").c_str(), F_OK) == 0; }

}  // namespace

std::vector<InterfaceAddress> InterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const in_addr a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
      const std::uint32_t host = ntohl(a.s_addr);
      // 169.254.0.0/16 never leaves the link; 127/8 is loopback.
      if ((host >> 16) == 0xa9fe || (host >> 24) == 127) continue;
      if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) continue;
      out.push_back({it->ifa_name, text, false, IsTun(it->ifa_name)});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_MULTICAST(&a)) continue;
      if (::inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) continue;
      out.push_back({it->ifa_name, text, true, IsTun(it->ifa_name)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace kestrelon::platform
