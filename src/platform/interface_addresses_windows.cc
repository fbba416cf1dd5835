#include "platform/interface_addresses.h"

namespace kestrelon::platform {

// No rules order the routes there: the engine's adapter takes traffic by
// destination, and what is sent from the network card's own address is
// the client's filters' to refuse.
std::vector<InterfaceAddress> InterfaceAddresses() { return {}; }

}  // namespace kestrelon::platform
