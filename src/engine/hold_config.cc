#include "engine/hold_config.h"

#include <cstdint>
#include <limits>
#include <optional>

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
const char* const kHalves[] = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};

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

Json HoldJson(const RoutePlace& place) {
  // Addresses of its own, so the hold's rules never steer the engine's.
  const Json tun = {
      {"type", "tun"},
      {"tag", "hold-in"},
      {"interface_name", "kestrelon-hold"},
      {"address", Json::array({"172.19.254.1/30", "fdfe:dcba:9876:fe::1/126"})},
      {"auto_route", true},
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
    in["route_address"] = Json::array();
    for (const char* half : kHalves) in["route_address"].push_back(half);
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
    // "address" now; the two older keys mean the same to the engine.
    for (const char* key : {"address", "inet4_address", "inet6_address"}) {
      auto it = in.find(key);
      if (it == in.end()) continue;
      const Json list = it->is_string() ? Json::array({*it}) : *it;
      if (!list.is_array()) continue;
      for (const Json& a : list) {
        if (!a.is_string()) continue;
        std::string text = a.get<std::string>();
        text = text.substr(0, text.find('/'));
        bool numeric = !text.empty() && text.size() <= 45;
        for (char c : text) {
          numeric = numeric && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                                c == '.' || c == ':');
        }
        if (numeric) out.push_back(text);
      }
    }
    break;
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

std::string holdConfig(const RoutePlace& place) { return HoldJson(place).dump(2); }

std::string halveEngineRoutes(std::string_view config) {
  try {
    return HalveRoutes(config);
  } catch (...) {
    // Only allocation can fail here; the text as it was is still the engine's.
    return std::string(config);
  }
}

bool holdYieldsTo(std::string_view config) {
  const Json root = ParseConfig(config);
  if (!root.is_object()) return false;
  auto inbounds = root.find("inbounds");
  if (inbounds == root.end() || !inbounds->is_array()) return false;
  Json halves = Json::array();
  for (const char* half : kHalves) halves.push_back(half);
  bool any = false;
  for (const Json& in : *inbounds) {
    if (!IsAutoRouteTun(in)) continue;
    auto routes = in.find("route_address");
    if (routes == in.end() || *routes != halves || Gives(in, kExclusions)) return false;
    any = true;
  }
  return any;
}

std::string wintunHoldConfig() {
  Json config = HoldJson(RoutePlace{});
  Json& tun = config["inbounds"][0];
  tun.erase("iproute2_rule_index");
  tun.erase("iproute2_table_index");
  tun["dns_mode"] = "disabled";
  return config.dump(2);
}

}  // namespace kestrelon::engine
