// Which proxy carries a request, from the usual environment variables.
//
// HTTP_PROXY serves http URLs, HTTPS_PROXY https URLs; NO_PROXY lists targets
// reached directly. Each is read upper case first, and the lower-case
// spelling (http_proxy, https_proxy, no_proxy) is used only when the upper
// case one is unset or empty. ALL_PROXY is not used. A proxy value without a
// scheme means an HTTP proxy ("proxy:3128"); socks5:// and https:// proxies
// are passed on as given.
//
// NO_PROXY is a comma list, each entry trimmed and compared without regard
// to case:
//   "*"                 every target is direct
//   "10.0.0.0/8", "fd00::/8"
//                       an IP target inside the prefix
//   "192.0.2.1", "::2", "[::2]:8080", "192.0.2.1:8080"
//                       that IP target, on that port when one is given
//   "example.com"       example.com and every name under it
//   ".example.com", "*.example.com"
//                       only names under example.com
//   any name with ":port"
//                       the same, on that port only
// Loopback targets (localhost, names under .localhost, 127.0.0.0/8, ::1) are
// always direct, whatever the variables say.
#pragma once

#include <string>
#include <string_view>

namespace kestrelon::net {

struct ProxyConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxyConfig FromEnvironment();

  // The proxy for a request to scheme://host:port, or "" to go direct.
  // `host` is a name or an IP literal without brackets; `port` is the
  // effective port (80 or 443 when the URL gives none).
  std::string ProxyFor(std::string_view scheme, std::string_view host, int port) const;

  // Whether any variable names a proxy; without one, the Windows client
  // follows the system's own proxy settings.
  bool NamesAProxy() const { return !httpProxy.empty() || !httpsProxy.empty(); }
};

// A loopback target (localhost, a name under .localhost, 127.0.0.0/8, ::1),
// which every request reaches directly whatever any proxy setting says.
bool IsLoopbackTarget(std::string_view host);

}  // namespace kestrelon::net
