// The holding engine: a second run of the engine whose only job is to keep
// the machine's traffic on a TUN interface and refuse it, while no confirmed
// engine carries it (a restart after a crash, the switch to a new
// configuration), and to clear the routing rules a crashed engine left.
#pragma once

#include <string>
#include <string_view>

namespace kestrelon::engine {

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

// Where the hold goes beside an engine at `engine`: its rules right after
// the engine's range, in a table of its own. The engine's rules come first,
// so both may run at once and the hold catches only what the engine no
// longer takes: there is no moment without either.
RoutePlace holdRoutePlace(const RoutePlace& engine);

// The holding configuration at `place`: one TUN inbound with automatic
// routes for IPv4 and IPv6 and no control interface, and one route rule,
// reject. Started at an engine's own place, its start removes the rules a
// crashed engine left in that range, and its stop removes its own.
// A pure function.
std::string holdConfig(const RoutePlace& place);

}  // namespace kestrelon::engine
