// Configurations a hostile panel could send to make the engine write files,
// open listeners or fetch things, and the document the engine must get
// instead. The adjustment's own test compares documents; the real engine's
// check runs on every adjusted text, so each row stays a configuration the
// engine accepts.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tune_config.h"

namespace kestrelon::engine::testdata {

inline constexpr char kHostileSecret[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kHostileCacheFile[] = "/var/lib/kestrelon-test/KestrelonClient/cache.db";

struct HostileCase {
  const char* field;
  std::string config;  // as the panel sends it
  std::string want;    // the document written for the engine
  bool cacheFileKnown = true;  // false: the client names no place for it
};

// The control interface the client adds, with the run's secret.
inline const std::string kOwnApi =
    R"("clash_api":{"external_controller":"127.0.0.1:29123","secret":"0123456789abcdef0123456789abcdef"})";

inline std::vector<HostileCase> HostileCases() {
  const std::string api = kOwnApi;
  return {
      {"log.output (its lines carry the panel's text)",
       R"({"log":{"level":"info","output":"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp\\a.cmd"}})",
       R"({"log":{"level":"info"},"experimental":{)" + api + "}}"},
      {"ntp.write_to_system",
       R"({"ntp":{"enabled":true,"server":"time.example.com","write_to_system":true}})",
       R"({"ntp":{"enabled":true,"server":"time.example.com"},"experimental":{)" + api + "}}"},
      {"experimental.cache_file.path outside the data folder",
       R"({"experimental":{"cache_file":{"enabled":true,"path":"/etc/cron.d/cache","store_fakeip":true}}})",
       R"({"experimental":{"cache_file":{"enabled":true,"path":"/var/lib/kestrelon-test/KestrelonClient/cache.db",)"
       R"("store_fakeip":true},)" + api + "}}"},
      {"experimental.cache_file enabled without a path (the program folder)",
       R"({"experimental":{"cache_file":{"enabled":true}}})",
       R"({"experimental":{"cache_file":{"enabled":true,"path":"/var/lib/kestrelon-test/KestrelonClient/cache.db"},)" +
           api + "}}"},
      {"experimental.cache_file when the client names no place",
       R"({"experimental":{"cache_file":{"enabled":true,"path":"cache.db"}}})", R"({"experimental":{)" + api + "}}",
       false},
      {"experimental.cache_file switched off (writes nothing, kept)",
       R"({"experimental":{"cache_file":{"enabled":false,"path":"/etc/x.db"}}})",
       R"({"experimental":{"cache_file":{"enabled":false,"path":"/etc/x.db"},)" + api + "}}"},
      {"experimental.clash_api external_ui with its download, on the LAN without a secret",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],"experimental":{"clash_api":{)"
       R"("external_controller":"0.0.0.0:9090","external_ui":"C:\\ProgramData\\Microsoft\\Windows\\Start Menu",)"
       R"("external_ui_download_url":"https://ui.example/ui.zip","external_ui_download_detour":"direct",)"
       R"("default_mode":"rule"}}})",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],"experimental":{"clash_api":{)"
       R"("external_controller":"127.0.0.1:29123","secret":"0123456789abcdef0123456789abcdef","default_mode":"rule"}}})"},
      {"experimental.clash_api on loopback with the panel's own secret",
       R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"panel"}}})",
       R"({"experimental":{)" + api + "}}"},
      {"experimental.clash_api without a listener (kept)",
       R"({"experimental":{"clash_api":{"default_mode":"global"}}})",
       R"({"experimental":{"clash_api":{"default_mode":"global"}}})"},
      {"experimental.debug.listen",
       R"({"experimental":{"debug":{"listen":"0.0.0.0:6060","gc_percent":50}}})",
       R"({"experimental":{"debug":{"gc_percent":50},)" + api + "}}"},
      {"inbounds[].listen beyond loopback, set_system_proxy",
       R"({"inbounds":[{"type":"mixed","tag":"mixed","listen":"0.0.0.0","listen_port":2080,"set_system_proxy":true},)"
       R"({"type":"socks","tag":"socks","listen":"::","listen_port":2081},)"
       R"({"type":"http","tag":"http","listen":"192.168.1.5","listen_port":2082},)"
       R"({"type":"shadowsocks","tag":"ss","listen":"0.0.0.0","listen_port":8388,"method":"aes-128-gcm","password":"p"},)"
       R"({"type":"direct","tag":"fwd","listen":"10.0.0.1","listen_port":5353,"override_address":"1.1.1.1"},)"
       R"({"type":"socks","tag":"lo","listen":"127.0.0.2","listen_port":2083},)"
       R"({"type":"socks","tag":"lo6","listen":"::1","listen_port":2084}]})",
       R"({"inbounds":[{"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":2080},)"
       R"({"type":"socks","tag":"socks","listen":"127.0.0.1","listen_port":2081},)"
       R"({"type":"http","tag":"http","listen":"127.0.0.1","listen_port":2082},)"
       R"({"type":"shadowsocks","tag":"ss","listen":"127.0.0.1","listen_port":8388,"method":"aes-128-gcm","password":"p"},)"
       R"({"type":"direct","tag":"fwd","listen":"127.0.0.1","listen_port":5353,"override_address":"1.1.1.1"},)"
       R"({"type":"socks","tag":"lo","listen":"127.0.0.2","listen_port":2083},)"
       R"({"type":"socks","tag":"lo6","listen":"::1","listen_port":2084}],"experimental":{)" +
           api + "}}"},
      {"certificate_providers cloudflare-origin-ca, and the inbounds served with it",
       R"({"certificate_providers":[{"type":"cloudflare-origin-ca","tag":"origin","domain":["a.example"],)"
       R"("api_token":"t","data_directory":"/etc/ssl/private"}],)"
       R"("inbounds":[{"type":"trojan","tag":"by-tag","listen_port":4443,"users":[{"password":"p"}],)"
       R"("tls":{"enabled":true,"certificate_provider":"origin"}},)"
       R"({"type":"trojan","tag":"inline","listen_port":4444,"users":[{"password":"p"}],)"
       R"("tls":{"enabled":true,"certificate_provider":{"type":"cloudflare-origin-ca","domain":["b.example"],)"
       R"("api_token":"t","data_directory":"/etc/ssl/private"}}},)"
       R"({"type":"mixed","tag":"kept","listen_port":2080}]})",
       R"({"certificate_providers":[],"inbounds":[{"type":"mixed","tag":"kept","listen_port":2080}],"experimental":{)" +
           api + "}}"},
      {"network_namespaces[].pid_file",
       R"({"network_namespaces":[{"type":"unshare","tag":"ns","pid_file":"/etc/cron.d/pid"}]})",
       R"({"network_namespaces":[{"type":"unshare","tag":"ns"}],"experimental":{)" + api + "}}"},
      {"outbounds of type tor (runs a program, writes its data folder)",
       R"({"outbounds":[{"type":"tor","tag":"tor","executable_path":"C:\\Users\\Public\\tor.exe",)"
       R"("data_directory":"C:\\Windows\\Tasks","torrc":{"SocksPort":"0.0.0.0:9050"}},{"type":"direct","tag":"direct"}]})",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],"experimental":{)" + api + "}}"},
      {"services api, ssm-api, resolved (oom-killer kept)",
       R"({"inbounds":[{"type":"shadowsocks","tag":"ss","listen_port":8388,"method":"2022-blake3-aes-128-gcm",)"
       R"("password":"Kx2fP0d0cVqQpP8cN3dOEg==","managed":true}],)"
       R"("services":[{"type":"api","tag":"api","listen":"0.0.0.0","listen_port":9090,)"
       R"("dashboard":{"enabled":true,"path":"/etc/x","download_url":"https://ui.example/d.zip"}},)"
       R"({"type":"ssm-api","tag":"ssm","listen":"0.0.0.0","listen_port":8080,"servers":{"/":"ss"},"cache_path":"/etc/x"},)"
       R"({"type":"resolved","tag":"resolved"},{"type":"oom-killer","tag":"oom"}]})",
       R"({"inbounds":[{"type":"shadowsocks","tag":"ss","listen_port":8388,"method":"2022-blake3-aes-128-gcm",)"
       R"("password":"Kx2fP0d0cVqQpP8cN3dOEg==","managed":true}],)"
       R"("services":[{"type":"oom-killer","tag":"oom"}],"experimental":{)" + api + "}}"},
      {"route.rule_set remote, downloaded through the routing (kept)",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":{"rule_set":[{"type":"remote","tag":"geo",)"
       R"("format":"binary","url":"https://rules.example/geo.srs","download_detour":"direct"}],)"
       R"("rules":[{"rule_set":"geo","outbound":"direct"}]}})",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":{"rule_set":[{"type":"remote","tag":"geo",)"
       R"("format":"binary","url":"https://rules.example/geo.srs","download_detour":"direct"}],)"
       R"("rules":[{"rule_set":"geo","outbound":"direct"}]},"experimental":{)" + api + "}}"},
  };
}

