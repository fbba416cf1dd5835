#include "engine/hold_config.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/tune_config.h"

namespace kestrelon::engine {
namespace {

using Json = nlohmann::json;

// The engine's own choices when a configuration leaves them out.
constexpr RoutePlace kEngineDefault{};
// An engine's rule range spans eleven priorities; the hold keeps a gap after
// it, and the kernel's main table rule (32766) must stay behind both.
constexpr int kRuleSpan = 10;
constexpr int kHoldGap = 10;
constexpr int kLastRule = 32765;

int IndexOr(const Json& inbound, const char* key, int fallback) {
  auto it = inbound.find(key);
  if (it == inbound.end() || !it->is_number_integer()) return fallback;
  const auto v = it->get<std::int64_t>();
  return v > 0 && v <= std::numeric_limits<std::int32_t>::max() ? static_cast<int>(v) : fallback;
}

// The text as the adjustment parses it; null unless a JSON object.
Json ParseConfig(std::string_view config) {
  const std::optional<std::string> text = configTextForParser(config);
  if (!text) return Json();
  Json root = Json::parse(*text, nullptr, false);
  if (!root.is_object()) return Json();
  return root;
}

// Each family's whole space, split in two: longer than the hold's
// catch-all routes and covering the same addresses.
const char* const kHalves4[] = {"0.0.0.0/1", "128.0.0.0/1"};
const char* const kHalves6[] = {"::/1", "8000::/1"};

// The halves the engine takes for the inbound: it routes a family only
// when its TUN has an address of that family ("address", one text or a
// list), and ignores the other family's routes. A family without an
// address meets the hold's catch-all and is refused, as the engine's own
// strict routing refuses it. No address at all: nothing to halve.
Json HalvesFor(const Json& in) {
  bool v4 = false, v6 = false;
  const auto note = [&](const Json& a) {
    if (!a.is_string()) return;
    (a.get_ref<const std::string&>().find(':') != std::string::npos ? v6 : v4) = true;
  };
  if (const auto address = in.find("address"); address != in.end()) {
    if (address->is_array()) {
      for (const Json& a : *address) note(a);
    } else {
      note(*address);
    }
  }
  Json halves = Json::array();
  if (v4)
    for (const char* half : kHalves4) halves.push_back(half);
  if (v6)
    for (const char* half : kHalves6) halves.push_back(half);
  return halves;
}

bool IsAutoRouteTun(const Json& in) {
  if (!in.is_object() || in.value("type", Json()) != "tun") return false;
  auto autoRoute = in.find("auto_route");
  return autoRoute != in.end() && *autoRoute == true;
}

// What an inbound may route instead of everything, and leave out.
constexpr const char* kRoutes[] = {"route_address"};
constexpr const char* kExclusions[] = {"route_address_set", "route_exclude_address", "route_exclude_address_set"};

// Whether the inbound gives any of `keys`. Empty lists and nulls give
// nothing: the engine takes them as absent.
template <std::size_t N>
bool Gives(const Json& in, const char* const (&keys)[N]) {
  for (const char* key : keys) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) continue;
    if (it->is_array() && it->empty()) continue;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    return true;
  }
  return false;
}

// An IPv4 address in dotted form, as a number; nothing for anything else.
std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    unsigned part = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      part = part * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || part > 255 || (digits > 1 && text[i - digits] == '0')) return std::nullopt;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

// "a.b.c.d/n" as network and length; nothing for anything else (IPv6).
std::optional<std::pair<std::uint32_t, int>> ParseIPv4Prefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::optional<std::uint32_t> address = ParseIPv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  int bits = 32;
  if (slash != std::string_view::npos) {
    const std::string_view rest = text.substr(slash + 1);
    if (rest.empty() || rest.size() > 2) return std::nullopt;
    bits = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    if (bits > 32) return std::nullopt;
  }
  return std::pair{*address, bits};
}

bool Covers(const std::pair<std::uint32_t, int>& prefix, std::uint32_t address) {
  if (prefix.second == 0) return true;
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix.second);
  return (prefix.first & mask) == (address & mask);
}

