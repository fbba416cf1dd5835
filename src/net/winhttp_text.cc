// Texts, URLs and proxy settings as the WinHTTP client needs them.
#include "net/winhttp_text.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "net/ip_address.h"
#include "platform/win32_windows.h"

namespace kestrelon::net::winhttp {

std::wstring Wide(std::string_view s) { return platform::win32::Wide(s); }

std::string Narrow(std::wstring_view s) { return platform::win32::Utf8(s); }

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

}  // namespace

std::string ErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "time limit reached";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "could not resolve the host name";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate was refused";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not HTTP";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "cancelled";
    default: break;
  }
  const bool own = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  return platform::win32::ErrorText(code, own ? ::GetModuleHandleW(L"winhttp.dll") : nullptr);
}

Status Failed(std::string_view why) { return Status::Error("HTTP request failed: " + std::string(why)); }

// ---- URLs ----


namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The scheme of an absolute URL, or nullopt for a relative reference.
std::optional<std::string_view> SchemeOf(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(s[i])) return std::nullopt;
  }
  return s.substr(0, colon);
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 32 || c == 127) return Failed("not a valid URL");
  }
  auto scheme = SchemeOf(text);
  if (!scheme || text.substr(scheme->size(), 3) != "://") return Failed("not a valid URL");
  Url u;
  u.scheme = Lower(*scheme);
  if (u.scheme != "http" && u.scheme != "https") return Failed("unsupported URL scheme");
  std::string_view rest = text.substr(scheme->size() + 3);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);
  if (authority.find('@') != std::string_view::npos) return Failed("user names in URLs are not supported");

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Failed("not a valid URL");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Failed("not a valid URL");
      port = after.substr(1);
    }
    if (!ParseIPAddress(host)) return Failed("not a valid URL");
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Failed("URL without host");
  for (char c : host) {
    if (!(IsSchemeChar(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80)) {
      return Failed("not a valid URL");
    }
  }
  u.host = Lower(host);
  u.port = u.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || p > 65535) return Failed("not a valid URL");
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return Failed("not a valid URL");
    u.port = p;
    u.explicitPort = true;
  }
  std::string_view pathQuery = rest.substr(0, std::min(rest.find('#'), rest.size()));
  // Built by pieces: GCC 12 warns falsely (-Wrestrict) on "/" + string here.
  if (pathQuery.empty() || pathQuery.front() != '/') u.pathQuery.push_back('/');
  u.pathQuery.append(pathQuery);
  return u;
}

namespace {

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      auto next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

Result<Url> Resolve(const Url& base, std::string_view location) {
  std::string ref;
  for (unsigned char c : location) {
    if (c < 32 && c != '\t') return Failed("invalid redirect target");
    if (c == ' ' || c >= 0x80) {
      static const char kHex[] = "0123456789ABCDEF";
      ref += '%';
      ref += kHex[c >> 4];
      ref += kHex[c & 15];
    } else if (c != '\t') {
      ref += static_cast<char>(c);
    }
  }
  if (SchemeOf(ref)) return ParseUrl(ref);
  if (ref.starts_with("//")) return ParseUrl(base.scheme + ":" + ref);
  std::string_view r = ref;
  r = r.substr(0, std::min(r.find('#'), r.size()));
  const std::string origin = base.scheme + "://" + base.Authority();
  const std::string_view basePathQuery = base.pathQuery;
  const std::string_view basePath = basePathQuery.substr(0, std::min(basePathQuery.find('?'), basePathQuery.size()));
  if (r.empty()) return ParseUrl(origin + std::string(basePathQuery));
  if (r.front() == '?') return ParseUrl(origin + std::string(basePath) + std::string(r));
  const std::size_t q = std::min(r.find('?'), r.size());
  std::string path(r.substr(0, q));
  if (path.empty() || path.front() != '/') {
    path = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + path;
  }
  return ParseUrl(origin + RemoveDotSegments(path) + std::string(r.substr(q)));
}

// ---- proxies ----


namespace {

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && text::HexValue(s[i + 1]) >= 0 && text::HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(text::HexValue(s[i + 1]) * 16 + text::HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<Proxy> ParseProxy(std::string_view value) {
  std::string_view rest = value;
  if (auto scheme = SchemeOf(value); scheme && value.substr(scheme->size(), 3) == "://") {
    if (Lower(*scheme) != "http") return Failed("proxy scheme " + Lower(*scheme) + " is not supported");
    rest.remove_prefix(scheme->size() + 3);
  }
  rest = rest.substr(0, std::min(rest.find('/'), rest.size()));
  Proxy p;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = info.find(':');
    p.user = Wide(PercentDecode(info.substr(0, colon)));
    if (colon != std::string_view::npos) p.password = Wide(PercentDecode(info.substr(colon + 1)));
  }
  if (rest.empty()) return Failed("invalid proxy");
  // Without a port, the port of the proxy's scheme.
  const bool hasPort = rest.back() != ']' && rest.find(':', rest.front() == '[' ? rest.find(']') : 0) !=
                                                   std::string_view::npos;
  p.server = Wide(std::string(rest) + (hasPort ? "" : ":80"));
  return p;
}

}  // namespace kestrelon::net::winhttp
