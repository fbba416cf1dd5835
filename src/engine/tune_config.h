// Adjusting the configuration text that the panel delivers before the engine
// reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
// A changed configuration is rewritten whole: keys sorted byte-wise, two-space
// indentation, no trailing line break. Otherwise the input comes back byte for
// byte, and so does anything that is not exactly one JSON object (or nests
// deeper than a sane configuration ever does). Never fails, never throws.
// A pure function: safe to call from any thread.
std::string windowsTuneConfig(std::string_view config, std::string_view controllerSecret,
                              std::string_view cacheFile);

// `config` as windowsTuneConfig reads it, ready for a strict JSON parser:
// invalid UTF-8 and escapes of unpaired surrogates become U+FFFD. Nothing
// for a text it leaves alone: one with a byte-order mark (the engine reads
// none) or a NUL byte, or nesting deeper than a sane configuration ever does.
// A pure function.
std::optional<std::string> configTextForParser(std::string_view config);

}  // namespace kestrelon::engine
