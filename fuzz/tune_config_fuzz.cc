// Whatever the panel sends, the adjustment gives back either the text itself
// or one JSON object in the engine's form that needs no further adjustment.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "engine/tune_config.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

using Json = nlohmann::json;
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
constexpr char kCacheFile[] = "/data/KestrelonClient/cache.db";

bool Unset(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return true;
  const Json& v = object.at(key);
  return v.is_null() || v == false || v == "";
}

const Json& At(const Json& object, const char* key) {
  static const Json kNull;
  return object.is_object() && object.contains(key) ? object.at(key) : kNull;
}

bool AnyOfType(const Json& list, std::initializer_list<const char*> types) {
  if (!list.is_array()) return false;
  for (const Json& item : list)
    for (const char* type : types)
      if (At(item, "type") == type) return true;
  return false;
}

// Nothing in `doc` may make the engine write outside the data folder, listen
// beyond loopback or without the run's secret, or fetch and unpack.
bool Contained(const Json& doc) {
  if (!Unset(At(doc, "log"), "output") || !Unset(At(doc, "ntp"), "write_to_system")) return false;
  const Json& experimental = At(doc, "experimental");
  const Json& cache = At(experimental, "cache_file");
  if (cache.is_object() && !Unset(cache, "enabled") && At(cache, "path") != kCacheFile) return false;
  const Json& api = At(experimental, "clash_api");
  for (const char* key : {"external_ui", "external_ui_download_url", "external_ui_download_detour"})
    if (!Unset(api, key)) return false;
  if (!Unset(api, "external_controller") &&
      (At(api, "external_controller") != "127.0.0.1:29123" || At(api, "secret") != kSecret))
    return false;
  if (!Unset(At(experimental, "debug"), "listen")) return false;
  const Json& inbounds = At(doc, "inbounds");
  if (inbounds.is_array()) {
    for (const Json& inbound : inbounds) {
      const Json& listen = At(inbound, "listen");
      unsigned char v4[4];
      const bool loopback =
          listen.is_null() ||
          (listen.is_string() && (listen == "::1" || (::inet_pton(AF_INET, listen.get<std::string>().c_str(), v4) == 1 &&
                                                      v4[0] == 127 && listen.get<std::string>().find('\0') == std::string::npos)));
      if (!loopback) return false;
      if (!Unset(inbound, "set_system_proxy")) return false;
      if (At(At(At(inbound, "tls"), "certificate_provider"), "type") == "cloudflare-origin-ca") return false;
    }
  }
  const Json& namespaces = At(doc, "network_namespaces");
  if (namespaces.is_array())
    for (const Json& ns : namespaces)
      if (!Unset(ns, "pid_file")) return false;
  return !AnyOfType(At(doc, "outbounds"), {"tor"}) &&
         !AnyOfType(At(doc, "certificate_providers"), {"cloudflare-origin-ca"}) &&
         !AnyOfType(At(doc, "services"), {"api", "ssm-api", "resolved"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = kestrelon::engine::windowsTuneConfig(in, kSecret, kCacheFile);
  if (out == in) return 0;

  const auto doc = nlohmann::json::parse(out, nullptr, false);
  Check(doc.is_object());
  Check(doc.contains("experimental") && doc.at("experimental").is_object() &&
        doc.at("experimental").contains("clash_api"));
  Check(kestrelon::json::ToValidUtf8(out) == out);
  // Characters the writer always escapes never appear raw.
  Check(out.find_first_of("<>&\t\r") == std::string::npos);
  Check(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos);
  Check(out.front() == '{' && out.back() == '}');
  Check(Contained(doc));
  // Where the input is strict JSON as it stands and asks for nothing that
  // needs holding back, the rewritten text holds the same document with just
  // the stack and the control interface adjusted.
  auto want = nlohmann::json::parse(in, nullptr, false);
  if (!want.is_discarded() && Contained(want)) {
    Check(want.is_object());
    bool autoRoute = false;
    if (auto it = want.find("inbounds"); it != want.end() && it->is_array()) {
      for (auto& inbound : *it) {
        if (inbound.is_object() && inbound.value("type", nlohmann::json()) == "tun") {
          inbound["stack"] = "gvisor";
          // Automatic routes keep everything inside: strict routing, and the
          // engine's own dial pinned to the network card.
          if (inbound.value("auto_route", nlohmann::json()) == true) {
            inbound["strict_route"] = true;
            autoRoute = true;
          }
        }
      }
    }
    if (autoRoute) {
      auto route = want.find("route");
      if (route == want.end() || route->is_null()) {
        want["route"] = {{"auto_detect_interface", true}};
      } else if (route->is_object()) {
        (*route)["auto_detect_interface"] = true;
      }
    }
    auto exp = want.find("experimental");
    if (exp == want.end() || !exp->is_object()) {
      want["experimental"] = nlohmann::json::object();
      exp = want.find("experimental");
    }
    if (!exp->contains("clash_api")) {
      (*exp)["clash_api"] = {{"external_controller", "127.0.0.1:29123"},
                             {"secret", "0123456789abcdef0123456789abcdef"}};
    }
    Check(doc == want);
  }
  // The adjusted text is complete: adjusting it again in the same run changes
  // nothing.
  Check(kestrelon::engine::windowsTuneConfig(out, kSecret, kCacheFile) == out);
  return 0;
}
