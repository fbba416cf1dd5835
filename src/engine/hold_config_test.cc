#include "engine/hold_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestrelon::engine {
namespace {

using Json = nlohmann::json;

TEST(EngineRoutePlace, ReadsTheFirstTunWithAutomaticRoutes) {
  const struct {
    const char* name;
    std::string config;
    RoutePlace want;
  } cases[] = {
      {"defaults", R"({"inbounds":[{"type":"tun","auto_route":true}]})", {9000, 2022}},
      {"own place",
       R"({"inbounds":[{"type":"tun","auto_route":true,"iproute2_rule_index":7000,"iproute2_table_index":300}]})",
       {7000, 300}},
      // A TUN without automatic routes leaves no rules to follow or sweep.
      {"tun without routes first",
       R"({"inbounds":[{"type":"tun","iproute2_rule_index":1},{"type":"tun","auto_route":true,"iproute2_rule_index":8000}]})",
       {8000, 2022}},
      {"mixed inbound only", R"({"inbounds":[{"type":"mixed","iproute2_rule_index":7}]})", {9000, 2022}},
      {"index not a number", R"({"inbounds":[{"type":"tun","auto_route":true,"iproute2_rule_index":"7"}]})",
       {9000, 2022}},
      {"negative index", R"({"inbounds":[{"type":"tun","auto_route":true,"iproute2_rule_index":-5}]})",
       {9000, 2022}},
      {"not JSON", "{\"inbounds\":", {9000, 2022}},
      {"empty", "", {9000, 2022}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engineRoutePlace(c.config), c.want);
  }
}

// The hold's rules must come after the engine's whole range (so a running
// engine keeps the traffic) and before the main table's rule at 32766 (so
// the hold takes what a stopped engine no longer takes).
TEST(HoldRoutePlace, AfterTheEngineAndBeforeTheMainTable) {
  for (const RoutePlace engine : {RoutePlace{9000, 2022}, RoutePlace{1, 1}, RoutePlace{32000, 5},
                                  RoutePlace{32755, 7}}) {
    SCOPED_TRACE(engine.ruleIndex);
    const RoutePlace hold = holdRoutePlace(engine);
    EXPECT_NE(hold.tableIndex, engine.tableIndex);
    EXPECT_LE(hold.ruleIndex + 10, 32765);
    EXPECT_GT(hold.ruleIndex, 0);
    const bool apart = hold.ruleIndex > engine.ruleIndex + 10 || hold.ruleIndex + 10 < engine.ruleIndex;
    EXPECT_TRUE(apart) << hold.ruleIndex;
  }
  EXPECT_GT(holdRoutePlace({9000, 2022}).ruleIndex, 9010);
}

TEST(HoldConfig, RejectsEverythingOnAnInterfaceOfItsOwn) {
  const Json config = Json::parse(holdConfig({9020, 2023}));
  ASSERT_EQ(config["inbounds"].size(), 1u);
  const Json& tun = config["inbounds"][0];
  EXPECT_EQ(tun["type"], "tun");
  EXPECT_EQ(tun["auto_route"], true);
  EXPECT_EQ(tun["iproute2_rule_index"], 9020);
  EXPECT_EQ(tun["iproute2_table_index"], 2023);
  // Both families, or the other one would leave unrefused.
  bool v4 = false, v6 = false;
  for (const auto& a : tun["address"]) (a.get<std::string>().find(':') == std::string::npos ? v4 : v6) = true;
  EXPECT_TRUE(v4 && v6);
  EXPECT_EQ(config["route"]["rules"], Json::parse(R"([{"action":"reject"}])"));
  EXPECT_FALSE(config.contains("outbounds"));
  // No control interface: the engine beside it holds that address.
  EXPECT_FALSE(config.contains("experimental"));
}

}  // namespace
}  // namespace kestrelon::engine
