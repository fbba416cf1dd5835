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
TEST(EngineTunAddresses, TheRoutedTunsNumbersOnly) {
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
      // The hold takes these as its own sources too: none may be missed.
      {"every routed one", R"({"inbounds":[{"type":"tun","auto_route":true,"address":"10.8.0.1/30"},{"type":"tun","auto_route":true,"address":["10.7.0.1/30"]}]})",
       {"10.8.0.1", "10.7.0.1"}},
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
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // An IPv4 TUN address, as most panels give.
  const std::string a4 = R"("address":["172.19.0.1/30"],)";
  const struct {
    const char* name;
    std::string config;
    bool halved;  // the text changes
    bool yields;  // the hold may run beside the result
  } cases[] = {
      {"whole space", R"({"inbounds":[{"type":"tun","tag":"t",)" + a4 + R"("auto_route":true,"strict_route":true}],"x":[1.5,"<"]})",
       true, true},
      // The engine routes a family only with an address of it on its TUN.
      {"dual stack", R"({"inbounds":[{"type":"tun","auto_route":true,"address":["172.19.0.1/30","fdfe:dcba:9876::1/126"]}]})",
       true, true},
      {"IPv6 alone, as one text", R"({"inbounds":[{"type":"tun","auto_route":true,"address":"fdfe:dcba:9876::1/126"}]})",
       true, true},
      {"no address: the engine routes nothing", R"({"inbounds":[{"type":"tun","auto_route":true}]})", false, false},
      {"empty lists are absent", R"({"inbounds":[{"type":"tun",)" + a4 + R"("auto_route":true,"route_exclude_address":[],"route_address":null}]})",
       true, true},
      {"already the halves", R"({"inbounds":[{"type":"tun","auto_route":true,"address":["172.19.0.1/30","fd00::1/126"],"route_address":["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"]}]})",
       false, true},
      {"already the IPv4 halves", R"({"inbounds":[{"type":"tun",)" + a4 + R"("auto_route":true,"route_address":["0.0.0.0/1","128.0.0.0/1"]}]})",
       false, true},
      // The hold would take IPv6 that the engine was meant to carry.
      {"IPv4 halves on a dual-stack TUN", R"({"inbounds":[{"type":"tun","auto_route":true,"address":["172.19.0.1/30","fd00::1/126"],"route_address":["0.0.0.0/1","128.0.0.0/1"]}]})",
       false, false},
      // Adjacent to an excluded host the engine's route is a /32, and so
      // would the hold's be: a tie.
      {"excludes a range", R"({"inbounds":[{"type":"tun",)" + a4 + R"("auto_route":true,"route_exclude_address":["192.168.0.0/16"]}]})",
       false, false},
      {"routes a range", R"({"inbounds":[{"type":"tun",)" + a4 + R"("auto_route":true,"route_address":"10.0.0.0/8"}]})", false, false},
      {"routes a rule set", R"({"inbounds":[{"type":"tun",)" + a4 + R"("auto_route":true,"route_address_set":["geoip-us"]}]})", false,
       false},
      {"excludes a rule set", R"({"inbounds":[{"type":"tun",)" + a4 + R"("auto_route":true,"route_exclude_address_set":"geoip-cn"}]})",
       false, false},
      {"halves but excludes", R"({"inbounds":[{"type":"tun",)" + a4 + R"("auto_route":true,"route_address":["0.0.0.0/1","128.0.0.0/1"],"route_exclude_address":["1.2.3.4/32"]}]})",
       false, false},
      {"one of two excludes",
       R"({"inbounds":[{"type":"tun",)" + a4 + R"("auto_route":true},{"type":"tun",)" + a4 + R"("auto_route":true,"route_exclude_address":["1.2.3.4/32"]}]})",
       true, false},
      // Nothing routed by the engine: a hold would refuse everything.
      {"TUN without automatic routes", R"({"inbounds":[{"type":"tun"},{"type":"mixed","listen_port":1080}]})", false,
       false},
      {"no inbounds", R"({"outbounds":[]})", false, false},
      {"not JSON", R"({"inbounds":[{"type":"tun",)" + a4 + R"("auto_route":true})", false, false},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"inbounds":[{"type":"tun",)" + a4 + R"("auto_route":true}]})", false, false},
      {"NUL byte", R"({"inbounds":[{"type":"tun",)" + a4 + R"("auto_route":true}]})" + std::string(1, '\0') + "{}", false, false},
      {"nested too deep", R"({"inbounds":[{"type":"tun",)" + a4 + R"("auto_route":true}],"x":)" + deep + "}", false, false},
  };
  // The halves of the families the inbound has addresses of.
  const auto halvesOf = [](const Json& in) {
    bool v4 = false, v6 = false;
    const Json address = in.value("address", Json());
    for (const Json& a : address.is_array() ? address : Json::array({address}))
      if (a.is_string()) (a.get<std::string>().find(':') != std::string::npos ? v6 : v4) = true;
    Json halves = Json::array();
    if (v4) halves.insert(halves.end(), {"0.0.0.0/1", "128.0.0.0/1"});
    if (v6) halves.insert(halves.end(), {"::/1", "8000::/1"});
    return halves;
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
      if (in.contains("route_exclude_address") && !in["route_exclude_address"].empty()) continue;
      in["route_address"] = halvesOf(in);
    }
    EXPECT_EQ(got, want);
  }
  // Pinned for the row that matters most: IPv6 alone gets IPv6 halves alone.
  EXPECT_EQ(Json::parse(halveEngineRoutes(cases[2].config))["inbounds"][0]["route_address"],
            Json::parse(R"(["::/1","8000::/1"])"));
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

