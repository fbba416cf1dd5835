// Texts, URLs and proxy settings as the WinHTTP client needs them: UTF-8
// to and from WinHTTP's wide strings, the one URL grammar it accepts, and
// the proxy variables' values.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace kestrelon::net::winhttp {

std::wstring Wide(std::string_view s);
std::string Narrow(std::wstring_view s);
// WinHTTP's own message for its error codes, the system's for the rest.
std::string ErrorText(DWORD code);
// "HTTP request failed: " and why.
Status Failed(std::string_view why);

struct Url {
  std::string scheme;     // "http" or "https"
  std::string host;       // lower case, IPv6 without brackets
  int port = 0;           // effective port
  bool explicitPort = false;
  std::string pathQuery;  // from the first "/" or "?", without the fragment; at least "/"

  std::string Authority() const {
    // Built by pieces: GCC 12 warns falsely (-Wrestrict) on "[" + host and
    // ":" + port.
    const bool v6 = host.find(':') != std::string::npos;
    std::string a;
    if (v6) a.push_back('[');
    a += host;
    if (v6) a.push_back(']');
    if (explicitPort) {
      a.push_back(':');
      a += std::to_string(port);
    }
    return a;
  }
  std::string Text() const { return scheme + "://" + Authority() + pathQuery; }
  bool SameOrigin(const Url& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

Result<Url> ParseUrl(std::string_view text);
// A Location value resolved against the URL it came from. Spaces and bytes
// outside ASCII, which some servers send raw, are percent-encoded.
Result<Url> Resolve(const Url& base, std::string_view location);

struct Proxy {
  std::wstring server;  // "host:port" as WinHTTP wants it
  std::wstring user, password;
};

// WinHTTP speaks to HTTP proxies only; a SOCKS or TLS proxy is refused
// rather than bypassed, so a request never leaves by a way the user did not
// choose.
Result<Proxy> ParseProxy(std::string_view value);

}  // namespace kestrelon::net::winhttp
