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
// What the connections through a dead engine are ended by; the panel's text
// reaches a system tool, so only numbers pass.
TEST(EngineTunAddresses, TheFirstRoutedTunsNumbersOnly) {
  const struct {
    const char* name;
    std::string config;
    std::vector<std::string> want;
  } cases[] = {
      {"both families", R"({"inbounds":[{"type":"tun","auto_route":true,"address":["172.19.0.1/30","fdfe::1/126"]}]})",
       {"172.19.0.1", "fdfe::1"}},
      {"older keys", R"({"inbounds":[{"type":"tun","auto_route":true,"inet4_address":"10.0.0.1/30","inet6_address":["fd00::1/64"]}]})",
       {"10.0.0.1", "fd00::1"}},
      {"the routed one", R"({"inbounds":[{"type":"tun","address":["10.9.0.1/30"]},{"type":"tun","auto_route":true,"address":["10.8.0.1/30"]}]})",
       {"10.8.0.1"}},
      {"hostile text", R"({"inbounds":[{"type":"tun","auto_route":true,"address":["1.2.3.4 or dport 22","-K/30","a;b",7,""]}]})",
       {}},
      {"no tun", R"({"inbounds":[{"type":"mixed","address":["10.0.0.1/30"]}]})", {}},
      {"not JSON", "{", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(engineTunAddresses(c.config), c.want) << c.name;
}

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

// Under wintun the hold's catch-all routes lose to the engine's only where
// the engine's are longer: an engine that routes everything gets the halves,
// and the hold runs only beside an engine whose every automatic route is
// such a half. Anything the panel routes or leaves out itself stays as it
// is, and the hold stays off beside it.
TEST(HalveEngineRoutes, OnlyWhereTheEngineRoutesEverything) {
  const Json halves = Json::parse(R"(["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"])");
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const struct {
    const char* name;
    std::string config;
    bool halved;  // the text changes
    bool yields;  // the hold may run beside the result
  } cases[] = {
      {"whole space", R"({"inbounds":[{"type":"tun","tag":"t","auto_route":true,"strict_route":true}],"x":[1.5,"<"]})",
       true, true},
      {"empty lists are absent", R"({"inbounds":[{"type":"tun","auto_route":true,"route_exclude_address":[],"route_address":null}]})",
       true, true},
      {"already the halves", R"({"inbounds":[{"type":"tun","auto_route":true,"route_address":["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"]}]})",
       false, true},
      // Adjacent to an excluded host the engine's route is a /32, and so
      // would the hold's be: a tie.
      {"excludes a range", R"({"inbounds":[{"type":"tun","auto_route":true,"route_exclude_address":["192.168.0.0/16"]}]})",
       false, false},
      {"routes a range", R"({"inbounds":[{"type":"tun","auto_route":true,"route_address":"10.0.0.0/8"}]})", false, false},
      {"routes a rule set", R"({"inbounds":[{"type":"tun","auto_route":true,"route_address_set":["geoip-us"]}]})", false,
       false},
      {"excludes a rule set", R"({"inbounds":[{"type":"tun","auto_route":true,"route_exclude_address_set":"geoip-cn"}]})",
       false, false},
      {"halves but excludes", R"({"inbounds":[{"type":"tun","auto_route":true,"route_address":["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"],"route_exclude_address":["1.2.3.4/32"]}]})",
       false, false},
      {"one of two excludes",
       R"({"inbounds":[{"type":"tun","auto_route":true},{"type":"tun","auto_route":true,"route_exclude_address":["1.2.3.4/32"]}]})",
       true, false},
      // Nothing routed by the engine: a hold would refuse everything.
      {"TUN without automatic routes", R"({"inbounds":[{"type":"tun"},{"type":"mixed","listen_port":1080}]})", false,
       false},
      {"no inbounds", R"({"outbounds":[]})", false, false},
      {"not JSON", R"({"inbounds":[{"type":"tun","auto_route":true})", false, false},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"inbounds":[{"type":"tun","auto_route":true}]})", false, false},
      {"NUL byte", std::string(R"({"inbounds":[{"type":"tun","auto_route":true}]})") + '\0' + "{}", false, false},
      {"nested too deep", R"({"inbounds":[{"type":"tun","auto_route":true}],"x":)" + deep + "}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = halveEngineRoutes(c.config);
    EXPECT_EQ(holdYieldsTo(out), c.yields);
    if (!c.halved) {
      EXPECT_EQ(out, c.config) << "changed";
      continue;
    }
    // Only the route ranges are added; everything else is as it was.
    Json got = Json::parse(out), want = Json::parse(c.config);
    for (std::size_t i = 0; i < want["inbounds"].size(); ++i) {
      Json& in = want["inbounds"][i];
      if (!in.contains("route_exclude_address") || in["route_exclude_address"].empty()) in["route_address"] = halves;
    }
    EXPECT_EQ(got, want);
  }
}

TEST(WintunHoldConfig, RoutesTheWholeSpaceAndAsksNoResolver) {
  const std::string text = wintunHoldConfig();
  const Json config = Json::parse(text);
  ASSERT_EQ(config["inbounds"].size(), 1u);
  const Json& tun = config["inbounds"][0];
  EXPECT_EQ(tun["auto_route"], true);
  // Its catch-all routes are what the engine's halves outrank.
  EXPECT_FALSE(tun.contains("route_address"));
  EXPECT_FALSE(holdYieldsTo(text));
  EXPECT_EQ(tun["dns_mode"], "disabled");
  EXPECT_FALSE(tun.contains("iproute2_rule_index"));
  EXPECT_EQ(config["route"]["rules"], Json::parse(R"([{"action":"reject"}])"));
  EXPECT_FALSE(config.contains("experimental"));
}

}  // namespace
}  // namespace kestrelon::engine
