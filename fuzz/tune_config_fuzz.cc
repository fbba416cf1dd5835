// Whatever the panel sends, the adjustment gives back either the text itself
// or one JSON object in the engine's form that needs no further adjustment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "engine/tune_config.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = kestrelon::engine::windowsTuneConfig(in, "0123456789abcdef0123456789abcdef");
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
  // Where the input is strict JSON as it stands, the rewritten text holds the
  // same document with just the two adjustments made.
  auto want = nlohmann::json::parse(in, nullptr, false);
  if (!want.is_discarded()) {
    Check(want.is_object());
    if (auto it = want.find("inbounds"); it != want.end() && it->is_array()) {
      for (auto& inbound : *it) {
        if (inbound.is_object() && inbound.value("type", nlohmann::json()) == "tun") {
          inbound["stack"] = "gvisor";
        }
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
  // The adjusted text is complete: adjusting it again changes nothing.
  Check(kestrelon::engine::windowsTuneConfig(out, "ffffffffffffffffffffffffffffffff") == out);
  return 0;
}
