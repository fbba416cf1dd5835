// Configurations as operators hand them out, adjusted by windowsTuneConfig
// and then put to the real engine's own configuration check: whatever the
// adjustment writes must still be a configuration the engine accepts.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/hold_config.h"
#include "engine/testdata/hostile_configs.h"
#include "engine/tune_config.h"
#include "real_engine.h"
#include "support/test_support.h"

namespace kestrelon::tunnel {
namespace {

using kestrelon::testing::TempDir;
using kestrelon::testing::WriteAll;

struct Case {
  const char* name;
  std::string config;  // as the panel sends it
};

// Pieces that operators' configurations share.
const char kShadowsocks[] =
    R"({"type":"shadowsocks","tag":"proxy","server":"198.51.100.10","server_port":8388,)"
    R"("method":"2022-blake3-aes-128-gcm","password":"Kx2fP0d0cVqQpP8cN3dOEg=="})";
const char kDirect[] = R"({"type":"direct","tag":"direct"})";
const char kDns[] =
    R"("dns":{"servers":[{"type":"udp","tag":"remote","server":"1.1.1.1","detour":"proxy"},)"
    R"({"type":"local","tag":"local"}],"final":"remote"})";

std::string Tun(const std::string& extra) {
  return R"({"type":"tun","tag":"tun-in","interface_name":"kestrelon0","address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],)"
         R"("auto_route":true,"strict_route":true)" +
         extra + "}";
}

std::string Config(const std::string& inbounds, const std::string& outbounds, const std::string& more = "") {
  return R"({"log":{"level":"info","timestamp":true},"inbounds":[)" + inbounds + R"(],"outbounds":[)" + outbounds +
         R"(],"route":{"auto_detect_interface":true,"final":"proxy","default_domain_resolver":"local"},)" + kDns +
         more + "}";
}

const std::string kOut = std::string(kShadowsocks) + "," + kDirect;

// What many operators send: neither strict routing nor the engine's dial
// pinned to the network card, and no IPv6 address on the TUN.
const std::string kBareConfig =
    R"({"log":{"level":"info"},"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"],"auto_route":true}],)"
    R"("outbounds":[)" + kOut + R"(],"route":{"final":"proxy","default_domain_resolver":"local"},)" + kDns + "}";

std::vector<Case> Cases() {
  return {
      {"neither strict routing nor the dial pinned, IPv4 only", kBareConfig},
      {"strict routing switched off, no route at all",
       R"({"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],)"
       R"("auto_route":true,"strict_route":false,"stack":"system"}],"outbounds":[)" + kOut + "]}"},
      {"TUN without a stack, no control interface", Config(Tun(""), kOut)},
      {"TUN with the system stack", Config(Tun(R"(,"stack":"system")"), kOut)},
      {"TUN with the mixed stack", Config(Tun(R"(,"stack":"mixed","mtu":9000.0)"), kOut)},
      {"TUN with the gvisor stack and a control interface of its own (left byte for byte)",
       Config(Tun(R"(,"stack":"gvisor")"), kOut,
              R"(,"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"operator"}})")},
      {"the panel's own controller at the meter's address, without a secret",
       Config(Tun(R"(,"stack":"system")"), kOut,
              R"(,"experimental":{"clash_api":{"external_controller":"127.0.0.1:29123"}})")},
      {"a null clash_api (counts as present)", Config(Tun(""), kOut, R"(,"experimental":{"clash_api":null})")},
      {"other experimental members are kept",
       Config(Tun(R"(,"stack":"system")"), kOut,
              R"(,"experimental":{"cache_file":{"enabled":true,"path":"cache.db"}})")},
      {"mixed and socks inbounds, no TUN",
       Config(R"({"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":2080},)"
              R"({"type":"socks","tag":"socks-in","listen":"127.0.0.1","listen_port":2081})",
              kOut)},
      {"several outbounds behind a selector, with rules",
       R"({"log":{"level":"warn"},"inbounds":[)" + Tun(R"(,"stack":"system")") +
           R"(],"outbounds":[{"type":"selector","tag":"proxy","outbounds":["ss","vmess","vless","trojan","auto"],"default":"auto"},)"
           R"({"type":"urltest","tag":"auto","outbounds":["ss","vmess"],"url":"https://www.gstatic.com/generate_204","interval":"3m"},)"
           R"({"type":"shadowsocks","tag":"ss","server":"198.51.100.10","server_port":8388,"method":"aes-256-gcm","password":"p&<w>"},)"
           R"({"type":"vmess","tag":"vmess","server":"198.51.100.11","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto"},)"
           R"({"type":"vless","tag":"vless","server":"198.51.100.12","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
           R"("tls":{"enabled":true,"server_name":"vless.example.com"}},)"
           R"({"type":"trojan","tag":"trojan","server":"198.51.100.13","server_port":443,"password":"secret",)"
           R"("tls":{"enabled":true,"server_name":"trojan.example.com"}},)" +
           kDirect +
           R"(],"route":{"auto_detect_interface":true,"final":"proxy","default_domain_resolver":"local",)"
           R"("rules":[{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},)"
           R"({"ip_is_private":true,"outbound":"direct"},{"domain_suffix":[".cn"],"outbound":"direct"}]},)" +
           kDns + "}"},
  };
}

