// The holding engine: a second run of the engine whose only job is to keep
// the machine's traffic on a TUN interface and refuse it, while no confirmed
// engine carries it (a restart after a crash, the switch to a new
// configuration), and to clear the routing rules a crashed engine left.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrelon::engine {

// The hold's TUN adapter; the client's own filters let it through.
inline constexpr char kHoldInterfaceName[] = "kestrelon-hold";

// Where an engine's automatic routes live on Linux: its policy rules take
// the priorities [ruleIndex, ruleIndex + 10] and its routes the table
// tableIndex. The engine's defaults are 9000 and 2022.
struct RoutePlace {
  int ruleIndex = 9000;
  int tableIndex = 2022;
  bool operator==(const RoutePlace&) const = default;
};

// Where the first "tun" inbound with automatic routes of `config` puts its
// routes; the engine's defaults when the text does not say (or is not JSON).
RoutePlace engineRoutePlace(std::string_view config);

// The addresses (without their prefix lengths) of the "tun" inbounds with
// automatic routes of `config`: every connection through that engine has
// one of them as its own address. Only what reads as a number is given.
std::vector<std::string> engineTunAddresses(std::string_view config);

// Where the hold goes beside an engine at `engine`: its rules right after
// the engine's range, in a table of its own. The engine's rules come first,
// so both may run at once and the hold catches only what the engine no
// longer takes: there is no moment without either.
RoutePlace holdRoutePlace(const RoutePlace& engine);

// The holding configuration at `place`: one TUN inbound with automatic
// routes for IPv4 and IPv6 and no control interface, and one route rule,
// reject. Started at an engine's own place, its start removes the rules a
// crashed engine left in that range, and its stop removes its own.
// `ownAddresses` as for catchOwnSources: the hold refuses what is sent from
// them as well. IPv6 that is sent with a source already set, whatever the
// source, it refuses through its first rule (its routes are the two halves
// of the space), since no rule of the engine's takes it. A pure function.
std::string holdConfig(const RoutePlace& place, const std::vector<std::string>& ownAddresses = {});

// Under rules, the engine steers a packet the machine makes into its TUN
// only when the packet's source is unset or inside one of the TUN's own
// addresses. A socket bound to the network card's address (WebRTC's host
// candidates, any connection opened before the tunnel came up) goes past
// it, over the machine's own network. Each TUN inbound with automatic
// routes and an IPv4 address is given every IPv4 address of `ownAddresses`
// (dotted, no prefix) that none of its addresses covers yet, as a /32, so
// that the engine's rule for its own addresses catches those sources too:
// a bound socket's packets enter the tunnel, and a connection opened before
// is refused there and has to open again, inside. What stays direct stays
// so: the engine looks local subnets up in the main table before that rule,
// and its own connection to its server is bound to the network card, which
// no route of the TUN's table leads to.
// IPv6 is left as it is: the engine sends every locally made packet with a
// source, whatever its address, past its TUN's table before it asks about
// its own addresses, so an address there would catch nothing; the hold
// refuses such packets instead.
// Unchanged, byte for byte, when nothing is added or the text is not a JSON
// object. A pure function.
std::string catchOwnSources(std::string_view config, const std::vector<std::string>& ownAddresses);

// The IPv4 ones of engineTunAddresses(config), dotted. A connection opened
// through the engine keeps such an address as its source after the
// engine's interface has gone; given to the hold as its own sources, its
// rules catch what such a connection still sends, which would otherwise
// find no rule and leave by the main table. A pure function.
std::vector<std::string> tunIPv4Sources(std::string_view config);

// With wintun there are no rules to order: a destination takes the route
// with the longest prefix, then the lowest metric, and the engine gives its
// automatic routes and its adapter metric 0 whatever the configuration says.
// The hold's catch-all routes (0.0.0.0/0 and ::/0) yield to the engine's
// only where the engine's are longer, so the engine is given, for each
// family it routes, its two halves (/1) in place of the whole space: the
// same addresses, one bit longer. The engine routes a family only when its
// TUN has an address of that family; a family without one meets the hold,
// which refuses it.

// `config` with every TUN inbound with automatic routes that routes the
// whole space (no "route_address", "route_exclude_address" or their
// rule-set forms) and has an address given the halves of its address
// families as its "route_address". Unchanged, byte for byte, when no
// inbound needs it or the text is not a JSON object. A pure function.
std::string halveEngineRoutes(std::string_view config);

// Whether the hold can run beside an engine with `config` under wintun:
// at least one TUN inbound has automatic routes, and each that has them
// has an address and routes exactly the halves of its address families and
// excludes nothing. Any other range would either tie with the hold's routes
// (same prefix, same metric, so the system picks one) or leave the hold
// refusing what the engine sends outside the tunnel on purpose. A pure
// function.
bool holdYieldsTo(std::string_view config);

// The holding configuration under wintun: as holdConfig, without the rule
// place (there are no rules) and with no DNS server on its adapter, so that
// the system's resolver never asks an adapter that refuses everything while
// the engine's adapter answers. A pure function.
std::string wintunHoldConfig();

}  // namespace kestrelon::engine
