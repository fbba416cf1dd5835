// The client's own firewall filters while connected on Windows: the
// engine's filters live in a session that ends with its process, and the
// holding engine has none, so during every restart and while only the hold
// runs nothing but routes stood between the user's traffic and the network
// card. These filters stay for the whole connection: loopback, the tunnel
// adapters, the engine's own program (its dial to the server), DHCP and
// neighbour discovery, and the card's own subnets (a printer, the router's
// page) are let through; name lookups outside the tunnel and everything
// else are refused, sockets bound to the card's address included (the
// filters judge the interface a packet takes, not its source).
//
// The list is built by a pure function of what the machine has, so it is
// tested anywhere; LeakFilters applies it (Windows Filtering Platform).
// Elsewhere LeakFilters does nothing and the adapter look-ups find nothing:
// Linux keeps its traffic in with the engine's and the hold's own routing
// rules, which outlive neither the connection nor a restart unnoticed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace kestrelon::platform {

struct IpPrefix {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  int bits = 0;
  bool operator==(const IpPrefix&) const = default;
};

// What the filters are built from.
struct LeakFilterInputs {
  // The engine's program file: the engine and the holding engine run it.
  std::string engineProgram;
  // Interface indexes of the tunnel adapters (the engine's and the hold's);
  // none before they exist, when only the engine's own dial gets out.
  std::vector<std::uint32_t> tunnelInterfaces;
  // The on-link prefixes of the machine's other adapters.
  std::vector<IpPrefix> localSubnets;
};

enum class FilterLayer : std::uint8_t { kConnectV4, kConnectV6, kAcceptV4, kAcceptV6 };
enum class FilterAction : std::uint8_t { kPermit, kBlock };

// One filter: its action applies to what matches every condition given.
// Within the client's sublayer the highest weight that matches decides.
struct FilterRule {
  std::string name;
  FilterLayer layer = FilterLayer::kConnectV4;
  FilterAction action = FilterAction::kBlock;
  std::uint8_t weight = 0;
  bool loopback = false;                        // loopback traffic
  bool engineProgram = false;                   // the inputs' engine program
  std::optional<std::uint32_t> interfaceIndex;  // the local interface
  std::optional<std::uint8_t> protocol;         // IP protocol number
  std::optional<std::uint16_t> localPort;       // ICMP: the type
  std::optional<std::uint16_t> remotePort;
  std::optional<IpPrefix> remote;  // the remote address lies in the prefix
  bool operator==(const FilterRule&) const = default;
};

// The weights, highest first: what the tunnel carries and the engine's own
// traffic before refusals of name lookups outside it, and those before the
// local exceptions, which come before the refusal of everything else.
inline constexpr std::uint8_t kWeightLoopback = 15;
inline constexpr std::uint8_t kWeightEngine = 14;
inline constexpr std::uint8_t kWeightTunnel = 13;
inline constexpr std::uint8_t kWeightBlockDns = 12;
inline constexpr std::uint8_t kWeightLinkServices = 11;  // DHCP, neighbour discovery
inline constexpr std::uint8_t kWeightLocalSubnet = 10;
inline constexpr std::uint8_t kWeightBlockAll = 0;

// The filters for `inputs`. An empty engine program is refused (nothing
// would let the engine reach its server): the list is then empty. A pure
// function.
std::vector<FilterRule> LeakFilterList(const LeakFilterInputs& inputs);

// Windows: the filters in the client's own dynamic WFP session, which the
// system removes when the session's handle closes or the client ends.
// Apply replaces what an earlier Apply put in place, in one transaction:
// either the whole new list holds or the old one stays. Errors name the
// call that failed ("WFP FwpmEngineOpen0: <system text>") and are never
// swallowed. Not thread-safe: one owner.
// Elsewhere Apply succeeds without doing anything and Active stays false.
class LeakFilters {
 public:
  LeakFilters() = default;
  ~LeakFilters();
  LeakFilters(const LeakFilters&) = delete;
  LeakFilters& operator=(const LeakFilters&) = delete;

  Status Apply(const std::vector<FilterRule>& rules, const std::string& engineProgram);
  // Removes every filter of the client's; nothing when none is in place.
  void Remove();
  bool Active() const { return engine_ != nullptr; }

 private:
  void* engine_ = nullptr;  // the WFP engine handle of the dynamic session
  std::vector<std::uint64_t> ids_;
};

// The interface indexes of the adapters named `names` (the adapter's
// friendly name, as the engine names its TUN; a name ending in '*' matches
// any adapter it begins), in the order found. Elsewhere: none.
std::vector<std::uint32_t> InterfaceIndexes(const std::vector<std::string>& names);

// The on-link prefixes of the machine's adapters that are up, apart from
// `except` (the tunnel's own) and loopback. Elsewhere: none.
std::vector<IpPrefix> LocalSubnets(const std::vector<std::uint32_t>& except);

}  // namespace kestrelon::platform
