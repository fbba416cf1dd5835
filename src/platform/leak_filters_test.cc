#include "platform/leak_filters.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrelon::platform {
namespace {

// A connection as the filtering platform sees it at the layers the list
// uses: the interface it leaves (or arrives) by, whose program it is, and
// its five-tuple's remote half.
struct Packet {
  const char* what;
  FilterLayer layer;
  std::uint32_t interfaceIndex;
  bool engine = false;
  bool loopback = false;
  std::uint8_t protocol = 6;
  std::uint16_t localPort = 50000;
  std::uint16_t remotePort = 443;
  IpPrefix remote;  // a whole address: /32 or /128
};

bool InPrefix(const IpPrefix& address, const IpPrefix& prefix) {
  if (address.v6 != prefix.v6) return false;
  for (int bit = 0; bit < prefix.bits; ++bit) {
    const int byte = bit / 8, mask = 0x80 >> (bit % 8);
    if ((address.bytes[byte] & mask) != (prefix.bytes[byte] & mask)) return false;
  }
  return true;
}

bool Matches(const FilterRule& r, const Packet& p) {
  return r.layer == p.layer && (!r.loopback || p.loopback) && (!r.engineProgram || p.engine) &&
         (!r.interfaceIndex || *r.interfaceIndex == p.interfaceIndex) && (!r.protocol || *r.protocol == p.protocol) &&
         (!r.localPort || *r.localPort == p.localPort) && (!r.remotePort || *r.remotePort == p.remotePort) &&
         (!r.remote || InPrefix(p.remote, *r.remote));
}

// The platform's arbitration within one sublayer: the matching filter of the
// highest weight decides; nothing matching lets the packet pass.
std::optional<FilterAction> Decide(const std::vector<FilterRule>& rules, const Packet& p) {
  const FilterRule* best = nullptr;
  for (const FilterRule& r : rules)
    if (Matches(r, p) && (best == nullptr || r.weight > best->weight)) best = &r;
  if (best == nullptr) return std::nullopt;
  return best->action;
}

IpPrefix V4(int a, int b, int c, int d, int bits = 32) {
  return IpPrefix{false, {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
                          static_cast<std::uint8_t>(d)},
                  bits};
}
IpPrefix V6(std::array<std::uint8_t, 16> bytes, int bits = 128) { return IpPrefix{true, bytes, bits}; }

constexpr std::uint32_t kCard = 7, kTunnel = 42, kHold = 43;
constexpr auto kOut4 = FilterLayer::kConnectV4, kOut6 = FilterLayer::kConnectV6, kIn4 = FilterLayer::kAcceptV4,
               kIn6 = FilterLayer::kAcceptV6;
constexpr auto kPermit = FilterAction::kPermit, kBlock = FilterAction::kBlock;

LeakFilterInputs Machine() {
  return {R"(C:\Program Files\Kestrelon\sing-box.exe)",
          {kTunnel, kHold},
          {V4(192, 168, 1, 0, 24), V6({0xfe, 0x80}, 64)}};
}

TEST(LeakFilterList, LetsThroughOnlyTheTunnelTheEngineAndTheLink) {
  const std::vector<FilterRule> rules = LeakFilterList(Machine());
  const auto google = V6({0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88});
  struct Row {
    Packet packet;
    FilterAction want;
  } rows[] = {
      {{"a stream to the Internet over the card", kOut4, kCard, false, false, 6, 50000, 1935, V4(203, 0, 113, 9)}, kBlock},
      {{"the same stream in the tunnel", kOut4, kTunnel, false, false, 6, 50000, 1935, V4(203, 0, 113, 9)}, kPermit},
      {{"a reply arriving on the card", kIn4, kCard, false, false, 6, 50000, 1935, V4(203, 0, 113, 9)}, kBlock},
      {{"WebRTC from a socket bound to the card", kOut4, kCard, false, false, 17, 50000, 3478, V4(74, 125, 1, 1)}, kBlock},
      {{"IPv6 over the card", kOut6, kCard, false, false, 6, 50000, 443, google}, kBlock},
      {{"IPv6 into the hold", kOut6, kHold, false, false, 6, 50000, 443, google}, kPermit},
      {{"the engine's dial to its server", kOut4, kCard, true, false, 6, 50000, 8388, V4(198, 51, 100, 10)}, kPermit},
      {{"the engine asking the router's resolver", kOut4, kCard, true, false, 17, 50000, 53, V4(192, 168, 1, 1)}, kPermit},
      {{"a name asked of the router's resolver", kOut4, kCard, false, false, 17, 50000, 53, V4(192, 168, 1, 1)}, kBlock},
      {{"a name asked over TCP", kOut4, kCard, false, false, 6, 50000, 53, V4(192, 168, 1, 1)}, kBlock},
      {{"a name asked of a link-local resolver", kOut6, kCard, false, false, 17, 50000, 53, V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}, kBlock},
      {{"a name asked in the tunnel", kOut4, kTunnel, false, false, 17, 50000, 53, V4(172, 19, 0, 2)}, kPermit},
      {{"the printer", kOut4, kCard, false, false, 6, 50000, 631, V4(192, 168, 1, 20)}, kPermit},
      {{"OBS's remote control from the phone", kIn4, kCard, false, false, 6, 4455, 50000, V4(192, 168, 1, 30)}, kPermit},
      {{"just outside the subnet", kOut4, kCard, false, false, 6, 50000, 80, V4(192, 168, 2, 1)}, kBlock},
      {{"loopback", kOut4, 1, false, true, 6, 50000, 29123, V4(127, 0, 0, 1)}, kPermit},
      {{"DHCP", kOut4, kCard, false, false, 17, 68, 67, V4(255, 255, 255, 255)}, kPermit},
      {{"DHCP's answer", kIn4, kCard, false, false, 17, 68, 67, V4(192, 168, 1, 1)}, kPermit},
      {{"not DHCP: another port to 67", kOut4, kCard, false, false, 17, 5000, 67, V4(203, 0, 113, 1)}, kBlock},
      {{"DHCPv6", kOut6, kCard, false, false, 17, 546, 547, V6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2})}, kPermit},
      {{"router solicitation", kOut6, kCard, false, false, 58, 133, 0, V6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})}, kPermit},
      {{"router advertisement from a link-local router", kIn6, kCard, false, false, 58, 134, 0, V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}, kPermit},
      {{"router advertisement from afar", kIn6, kCard, false, false, 58, 134, 0, google}, kBlock},
      {{"neighbour solicitation", kOut6, kCard, false, false, 58, 135, 0, google}, kPermit},
      {{"an echo request over the card", kOut6, kCard, false, false, 58, 128, 0, google}, kBlock},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.packet.what);
    EXPECT_EQ(Decide(rules, r.packet), r.want);
  }
}

