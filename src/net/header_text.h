// The rules a request's method and headers must meet, and the header-name
// comparison HTTP asks for: the same for both platforms' clients.
#pragma once

#include <string_view>

namespace kestrelon::net {

// ASCII case only: header names are ASCII.
bool EqualsNoCase(std::string_view a, std::string_view b);
// An HTTP token, as a method or header name must be.
bool IsToken(std::string_view s);
// A value with CR, LF or NUL would end the header early or split it.
bool HasLineBreak(std::string_view s);

}  // namespace kestrelon::net
