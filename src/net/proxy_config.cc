#include "net/proxy_config.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "net/ip_address.h"
#include "platform/env.h"

namespace kestrelon::net {
namespace {

std::string FirstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    std::optional<std::string> v = platform::GetEnv(name);
    if (v && !v->empty()) return *v;
  }
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int> ParseNumber(std::string_view s, int max) {
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0 || n > max) return std::nullopt;
  return n;
}

std::optional<int> ParsePort(std::string_view s) { return ParseNumber(s, 65535); }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// One NO_PROXY entry against the target; `ip` is set when the target is an
// IP literal.
bool EntryMatches(std::string_view entry, std::string_view host, int port,
                  const std::optional<IPAddress>& ip) {
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = ParseIPAddress(entry.substr(0, slash));
    auto bits = ParseNumber(entry.substr(slash + 1), 128);
    if (!net || !bits || !ip) return false;
    return ip->InPrefix(*net, *bits);
  }

  // Split an optional port off: "[v6]:p", "v4:p", "name:p". A bare IPv6
  // literal has several colons and no port.
  std::string_view name = entry;
  std::optional<int> wantPort;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      wantPort = ParsePort(rest.substr(1));
      if (!wantPort) return false;
    }
  } else if (auto colon = entry.rfind(':');
             colon != std::string_view::npos && entry.find(':') == colon) {
    name = entry.substr(0, colon);
    wantPort = ParsePort(entry.substr(colon + 1));
    if (!wantPort) return false;
  }
  if (name.empty()) return false;
  if (wantPort && *wantPort != port) return false;

  if (auto entryIp = ParseIPAddress(name)) return ip && *ip == *entryIp;

  // "*.example.com" and ".example.com" match only names under example.com;
  // a plain "example.com" matches itself too.
  if (name.substr(0, 2) == "*.") name.remove_prefix(1);
  const bool matchSelf = name.front() != '.';
  std::string_view bare = matchSelf ? name : name.substr(1);
  if (bare.empty()) return false;
  if (matchSelf && host == bare) return true;
  return host.size() > bare.size() && EndsWith(host, bare) &&
         host[host.size() - bare.size() - 1] == '.';
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.httpProxy = FirstSet("HTTP_PROXY", "http_proxy");
  c.httpsProxy = FirstSet("HTTPS_PROXY", "https_proxy");
  c.noProxy = FirstSet("NO_PROXY", "no_proxy");
  return c;
}

bool IsLoopbackTarget(std::string_view host) {
  std::string target = Lower(Trim(host));
  while (!target.empty() && target.back() == '.') target.pop_back();
  // The engine's control interface lives on loopback; a proxy could neither
  // reach it nor should it see the secret that guards it.
  if (target == "localhost" || EndsWith(target, ".localhost")) return true;
  std::optional<IPAddress> ip = ParseIPAddress(target);
  return ip && ip->IsLoopback();
}

std::string ProxyConfig::ProxyFor(std::string_view scheme, std::string_view host, int port) const {
  const std::string lowScheme = Lower(scheme);
  const std::string* proxy = nullptr;
  if (lowScheme == "http") {
    proxy = &httpProxy;
  } else if (lowScheme == "https") {
    proxy = &httpsProxy;
  }
  if (proxy == nullptr || proxy->empty()) return {};

  std::string target = Lower(Trim(host));
  while (!target.empty() && target.back() == '.') target.pop_back();
  if (target.empty()) return {};
  std::optional<IPAddress> ip = ParseIPAddress(target);
  if (IsLoopbackTarget(target)) return {};

  std::string_view rest = noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = Lower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return {};
    if (EntryMatches(entry, target, port, ip)) return {};
  }
  return *proxy;
}

}  // namespace kestrelon::net
