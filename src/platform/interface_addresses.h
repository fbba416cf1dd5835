// The addresses the machine's own network interfaces carry, so that the
// client can tell the engine which sources are the machine's.
#pragma once

#include <string>
#include <vector>

namespace kestrelon::platform {

struct InterfaceAddress {
  std::string interfaceName;
  std::string address;  // dotted IPv4 or textual IPv6, no prefix, no zone
  bool ipv6 = false;
  // A TUN device: a tunnel's own address (ours, the hold's, another VPN's),
  // not one of the machine's networks.
  bool tunnel = false;
};

// Every unicast address of every interface that is up, loopback and
// link-local addresses left out. Empty when the system cannot tell, and on
// Windows, where the engine's routes decide by destination and the client's
// own filters cover sources.
std::vector<InterfaceAddress> InterfaceAddresses();

}  // namespace kestrelon::platform
