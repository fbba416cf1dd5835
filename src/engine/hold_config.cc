#include "engine/hold_config.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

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

}  // namespace

RoutePlace engineRoutePlace(std::string_view config) {
  const Json root = Json::parse(config, nullptr, false);
  if (!root.is_object()) return kEngineDefault;
  auto inbounds = root.find("inbounds");
  if (inbounds == root.end() || !inbounds->is_array()) return kEngineDefault;
  for (const Json& in : *inbounds) {
    if (!in.is_object() || in.value("type", Json()) != "tun") continue;
    auto autoRoute = in.find("auto_route");
    if (autoRoute == in.end() || *autoRoute != true) continue;
    return RoutePlace{IndexOr(in, "iproute2_rule_index", kEngineDefault.ruleIndex),
                      IndexOr(in, "iproute2_table_index", kEngineDefault.tableIndex)};
  }
  return kEngineDefault;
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

std::string holdConfig(const RoutePlace& place) {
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
  const Json config = {
      {"log", {{"level", "info"}}},
      {"inbounds", Json::array({tun})},
      {"route", {{"rules", Json::array({{{"action", "reject"}}})}}},
  };
  return config.dump(2);
}

}  // namespace kestrelon::engine