// Sources of the machine's own go where the TUN's own addresses go: each
// auto-routed TUN that carries IPv4 gets the /32 of each address it does not
// cover yet; anything else stays byte for byte.
TEST(CatchOwnSources, AddsUncoveredIPv4AddressesToAutoRoutedTuns) {
  const std::vector<std::string> own = {"192.168.1.20", "10.200.0.2", "2001:db8::5", "172.19.0.2", "1.2.3",
                                        "01.2.3.4"};
  const struct {
    const char* name;
    std::string config;
    Json wantAddress;  // of the first inbound; null: the text comes back unchanged
  } cases[] = {
      {"list", R"({"inbounds":[{"type":"tun","auto_route":true,"address":["172.19.0.1/30","fdfe::1/126"]}]})",
       {"172.19.0.1/30", "fdfe::1/126", "192.168.1.20/32", "10.200.0.2/32"}},
      {"single string", R"({"inbounds":[{"type":"tun","auto_route":true,"address":"172.19.0.1/30"}]})",
       {"172.19.0.1/30", "192.168.1.20/32", "10.200.0.2/32"}},
      {"covered by a wide prefix", R"({"inbounds":[{"type":"tun","auto_route":true,"address":["10.0.0.1/8"]}]})",
       {"10.0.0.1/8", "192.168.1.20/32", "172.19.0.2/32"}},
      // Without IPv4 the engine routes none; a /32 would switch it on.
      {"IPv6 only", R"({"inbounds":[{"type":"tun","auto_route":true,"address":["fdfe::1/126"]}]})", nullptr},
      {"no automatic routes", R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}]})", nullptr},
      {"not a tun", R"({"inbounds":[{"type":"mixed","auto_route":true,"address":["172.19.0.1/30"]}]})", nullptr},
      {"no address", R"({"inbounds":[{"type":"tun","auto_route":true}]})", nullptr},
      {"not JSON", R"({"inbounds":[)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = catchOwnSources(c.config, own);
    if (c.wantAddress.is_null()) {
      EXPECT_EQ(out, c.config);
      continue;
    }
    EXPECT_EQ(Json::parse(out)["inbounds"][0]["address"], c.wantAddress);
  }
  const std::string all = R"({"inbounds":[{"type":"tun","auto_route":true,"address":["0.0.0.0/0"]}]})";
  EXPECT_EQ(catchOwnSources(all, own), all) << "nothing uncovered: unchanged";
}

TEST(CatchOwnSources, TheHoldRefusesTheSameSourcesAndTheEnginesOwn) {
  const std::string engine =
      R"({"inbounds":[{"type":"tun","auto_route":true,"address":["172.19.0.1/30","fdfe::1/126","10.9.0.1/32"]},)"
      R"({"type":"tun","address":["10.77.0.1/24"]}]})";
  const std::vector<std::string> sources = tunIPv4Sources(engine);
  EXPECT_EQ(sources, (std::vector<std::string>{"172.19.0.1", "10.9.0.1"}));
  std::vector<std::string> all = {"192.168.1.20"};
  all.insert(all.end(), sources.begin(), sources.end());
  const Json hold = Json::parse(holdConfig({9020, 2023}, all));
  EXPECT_EQ(hold["inbounds"][0]["address"],
            Json::array({"172.19.254.1/30", "fdfe:dcba:9876:fe::1/126", "192.168.1.20/32", "172.19.0.1/32",
                         "10.9.0.1/32"}));
  EXPECT_TRUE(tunIPv4Sources("not json").empty());
}

}  // namespace
}  // namespace kestrelon::engine