// The inbound's addresses under `key` as a list; the engine also takes a
// single string.
std::vector<std::string> AddressList(const Json& in, const char* key = "address") {
  std::vector<std::string> out;
  auto it = in.find(key);
  if (it == in.end()) return out;
  if (it->is_string()) out.push_back(it->get<std::string>());
  if (it->is_array())
    for (const Json& a : *it)
      if (a.is_string()) out.push_back(a.get<std::string>());
  return out;
}

// Adds to `in` the /32 of each address it does not cover yet, if it carries
// IPv4 at all; true when it changed.
bool AddOwnSources(Json& in, const std::vector<std::string>& ownAddresses) {
  auto it = in.find("address");
  if (it == in.end() || !(it->is_array() || it->is_string())) return false;
  std::vector<std::pair<std::uint32_t, int>> v4;
  for (const std::string& a : AddressList(in))
    if (auto p = ParseIPv4Prefix(a)) v4.push_back(*p);
  // Without an IPv4 address the engine routes no IPv4 at all; a /32 of
  // ours would switch that on.
  if (v4.empty()) return false;
  std::vector<std::string> added;
  for (const std::string& own : ownAddresses) {
    const std::optional<std::uint32_t> a = ParseIPv4(own);
    if (!a) continue;
    bool covered = false;
    for (const auto& p : v4) covered = covered || Covers(p, *a);
    if (covered) continue;
    v4.emplace_back(*a, 32);
    added.push_back(own + "/32");
  }
  if (added.empty()) return false;
  if (it->is_string()) *it = Json::array({*it});
  for (std::string& a : added) it->push_back(std::move(a));
  return true;
}

Json HoldJson(const RoutePlace& place) {
  // Addresses of its own, so the hold's rules never steer the engine's.
  const Json tun = {
      {"type", "tun"},
      {"tag", "hold-in"},
      {"interface_name", kHoldInterfaceName},
      {"address", Json::array({"172.19.254.1/30", "fdfe:dcba:9876:fe::1/126"})},
      {"auto_route", true},
      // The engine sends every IPv6 packet the machine makes with a source
      // already set (its own TUN's address, the network card's, one kept by
      // a connection from before) past its table to the end of its range,
      // and the hold's own rules would do the same. Its first rule, though,
      // looks in its table for any route longer than a default one: given
      // the two halves of the IPv6 space, that rule refuses such a packet
      // whatever its source. What the engine routes itself, its look-up of
      // the main table for local subnets included, ends in the engine's
      // range before it; IPv4 keeps its whole-space route, which that rule
      // passes over as it does today.
      {"route_address", Json::array({"0.0.0.0/0", "::/1", "8000::/1"})},
      {"iproute2_rule_index", place.ruleIndex},
      {"iproute2_table_index", place.tableIndex},
      {"stack", "gvisor"},
  };
  // "info" so that the engine says when its routes are in place.
  return {
      {"log", {{"level", "info"}}},
      {"inbounds", Json::array({tun})},
      {"route", {{"rules", Json::array({{{"action", "reject"}}})}}},
  };
}

std::string HalveRoutes(std::string_view config) {
  Json root = ParseConfig(config);
  if (!root.is_object()) return std::string(config);
  auto inbounds = root.find("inbounds");
  if (inbounds == root.end() || !inbounds->is_array()) return std::string(config);
  bool changed = false;
  for (Json& in : *inbounds) {
    if (!IsAutoRouteTun(in) || Gives(in, kRoutes) || Gives(in, kExclusions)) continue;
    Json halves = HalvesFor(in);
    if (halves.empty()) continue;
    in["route_address"] = std::move(halves);
    changed = true;
  }
  return changed ? root.dump(2) : std::string(config);
}

}  // namespace

RoutePlace engineRoutePlace(std::string_view config) {
  const Json root = Json::parse(config, nullptr, false);
  if (!root.is_object()) return kEngineDefault;
  auto inbounds = root.find("inbounds");
  if (inbounds == root.end() || !inbounds->is_array()) return kEngineDefault;
  for (const Json& in : *inbounds) {
    if (!IsAutoRouteTun(in)) continue;
    return RoutePlace{IndexOr(in, "iproute2_rule_index", kEngineDefault.ruleIndex),
                      IndexOr(in, "iproute2_table_index", kEngineDefault.tableIndex)};
  }
  return kEngineDefault;
}

