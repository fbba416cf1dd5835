// Adjusting the configuration text that the panel delivers before the engine
// reads it.
#pragma once

#include <string>
#include <string_view>

namespace kestrelon::engine {

// Where the engine serves its control interface; the traffic meter asks here.
inline constexpr char kControllerAddress[] = "127.0.0.1:29123";

// Makes every inbound of type "tun" use the "gvisor" stack and switches on the
// engine's control interface at kControllerAddress unless the configuration
// already has "experimental"."clash_api". When it adds that interface and
// `controllerSecret` is not empty, the interface also gets that "secret", so
// that other local processes and web pages cannot read or steer the engine.
//
// A changed configuration is rewritten whole: keys sorted byte-wise, two-space
// indentation, no trailing line break. Otherwise the input comes back byte for
// byte, and so does anything that is not exactly one JSON object (or nests
// deeper than a sane configuration ever does). Never fails, never throws.
// A pure function: safe to call from any thread.
std::string windowsTuneConfig(std::string_view config, std::string_view controllerSecret);

}  // namespace kestrelon::engine
