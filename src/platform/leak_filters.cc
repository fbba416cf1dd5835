// Built on every platform, so its test runs here too; only Windows applies
// the list.
#include "platform/leak_filters.h"

#include <utility>

namespace kestrelon::platform {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmpV6 = 58;

constexpr FilterLayer kAllLayers[] = {FilterLayer::kConnectV4, FilterLayer::kConnectV6, FilterLayer::kAcceptV4,
                                      FilterLayer::kAcceptV6};

bool IsV6(FilterLayer layer) { return layer == FilterLayer::kConnectV6 || layer == FilterLayer::kAcceptV6; }

const char* LayerName(FilterLayer layer) {
  switch (layer) {
    case FilterLayer::kConnectV4: return "out v4";
    case FilterLayer::kConnectV6: return "out v6";
    case FilterLayer::kAcceptV4: return "in v4";
    case FilterLayer::kAcceptV6: return "in v6";
  }
  return "";
}

FilterRule Rule(std::string what, FilterLayer layer, FilterAction action, std::uint8_t weight) {
  FilterRule r;
  r.name = "Kestrelon: " + std::move(what) + " (" + LayerName(layer) + ")";
  r.layer = layer;
  r.action = action;
  r.weight = weight;
  return r;
}

IpPrefix V6(std::array<std::uint8_t, 16> bytes, int bits) { return IpPrefix{true, bytes, bits}; }

}  // namespace

std::vector<FilterRule> LeakFilterList(const LeakFilterInputs& inputs) {
  std::vector<FilterRule> rules;
  if (inputs.engineProgram.empty()) return rules;

  for (FilterLayer layer : kAllLayers) {
    FilterRule r = Rule("loopback", layer, FilterAction::kPermit, kWeightLoopback);
    r.loopback = true;
    rules.push_back(r);
  }
  // The engine's dial to its server goes out over the card; so would the
  // hold's, which has none.
  for (FilterLayer layer : kAllLayers) {
    FilterRule r = Rule("the engine", layer, FilterAction::kPermit, kWeightEngine);
    r.engineProgram = true;
    rules.push_back(r);
  }
  for (std::uint32_t index : inputs.tunnelInterfaces) {
    for (FilterLayer layer : kAllLayers) {
      FilterRule r = Rule("tunnel " + std::to_string(index), layer, FilterAction::kPermit, kWeightTunnel);
      r.interfaceIndex = index;
      rules.push_back(r);
    }
  }
  // A resolver on the local subnet is more specific than any route of the
  // tunnel's; the system's resolver asks every adapter's servers.
  for (FilterLayer layer : {FilterLayer::kConnectV4, FilterLayer::kConnectV6}) {
    for (std::uint8_t protocol : {kUdp, kTcp}) {
      FilterRule r = Rule(protocol == kUdp ? "no DNS outside the tunnel (UDP)" : "no DNS outside the tunnel (TCP)",
                          layer, FilterAction::kBlock, kWeightBlockDns);
      r.protocol = protocol;
      r.remotePort = 53;
      rules.push_back(r);
    }
  }
  // DHCP keeps the card's address; without it the lease runs out mid-stream.
  struct Dhcp {
    FilterLayer layer;
    std::uint16_t local, remote;
  } const dhcp[] = {{FilterLayer::kConnectV4, 68, 67},
                    {FilterLayer::kAcceptV4, 68, 67},
                    {FilterLayer::kConnectV6, 546, 547},
                    {FilterLayer::kAcceptV6, 546, 547}};
  for (const Dhcp& d : dhcp) {
    FilterRule r = Rule(IsV6(d.layer) ? "DHCPv6" : "DHCP", d.layer, FilterAction::kPermit, kWeightLinkServices);
    r.protocol = kUdp;
    r.localPort = d.local;
    r.remotePort = d.remote;
    rules.push_back(r);
  }
  // Neighbour discovery (ICMPv6 types 133 to 137): router solicitations to
  // all routers, advertisements and redirects only from link-local routers.
  const IpPrefix allRouters = V6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128);
  const IpPrefix linkLocal = V6({0xfe, 0x80}, 10);
  struct Ndp {
    FilterLayer layer;
    std::uint16_t type;
    std::optional<IpPrefix> remote;
  } const ndp[] = {{FilterLayer::kConnectV6, 133, allRouters}, {FilterLayer::kAcceptV6, 134, linkLocal},
                   {FilterLayer::kConnectV6, 135, std::nullopt}, {FilterLayer::kAcceptV6, 135, std::nullopt},
                   {FilterLayer::kConnectV6, 136, std::nullopt}, {FilterLayer::kAcceptV6, 136, std::nullopt},
                   {FilterLayer::kAcceptV6, 137, linkLocal}};
  for (const Ndp& n : ndp) {
    FilterRule r = Rule("neighbour discovery " + std::to_string(n.type), n.layer, FilterAction::kPermit,
                        kWeightLinkServices);
    r.protocol = kIcmpV6;
    r.localPort = n.type;
    r.remote = n.remote;
    rules.push_back(r);
  }
  for (const IpPrefix& subnet : inputs.localSubnets) {
    if (subnet.bits <= 0 || subnet.bits > (subnet.v6 ? 128 : 32)) continue;  // all of a family is no subnet
    for (FilterLayer layer : kAllLayers) {
      if (IsV6(layer) != subnet.v6) continue;
      FilterRule r = Rule("local subnet", layer, FilterAction::kPermit, kWeightLocalSubnet);
      r.remote = subnet;
      rules.push_back(r);
    }
  }
  for (FilterLayer layer : kAllLayers) rules.push_back(Rule("everything else", layer, FilterAction::kBlock, kWeightBlockAll));
  return rules;
}

}  // namespace kestrelon::platform
