#include "engine/tune_config.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"

namespace kestrelon::engine {
namespace {

using Json = nlohmann::json;

// Deeper nesting is refused before parsing, which bounds the writer's
// recursion whatever the panel sends. Real configurations stay below ten.
constexpr int kMaxDepth = 512;

// The code unit of a "\uXXXX" escape starting at text[i], or -1.
long EscapedUnit(const std::string& text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = text::HexValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool IsHighSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Readies valid UTF-8 text for the strict parser: refuses a NUL byte (the
// parser would take it for the end of the input and accept what follows) and
// nesting beyond kMaxDepth, and turns a "\u" escape of an unpaired surrogate
// into "\ufffd", as invalid UTF-8 becomes U+FFFD. Both escapes are six bytes,
// so the text is mended in place.
bool PrepareForParser(std::string& text) {
  int depth = 0;
  bool inString = false;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '\0') return false;
    if (!inString) {
      if (c == '{' || c == '[') {
        if (++depth > kMaxDepth) return false;
      } else if (c == '}' || c == ']') {
        --depth;
      } else if (c == '"') {
        inString = true;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c != '\\') {
      ++i;
    } else if (const long unit = EscapedUnit(text, i); unit < 0) {
      i += 2;  // a one-letter escape, or a broken one the parser refuses
    } else if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
      i += 12;
    } else {
      if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) text.replace(i, 6, "\\ufffd");
      i += 6;
    }
  }
  return true;
}

void Indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

template <typename Int>
void AppendInteger(std::string& out, Int value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// Writes `value` at nesting `depth`; false if it holds something JSON cannot
// express. Objects come out in byte order of their keys because the parsed
// document keeps them in a std::map<std::string>.
bool Write(const Json& value, int depth, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null");
      return true;
    case Json::value_t::boolean:
      out.append(value.get_ref<const Json::boolean_t&>() ? "true" : "false");
      return true;
    case Json::value_t::number_integer:
      AppendInteger(out, value.get_ref<const Json::number_integer_t&>());
      return true;
    case Json::value_t::number_unsigned:
      AppendInteger(out, value.get_ref<const Json::number_unsigned_t&>());
      return true;
    case Json::value_t::number_float: {
      const double d = value.get_ref<const Json::number_float_t&>();
      if (!std::isfinite(d)) return false;
      json::AppendNumber(out, d);
      return true;
    }
    case Json::value_t::string:
      json::AppendQuoted(out, value.get_ref<const Json::string_t&>());
      return true;
    case Json::value_t::array: {
      const auto& items = value.get_ref<const Json::array_t&>();
      if (items.empty()) {
        out.append("[]");
        return true;
      }
      out.append("[\n");
      for (std::size_t i = 0; i < items.size(); ++i) {
        Indent(out, depth + 1);
        if (!Write(items[i], depth + 1, out)) return false;
        out.append(i + 1 < items.size() ? ",\n" : "\n");
      }
      Indent(out, depth);
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      if (members.empty()) {
        out.append("{}");
        return true;
      }
      out.append("{\n");
      std::size_t left = members.size();
      for (const auto& [key, member] : members) {
        Indent(out, depth + 1);
        json::AppendQuoted(out, key);
        out.append(": ");
        if (!Write(member, depth + 1, out)) return false;
        out.append(--left > 0 ? ",\n" : "\n");
      }
      Indent(out, depth);
      out.push_back('}');
      return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

bool IsString(const Json& object, const char* key, std::string_view expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() &&
         it->get_ref<const Json::string_t&>() == expected;
}

// Returns true if any "tun" inbound was moved to the gvisor stack.
bool UseGvisorStack(Json& root) {
  const auto inbounds = root.find("inbounds");
  if (inbounds == root.end() || !inbounds->is_array()) return false;
  bool changed = false;
  for (Json& inbound : *inbounds) {
    if (!inbound.is_object() || !IsString(inbound, "type", "tun")) continue;
    if (IsString(inbound, "stack", "gvisor")) continue;
    inbound["stack"] = "gvisor";
    changed = true;
  }
  return changed;
}

// Returns true if the control interface was added; one already present, with
// whatever value, is the panel's choice and stays as it is.
bool AddControlInterface(Json& root, std::string_view secret) {
  const auto experimental = root.find("experimental");
  const bool isObject = experimental != root.end() && experimental->is_object();
  if (isObject && experimental->contains("clash_api")) return false;
  Json api = Json::object();
  api["external_controller"] = kControllerAddress;
  if (!secret.empty()) api["secret"] = std::string(secret);
  if (isObject) {
    (*experimental)["clash_api"] = std::move(api);
  } else {
    Json fresh = Json::object();
    fresh["clash_api"] = std::move(api);
    root["experimental"] = std::move(fresh);
  }
  return true;
}

std::string Tune(std::string_view config, std::string_view secret) {
  // The engine reads no byte-order mark; a text that has one is not ours to fix.
  if (config.substr(0, 3) == "\xEF\xBB\xBF") return std::string(config);
  std::string text = json::ToValidUtf8(config);
  if (!PrepareForParser(text)) return std::string(config);

  // Integers that fit 64 bits are kept exactly (whole numbers beyond 2^53
  // included); larger ones and every number with a fraction or exponent
  // become the nearest double. A number beyond the double range is refused
  // by the parser, so such a text comes back unchanged.
  Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  text.clear();
  text.shrink_to_fit();
  if (!root.is_object()) return std::string(config);

  const bool stackSet = UseGvisorStack(root);
  const bool apiAdded = AddControlInterface(root, secret);
  if (!stackSet && !apiAdded) return std::string(config);

  std::string out;
  out.reserve(config.size() + config.size() / 2 + 128);
  if (!Write(root, 0, out)) return std::string(config);
  return out;
}

}  // namespace

std::string windowsTuneConfig(std::string_view config, std::string_view controllerSecret) {
  try {
    return Tune(config, controllerSecret);
  } catch (...) {
    // Only allocation can fail here; the panel's text is still the best answer.
    return std::string(config);
  }
}

}  // namespace kestrelon::engine
