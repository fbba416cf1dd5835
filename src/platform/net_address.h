// Reading network addresses in their textual form.
#pragma once

#include <string>

namespace kestrelon::platform {

// True for a dotted-decimal IPv4 or a textual IPv6 address without a zone.
bool IsIPAddressLiteral(const std::string& text);

}  // namespace kestrelon::platform