std::vector<std::string> engineTunAddresses(std::string_view config) {
  std::vector<std::string> out;
  const Json root = ParseConfig(config);
  if (!root.is_object()) return out;
  auto inbounds = root.find("inbounds");
  if (inbounds == root.end() || !inbounds->is_array()) return out;
  for (const Json& in : *inbounds) {
    if (!IsAutoRouteTun(in)) continue;
    // "address" now; the two older keys meant the same to the engine.
    for (const char* key : {"address", "inet4_address", "inet6_address"}) {
      for (std::string text : AddressList(in, key)) {
        text = text.substr(0, text.find('/'));
        bool numeric = !text.empty() && text.size() <= 45;
        for (char c : text) {
          numeric = numeric && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                                c == '.' || c == ':');
        }
        if (numeric) out.push_back(text);
      }
    }
  }
  return out;
}

RoutePlace holdRoutePlace(const RoutePlace& engine) {
  RoutePlace hold;
  hold.ruleIndex = engine.ruleIndex + kRuleSpan + kHoldGap;
  // An engine placed at the very end leaves no room after it; the hold then
  // goes before it, which still refuses everything while the engine is down.
  if (hold.ruleIndex + kRuleSpan > kLastRule) hold.ruleIndex = engine.ruleIndex - kRuleSpan - kHoldGap;
  hold.tableIndex = engine.tableIndex + 1;
  return hold;
}

std::string holdConfig(const RoutePlace& place, const std::vector<std::string>& ownAddresses) {
  Json config = HoldJson(place);
  AddOwnSources(config["inbounds"][0], ownAddresses);
  return config.dump(2);
}

std::string catchOwnSources(std::string_view config, const std::vector<std::string>& ownAddresses) {
  try {
    if (ownAddresses.empty()) return std::string(config);
    Json root = ParseConfig(config);
    auto inbounds = root.is_object() ? root.find("inbounds") : root.end();
    if (!root.is_object() || inbounds == root.end() || !inbounds->is_array()) return std::string(config);
    bool changed = false;
    for (Json& in : *inbounds) {
      if (IsAutoRouteTun(in)) changed = AddOwnSources(in, ownAddresses) || changed;
    }
    return changed ? root.dump(2) : std::string(config);
  } catch (...) {
    // Only allocation can fail here; the text as it was is still the engine's.
    return std::string(config);
  }
}

std::string halveEngineRoutes(std::string_view config) {
  try {
    return HalveRoutes(config);
  } catch (...) {
    // Only allocation can fail here; the text as it was is still the engine's.
    return std::string(config);
  }
}

std::vector<std::string> tunIPv4Sources(std::string_view config) {
  std::vector<std::string> out;
  for (std::string& a : engineTunAddresses(config)) {
    if (ParseIPv4(a)) out.push_back(std::move(a));
  }
  return out;
}

bool holdYieldsTo(std::string_view config) {
  const Json root = ParseConfig(config);
  if (!root.is_object()) return false;
  auto inbounds = root.find("inbounds");
  if (inbounds == root.end() || !inbounds->is_array()) return false;
  bool any = false;
  for (const Json& in : *inbounds) {
    if (!IsAutoRouteTun(in)) continue;
    auto routes = in.find("route_address");
    const Json halves = HalvesFor(in);
    if (halves.empty() || routes == in.end() || *routes != halves || Gives(in, kExclusions)) return false;
    any = true;
  }
  return any;
}

std::string wintunHoldConfig() {
  Json config = HoldJson(RoutePlace{});
  Json& tun = config["inbounds"][0];
  tun.erase("iproute2_rule_index");
  tun.erase("iproute2_table_index");
  // Halves here would tie with the engine's, which must win.
  tun.erase("route_address");
  tun["dns_mode"] = "disabled";
  return config.dump(2);
}

}  // namespace kestrelon::engine
