// Ending TCP connections that can no longer carry anything.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace kestrelon::platform {

// Ends every TCP connection of this machine whose local address is one of
// `addresses` (numeric IPv4 or IPv6, no prefix length): their programs learn
// at once that the connection is gone and can open a new one, instead of
// writing into it until a timeout. Numbers only; anything else is refused.
Status AbortTcpConnectionsFrom(const std::vector<std::string>& addresses);

// True when `text` is written as a numeric IPv4 or IPv6 address could be:
// digits, hexadecimal letters, dots and colons, at most 45 of them.
bool LooksNumericAddress(const std::string& text);

}  // namespace kestrelon::platform