// Before the adapters exist only the engine gets out; the card's subnets
// and the link services stay as they are.
TEST(LeakFilterList, BeforeTheTunnelExistsOnlyTheEngineGetsOut) {
  LeakFilterInputs inputs = Machine();
  inputs.tunnelInterfaces.clear();
  const std::vector<FilterRule> rules = LeakFilterList(inputs);
  EXPECT_EQ(Decide(rules, {"the user's connection", kOut4, kTunnel, false, false, 6, 50000, 443, V4(1, 1, 1, 1)}),
            kBlock);
  EXPECT_EQ(Decide(rules, {"the engine", kOut4, kCard, true, false, 6, 50000, 443, V4(1, 1, 1, 1)}), kPermit);
  EXPECT_EQ(Decide(rules, {"the printer", kOut4, kCard, false, false, 6, 50000, 631, V4(192, 168, 1, 20)}), kPermit);
}

// What could open the whole space: no engine to let out (the list would
// cut the machine off and still call it connected), and a "subnet" that is
// a whole family or not a prefix at all.
TEST(LeakFilterList, RefusesWhatWouldOpenEverything) {
  EXPECT_TRUE(LeakFilterList({"", {kTunnel}, {}}).empty());

  LeakFilterInputs inputs = Machine();
  inputs.localSubnets = {V4(0, 0, 0, 0, 0), V6({}, 0), V4(10, 0, 0, 0, 33), V4(10, 0, 0, 0, -1)};
  const std::vector<FilterRule> rules = LeakFilterList(inputs);
  EXPECT_EQ(Decide(rules, {"IPv4 anywhere", kOut4, kCard, false, false, 6, 50000, 443, V4(1, 1, 1, 1)}), kBlock);
  EXPECT_EQ(Decide(rules, {"IPv6 anywhere", kOut6, kCard, false, false, 6, 50000, 443, V6({0x20, 0x01})}), kBlock);
  EXPECT_EQ(Decide(rules, {"10/8", kOut4, kCard, false, false, 6, 50000, 443, V4(10, 1, 2, 3)}), kBlock);
  // Every layer ends in a refusal, below everything else.
  for (FilterLayer layer : {kOut4, kOut6, kIn4, kIn6}) {
    int blocks = 0;
    for (const FilterRule& r : rules) {
      if (r.layer != layer) continue;
      if (r.weight == kWeightBlockAll) {
        ++blocks;
        EXPECT_EQ(r.action, kBlock);
        EXPECT_FALSE(r.loopback || r.engineProgram || r.interfaceIndex || r.protocol || r.remote) << r.name;
      } else {
        EXPECT_GT(r.weight, kWeightBlockAll) << r.name;
      }
    }
    EXPECT_EQ(blocks, 1);
  }
}

}  // namespace
}  // namespace kestrelon::platform