// The adjusted text; a refusal fails the test and leaves a text the engine
// refuses too.
std::string Tuned(const std::string& config, const std::string& secret, const std::string& cacheFile) {
  auto tuned = engine::windowsTuneConfig(config, secret, cacheFile);
  EXPECT_TRUE(tuned.ok()) << tuned.status().message();
  return tuned.ok() ? *tuned : "refused";
}

TEST(RealEngineConfigCheck, AcceptsEveryAdjustedOperatorConfiguration) {
  if (!HaveRealEngine()) return;
  TempDir dir;
  int i = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(nlohmann::json::parse(c.config, nullptr, false).is_discarded()) << "the case itself is not JSON";
    const std::string tuned =
        Tuned(c.config, "0123456789abcdef0123456789abcdef", dir / "KestrelonClient/cache.db");
    // Under wintun the engine runs it with its routes halved beside the hold.
    for (const std::string& text : {tuned, engine::halveEngineRoutes(tuned)}) {
      const std::string path = dir / ("config-" + std::to_string(++i) + ".json");
      WriteAll(path, text);
      CommandResult r = RunCommand("'" + RealEngine() + "' check -c '" + path + "'");
      EXPECT_EQ(r.code, 0) << r.output << "\nconfiguration:\n" << text;
    }
    // What the engine reads is what the adjustment promised.
    auto root = nlohmann::json::parse(tuned);
    bool autoRoute = false;
    for (const auto& in : root.value("inbounds", nlohmann::json::array()))
      if (in.value("type", "") == "tun") {
        EXPECT_EQ(in.value("stack", ""), "gvisor");
        if (in.value("auto_route", false)) {
          autoRoute = true;
          EXPECT_EQ(in.value("strict_route", false), true);
        }
      }
    if (autoRoute) {
      EXPECT_EQ(root["route"].value("auto_detect_interface", false), true);
    }
    EXPECT_TRUE(root["experimental"].contains("clash_api"));
  }
}

// The engine reads every spelling of a hostile row as the row itself: the
// comments and closing commas that the adjustment reads too, and the capitals,
// folded letters and repeated members that it refuses, which would otherwise
// reach the engine's fields past the rules.
TEST(RealEngineConfigCheck, ReadsEverySpellingAsTheRowItself) {
  if (!HaveRealEngine()) return;
  TempDir dir;
  // The document the engine decoded, as it writes it back (keeping the
  // comments, which are no part of it).
  auto format = [&](const std::string& text) {
    WriteAll(dir / "spelt.json", text);
    CommandResult r = RunCommand("'" + RealEngine() + "' format -c '" + (dir / "spelt.json") + "'");
    if (r.code == 0) {
      r.output = nlohmann::json::parse(engine::configTextForParser(r.output).value_or(""), nullptr, false).dump();
    }
    return r;
  };
  const auto cases = engine::testdata::HostileCases();
  std::map<std::string, CommandResult> rows;
  for (const auto& c : cases) rows.emplace(c.field, format(c.config));
  for (const auto& v : engine::testdata::HostileVariants()) {
    SCOPED_TRACE(v.name + "\n" + v.config);
    const CommandResult& row = rows.at(v.row);
    ASSERT_EQ(row.code, 0) << row.output;
    const CommandResult spelt = format(v.config);
    // Some names the engine compares exactly ("type" and "tag" of a list's
    // elements): it refuses those spellings itself.
    if (!v.want && spelt.code != 0) {
      EXPECT_NE(spelt.output.find("unknown field"), std::string::npos) << spelt.output;
      continue;
    }
    EXPECT_EQ(spelt.code, 0) << spelt.output;
    EXPECT_EQ(spelt.output, row.output);
    if (!v.want) continue;
    // Adjusted, it is the engine's document of the adjusted row.
    const std::string cacheFile = v.cacheFileKnown ? engine::testdata::kHostileCacheFile : "";
    const CommandResult tuned = format(Tuned(v.config, engine::testdata::kHostileSecret, cacheFile));
    const auto& c = *std::find_if(cases.begin(), cases.end(), [&](const auto& h) { return h.field == v.row; });
    EXPECT_EQ(tuned.code, 0) << tuned.output;
    EXPECT_EQ(tuned.output, format(Tuned(c.config, engine::testdata::kHostileSecret, cacheFile)).output);
  }
}

// Both holding configurations, the one in the engine's rule place and the
// one for wintun.
TEST(RealEngineConfigCheck, AcceptsTheHoldingConfigurations) {
  if (!HaveRealEngine()) return;
  TempDir dir;
  for (const std::string& text : {engine::holdConfig(engine::holdRoutePlace({})), engine::wintunHoldConfig()}) {
    WriteAll(dir / "hold.json", text);
    CommandResult r = RunCommand("'" + RealEngine() + "' check -c '" + (dir / "hold.json") + "'");
    EXPECT_EQ(r.code, 0) << r.output << "\nconfiguration:\n" << text;
  }
}

