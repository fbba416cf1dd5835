// The configuration adjustment on a panel-sized sing-box configuration
// (about 1 MB): hundreds of outbounds, long rule lists, one TUN inbound.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/tune_config.h"

namespace {

using Json = nlohmann::json;

std::string Host(int i) { return "node-" + std::to_string(i) + ".edge.example.net"; }

// A compact configuration as a panel sends it; `tunStack` empty leaves the
// TUN inbound without a stack, and `withApi` adds the control interface.
std::string MakeConfig(const std::string& tunStack, bool withApi) {
  Json c = Json::object();
  c["log"] = {{"level", "warn"}, {"timestamp", true}};
  c["dns"] = {
      {"servers",
       Json::array({{{"tag", "remote"}, {"address", "tls://8.8.8.8"}, {"detour", "proxy"}},
                    {{"tag", "local"}, {"address", "223.5.5.5"}, {"detour", "direct"}}})},
      {"rules", Json::array({{{"outbound", "any"}, {"server", "local"}}})},
      {"strategy", "ipv4_only"}};
  Json tun = {{"type", "tun"},
              {"tag", "tun-in"},
              {"interface_name", "kestrelon"},
              {"address", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
              {"mtu", 9000},
              {"auto_route", true},
              {"strict_route", true},
              {"sniff", true},
              {"sniff_override_destination", false}};
  if (!tunStack.empty()) tun["stack"] = tunStack;
  c["inbounds"] = Json::array(
      {tun, {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}}});

  Json outbounds = Json::array();
  Json tags = Json::array();
  const char* kinds[] = {"vless", "vmess", "trojan", "shadowsocks"};
  for (int i = 0; i < 1500; ++i) {
    const std::string tag = "\xE8\x8A\x82\xE7\x82\xB9-" + std::to_string(i);  // "节点-i"
    tags.push_back(tag);
    Json o = {{"type", kinds[i % 4]},
              {"tag", tag},
              {"server", Host(i)},
              {"server_port", 443 + i % 7},
              {"tcp_fast_open", i % 2 == 0}};
    if (i % 4 == 3) {
      o["method"] = "2022-blake3-aes-128-gcm";
      o["password"] = "c2VjcmV0LXBhc3N3b3JkLWZvci1ub2RlLQ==" + std::to_string(i);
    } else {
      o["uuid"] = "b831381d-6324-4d53-ad4f-8cda48b3" + std::to_string(1000 + i);
      o["tls"] = {{"enabled", true},
                  {"server_name", Host(i)},
                  {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                  {"alpn", Json::array({"h2", "http/1.1"})}};
      o["transport"] = {{"type", "ws"},
                        {"path", "/ws?ed=2048&id=" + std::to_string(i)},
                        {"headers", {{"Host", Host(i)}}}};
      o["multiplex"] = {{"enabled", true}, {"protocol", "h2mux"}, {"max_connections", 4}, {"padding", false}};
    }
    outbounds.push_back(std::move(o));
  }
  outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", tags}, {"default", tags[0]}});
  outbounds.push_back({{"type", "urltest"},
                       {"tag", "auto"},
                       {"outbounds", tags},
                       {"url", "https://www.gstatic.com/generate_204"},
                       {"interval", "3m"},
                       {"tolerance", 50}});
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  outbounds.push_back({{"type", "block"}, {"tag", "block"}});
  c["outbounds"] = std::move(outbounds);

  Json rules = Json::array({{{"protocol", "dns"}, {"outbound", "dns-out"}}});
  for (int r = 0; r < 220; ++r) {
    Json domains = Json::array();
    Json cidrs = Json::array();
    for (int k = 0; k < 40; ++k) {
      domains.push_back("site" + std::to_string(r * 40 + k) + ".example.org");
      cidrs.push_back(std::to_string(10 + r % 200) + "." + std::to_string(k) + ".0.0/16");
    }
    rules.push_back({{"domain_suffix", domains},
                     {"ip_cidr", cidrs},
                     {"outbound", r % 3 == 0 ? "direct" : "proxy"}});
  }
  c["route"] = {{"rules", rules}, {"final", "proxy"}, {"auto_detect_interface", true}};
  if (withApi) c["experimental"] = {{"clash_api", {{"external_controller", "127.0.0.1:29123"}}}};
  return c.dump();
}

void BM_TuneRewrites(benchmark::State& state) {
  const std::string config = MakeConfig("", false);
  for (auto _ : state) {
    auto out = kestrelon::engine::windowsTuneConfig(config, "0123456789abcdef0123456789abcdef", "");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config.size()));
  state.counters["input_bytes"] = static_cast<double>(config.size());
}
BENCHMARK(BM_TuneRewrites)->Unit(benchmark::kMillisecond);

void BM_TuneUnchanged(benchmark::State& state) {
  const std::string config = MakeConfig("gvisor", true);
  for (auto _ : state) {
    auto out = kestrelon::engine::windowsTuneConfig(config, "0123456789abcdef0123456789abcdef", "");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config.size()));
  state.counters["input_bytes"] = static_cast<double>(config.size());
}
BENCHMARK(BM_TuneUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
