// IP address literals as they appear in URLs, proxy exclusions and the
// egress probe's answer: dotted-decimal IPv4 or textual IPv6, no zone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrelon::net {

struct IPAddress {
  // IPv4 is held in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so an IPv4
  // address and its mapped spelling compare equal.
  std::array<std::uint8_t, 16> bytes{};

  bool IsIPv4() const;      // also true for the mapped spelling
  bool IsLoopback() const;  // 127.0.0.0/8 or ::1
  // True when the first `bits` bits equal those of `network`; an IPv4 prefix
  // (is_v4 network, bits <= 32) only matches IPv4 addresses.
  bool InPrefix(const IPAddress& network, int bits) const;
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// Strict: four decimal parts of 0..255 without leading zeros, or IPv6 groups
// of at most four hex digits with at most one "::" and an optional trailing
// IPv4 part. Brackets, zones ("%eth0") and surrounding space are refused.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

}  // namespace kestrelon::net