// What the adjustment makes of a hostile panel's fields is still a
// configuration the engine runs.
TEST(RealEngineConfigCheck, AcceptsEveryContainedConfiguration) {
  if (!HaveRealEngine()) return;
  TempDir dir;
  int i = 0;
  for (const auto& c : engine::testdata::HostileCases()) {
    SCOPED_TRACE(c.field);
    const std::string tuned =
        Tuned(c.config, engine::testdata::kHostileSecret, c.cacheFileKnown ? engine::testdata::kHostileCacheFile : "");
    const std::string path = dir / ("contained-" + std::to_string(++i) + ".json");
    WriteAll(path, tuned);
    CommandResult r = RunCommand("'" + RealEngine() + "' check -c '" + path + "'");
    EXPECT_EQ(r.code, 0) << r.output << "\nconfiguration:\n" << tuned;
  }
}

// Fields left as the panel sent them because this build of the engine refuses
// to run them at all. Should a build ever take them in, this fails and they
// need a decision of their own.
TEST(RealEngineConfigCheck, RefusesWhatThisBuildLeavesOut) {
  if (!HaveRealEngine()) return;
  struct Refused {
    const char* field;
    const char* config;
    const char* says;
  };
  const Refused cases[] = {
      {"experimental.v2ray_api", R"({"experimental":{"v2ray_api":{"listen":"0.0.0.0:8080"}}})", "with_v2ray_api"},
      {"certificate_providers acme",
       R"({"certificate_providers":[{"type":"acme","tag":"a","domain":["a.example"],"data_directory":"/tmp/x"}]})",
       "with_acme"},
      {"inbounds[].tls.acme",
       R"({"inbounds":[{"type":"trojan","tag":"t","listen_port":4443,"users":[{"password":"p"}],)"
       R"("tls":{"enabled":true,"acme":{"domain":["a.example"],"data_directory":"/tmp/x"}}}]})",
       "with_acme"},
      {"endpoints tailscale",
       R"({"endpoints":[{"type":"tailscale","tag":"ts","state_directory":"/tmp/x","taildrop_directory":"/tmp/y"}]})",
       "with_tailscale"},
      {"endpoints wireguard",
       R"({"endpoints":[{"type":"wireguard","tag":"wg","listen_port":51820,"address":["10.0.0.2/32"],)"
       R"("private_key":"YNXtAzepDqRv9H52osJVDQnznT5AM11eCK3ESpwSt04=","peers":[{"address":"192.0.2.1","port":51820,)"
       R"("public_key":"Z1XXLsKYkYxuiYjJIkRvtIKFepCYHTgON+GwPq7SOV4=","allowed_ips":["0.0.0.0/0"]}]}]})",
       "with_wireguard"},
      {"endpoints openvpn-client", R"({"endpoints":[{"type":"openvpn-client","tag":"ovpn"}]})", "with_openvpn"},
      {"endpoints openconnect", R"({"endpoints":[{"type":"openconnect","tag":"oc"}]})", "with_openconnect"},
      {"inbounds hysteria2", R"({"inbounds":[{"type":"hysteria2","tag":"h","listen_port":4443}]})", "with_quic"},
      {"inbounds cloudflared", R"({"inbounds":[{"type":"cloudflared","tag":"cf","token":"x"}]})", "with_cloudflared"},
      {"services derp", R"({"services":[{"type":"derp","tag":"d","listen_port":3478}]})", "with_tailscale"},
      {"services ccm", R"({"services":[{"type":"ccm","tag":"c"}]})", "not included in this build"},
      {"services ocm", R"({"services":[{"type":"ocm","tag":"o"}]})", "with_ocm"},
      {"services usbip-server", R"({"services":[{"type":"usbip-server","tag":"u"}]})", "with_usbip"},
      {"dns servers dhcp", R"({"dns":{"servers":[{"type":"dhcp","tag":"d"}]}})", "with_dhcp"},
      {"experimental.clash_api.cache_file (the old place)",
       R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:29123","cache_file":"/tmp/x"}}})",
       "cache_file"},
  };
  TempDir dir;
  int i = 0;
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string path = dir / ("refused-" + std::to_string(++i) + ".json");
    WriteAll(path, Tuned(c.config, engine::testdata::kHostileSecret, ""));
    CommandResult r = RunCommand("'" + RealEngine() + "' check -c '" + path + "'");
    EXPECT_NE(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

// The same check fails where it must, so the table above proves something.
TEST(RealEngineConfigCheck, RejectsWhatItCannotRun) {
  if (!HaveRealEngine()) return;
  TempDir dir;
  WriteAll(dir / "bad.json", Tuned(Config(Tun(""), R"({"type":"no-such-protocol","tag":"proxy"})"), "", ""));
  CommandResult r = RunCommand("'" + RealEngine() + "' check -c '" + (dir / "bad.json") + "'");
  EXPECT_NE(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("no-such-protocol"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace kestrelon::tunnel