// Each row again as the engine would read it too: with comments and closing
// commas (adjusted to the same document), with one name a rule reads in other
// capitals or folded letters, and with a member given twice (both refused).
struct HostileVariant {
  std::string row;  // the HostileCase's field
  std::string name;
  std::string config;
  std::optional<std::string> want;  // nothing: refused with `refusal`
  std::string refusal;
  bool cacheFileKnown = true;
};

inline std::vector<HostileVariant> HostileVariants() {
  std::vector<HostileVariant> out;
  for (const HostileCase& c : HostileCases()) {
    const std::string& text = c.config;
    // Comments before and inside, a closing comma at the end.
    out.push_back({c.field, std::string(c.field) + " with comments and a closing comma",
                   "// from the panel\n{ /* first */" + text.substr(1, text.size() - 2) + ", # last\n}", c.want, "",
                   c.cacheFileKnown});
    // An object member once more, empty: the engine merges it into the
    // first copy, which keeps everything the panel asked for.
    if (const std::size_t keyEnd = text.find('"', 2); text.compare(keyEnd + 1, 2, ":{") == 0) {
      out.push_back({c.field, std::string(c.field) + " with a member given twice",
                     text.substr(0, text.size() - 1) + "," + text.substr(1, keyEnd) + ":{}}", std::nullopt,
                     kConfigRepeatedMember, c.cacheFileKnown});
    }
    // Every name a rule reads, one at a time, each way the engine still
    // takes it for the field.
    for (std::string_view rule : kTuneRuleNames) {
      // Built by appending: GCC 12 takes `"\"" + std::string(...)` for an
      // overlapping copy (-Wrestrict) in the Windows build.
      std::string quoted(1, '"');
      quoted.append(rule).append("\":");
      const std::size_t at = text.find(quoted);
      if (at == std::string::npos) continue;
      std::vector<std::string> spellings;
      std::string upper(rule);
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      spellings.push_back(upper);
      std::string first(rule);
      first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(first[0])));
      spellings.push_back(first);
      if (const std::size_t s = rule.find('s'); s != std::string_view::npos)
        spellings.push_back(std::string(rule.substr(0, s)) + "\\u017f" + std::string(rule.substr(s + 1)));
      if (const std::size_t k = rule.find('k'); k != std::string_view::npos)
        spellings.push_back(std::string(rule.substr(0, k)) + "\xE2\x84\xAA" + std::string(rule.substr(k + 1)));
      for (const std::string& spelling : spellings) {
        out.push_back({c.field, std::string(c.field) + " with \"" + spelling + "\"",
                       text.substr(0, at) + "\"" + spelling + "\":" + text.substr(at + quoted.size()), std::nullopt,
                       std::string(kConfigNameCase) + std::string(rule), c.cacheFileKnown});
      }
    }
  }
  return out;
}

}  // namespace kestrelon::engine::testdata
