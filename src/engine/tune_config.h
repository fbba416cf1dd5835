// Adjusting the configuration text that the panel delivers before the engine
// reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kestrelon::engine {

// Where the engine serves its control interface; the traffic meter asks here.
inline constexpr char kControllerAddress[] = "127.0.0.1:29123";

// Where the engine keeps its cache file when the configuration asks for one:
// in the client's data folder, under this name.
inline constexpr char kCacheFileName[] = "cache.db";

// Makes every inbound of type "tun" use the "gvisor" stack and switches on the
// engine's control interface at kControllerAddress unless the configuration
// already has "experimental"."clash_api". When it adds that interface and
// `controllerSecret` is not empty, the interface also gets that "secret", so
// that other local processes and web pages cannot read or steer the engine.
//
// The engine runs with administrator rights, so what the panel's text may make
// it do is also held to what the client needs:
//  - "log"."output", "ntp"."write_to_system", "experimental"."debug"."listen",
//    the control interface's "external_ui", "external_ui_download_url" and
//    "external_ui_download_detour", "set_system_proxy" of inbounds and
//    "pid_file" of network namespaces are removed;
//  - an enabled "experimental"."cache_file" gets `cacheFile` as its "path"
//    (with `cacheFile` empty, the cache file is removed);
//  - a control interface of the panel's that listens is moved to
//    kControllerAddress and gets `controllerSecret` (when not empty);
//  - an inbound's "listen" that is not a loopback address becomes "127.0.0.1";
//  - "tor" outbounds, "cloudflare-origin-ca" certificate providers, the
//    inbounds whose "tls" takes its certificate from one of those, and "api",
//    "ssm-api" and "resolved" services are removed;
//  - when a "tun" inbound has "auto_route" true, every such inbound gets
//    "strict_route" true and "route"."auto_detect_interface" is true (a
//    "route" that is there but not an object is left to the engine to refuse).
// Members that ask for nothing (null, false, "") are left as they are.
//
// The text is read as the engine reads it: comments ("//", "#", "/* */") and
// a comma before a closing brace or bracket are taken, and member names match
// without regard to case. What the engine would read otherwise than these
// rules is refused, with a text for the user, and nothing is to be started:
// a text that is not exactly one JSON object (or nests deeper than a sane
// configuration ever does), a member given twice in one object (in any
// capitals; the engine would merge the copies), and a member name that a
// rule reads written in other capitals ("Log", "LISTEN", "ſecret").
//
// A changed configuration, and one with comments or closing commas, is
// rewritten whole: keys sorted byte-wise, two-space indentation, no trailing
// line break. Otherwise the input comes back byte for byte. Never throws.
// A pure function: safe to call from any thread.
Result<std::string> windowsTuneConfig(std::string_view config, std::string_view controllerSecret,
                                      std::string_view cacheFile);

// Every member name the adjustment's rules read, and those the route halving
// and the hold's placement read of the adjusted text. The engine matches a member
// to its field whatever the capitals, so a text that spells one of these any
// other way is refused. A new rule adds the names it reads here.
inline constexpr std::string_view kTuneRuleNames[] = {
    "address", "auto_detect_interface", "auto_route", "cache_file", "certificate_provider",
    "certificate_providers", "clash_api", "debug", "enabled", "experimental", "external_controller",
    "external_ui", "external_ui_download_detour", "external_ui_download_url", "inbounds",
    "iproute2_rule_index", "iproute2_table_index", "listen", "log", "network_namespaces", "ntp",
    "outbounds", "output", "path", "pid_file", "route", "route_address", "route_address_set",
    "route_exclude_address", "route_exclude_address_set", "secret", "services", "set_system_proxy",
    "stack", "strict_route", "tag", "tls", "type", "write_to_system",
};

// Why windowsTuneConfig refused a text; they become the status message.
inline constexpr char kConfigUnreadable[] = "配置无法读取（不是完整的 JSON 对象），未启动隧道";
inline constexpr char kConfigRepeatedMember[] = "配置中同一层有重复的成员名，未启动隧道";
// Followed by the name as the engine's field spells it.
inline constexpr char kConfigNameCase[] = "配置中的成员名大小写不合规，未启动隧道：";

// `config` as windowsTuneConfig reads it, ready for a strict JSON parser:
// comments and closing commas blanked, invalid UTF-8 and escapes of unpaired
// surrogates become U+FFFD. Nothing for a text it refuses as unreadable: one
// with a byte-order mark (the engine reads none), an unended comment or a NUL
// byte, or nesting deeper than a sane configuration ever does.
// A pure function.
std::optional<std::string> configTextForParser(std::string_view config);

}  // namespace kestrelon::engine
