#include <arpa/inet.h>

#include "platform/net_address.h"

namespace kestrelon::platform {

bool IsIPAddressLiteral(const std::string& text) {
  unsigned char buf[16];
  if (text.find('%') != std::string::npos) return false;  // zones are not addresses here
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace kestrelon::platform
