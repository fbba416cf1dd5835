#include "net/ip_address.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace kestrelon::net {
namespace {

constexpr std::array<std::uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ParseIPv4(std::string_view s, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && IsDigit(s[n])) {
      value = value * 10 + (s[n] - '0');
      if (++n > 3) return false;
    }
    // A leading zero could be read as octal by other parsers; refuse it.
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  return s.empty();
}

bool ParseIPv6(std::string_view s, std::uint8_t* out) {
  std::uint8_t buf[16] = {};
  int len = 0;         // bytes filled
  int ellipsis = -1;   // where "::" stands, in bytes
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      std::memcpy(out, buf, 16);
      return true;
    }
  }
  while (len < 16) {
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 5 && text::HexValue(s[n]) >= 0) {
      value = value * 16 + text::HexValue(s[n]);
      ++n;
    }
    if (n == 0 || n > 4) return false;
    if (n < s.size() && s[n] == '.') {
      // The dotted IPv4 tail fills the last four bytes.
      if ((ellipsis < 0 && len != 12) || len + 4 > 16 || !ParseIPv4(s, buf + len)) return false;
      len += 4;
      s = {};
      break;
    }
    buf[len] = static_cast<std::uint8_t>(value >> 8);
    buf[len + 1] = static_cast<std::uint8_t>(value);
    len += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = len;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (len < 16) {
    if (ellipsis < 0) return false;
    int moved = len - ellipsis;
    std::memmove(buf + 16 - moved, buf + ellipsis, moved);
    std::memset(buf + ellipsis, 0, 16 - moved - ellipsis);
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  std::memcpy(out, buf, 16);
  return true;
}

}  // namespace

bool IPAddress::IsIPv4() const {
  return std::equal(kV4Prefix.begin(), kV4Prefix.end(), bytes.begin());
}

bool IPAddress::IsLoopback() const {
  if (IsIPv4()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IPAddress::InPrefix(const IPAddress& network, int bits) const {
  if (network.IsIPv4()) {
    if (!IsIPv4() || bits < 0 || bits > 32) return false;
    bits += 96;
  } else if (IsIPv4() || bits < 0 || bits > 128) {
    return false;
  }
  int whole = bits / 8;
  if (!std::equal(bytes.begin(), bytes.begin() + whole, network.bytes.begin())) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (bytes[whole] & mask) == (network.bytes[whole] & mask);
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  IPAddress ip;
  if (text.find(':') == std::string_view::npos) {
    std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.bytes.begin());
    if (!ParseIPv4(text, ip.bytes.data() + 12)) return std::nullopt;
    return ip;
  }
  if (!ParseIPv6(text, ip.bytes.data())) return std::nullopt;
  return ip;
}

}  // namespace kestrelon::net
