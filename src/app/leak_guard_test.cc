#include "app/leak_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrelon::app {
namespace {

// The adapters let through must be exactly the tunnel's: one missed (the
// hold's, an unnamed TUN's) has its traffic refused for the whole connection.
TEST(TunnelAdapterNames, NamesEachTunAndTheHold) {
  struct Case {
    const char* what;
    const char* config;
    std::vector<std::string> names;
  } const cases[] = {
      {"named TUN", R"({"inbounds":[{"type":"tun","interface_name":"wg-stream"}]})", {"wg-stream", "kestrelon-hold"}},
      {"unnamed TUN: the engine's own pattern", R"({"inbounds":[{"type":"tun"}]})", {"tun*", "kestrelon-hold"}},
      {"empty name is unnamed", R"({"inbounds":[{"type":"tun","interface_name":""}]})", {"tun*", "kestrelon-hold"}},
      {"other inbounds are no adapters",
       R"({"inbounds":[{"type":"mixed","interface_name":"x"},{"type":"tun","interface_name":"a"},
                       {"type":"tun","interface_name":"b"}]})",
       {"a", "b", "kestrelon-hold"}},
      {"a name that is no string", R"({"inbounds":[{"type":"tun","interface_name":7}]})", {"tun*", "kestrelon-hold"}},
      {"not JSON", "{", {"kestrelon-hold"}},
      {"inbounds not a list", R"({"inbounds":{"type":"tun"}})", {"kestrelon-hold"}},
  };
  for (const Case& c : cases) EXPECT_EQ(TunnelAdapterNames(c.config), c.names) << c.what;
}

}  // namespace
}  // namespace kestrelon::app
