#include "engine/tune_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"

namespace kestrelon::engine {
namespace {

using Json = nlohmann::json;

// Deeper nesting is refused before parsing, which bounds the writer's
// recursion whatever the panel sends. Real configurations stay below ten.
constexpr int kMaxDepth = 512;

// A member name as the engine compares it with a field's, for every name
// that can match one of ours: ASCII letters in lower case, and the two other
// letters whose case folding reaches an ASCII one, the long s (U+017F) and
// the Kelvin sign (U+212A).
std::string FoldedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (name.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

// Blanks what the engine skips before it reads the text as JSON: comments
// ("//" and "#" to the end of the line, "/* */"), and a comma that only
// closes a list (one before "}" or "]" that follows a value). Line breaks
// stay, every other skipped byte becomes a space. Whether anything was
// blanked; nothing for a comment that never ends, which the engine refuses.
std::optional<bool> BlankWhatTheEngineSkips(std::string& text) {
  const std::size_t n = text.size();
  bool blanked = false;
  auto blank = [&](std::size_t from, std::size_t to) {
    blanked = true;
    for (std::size_t k = from; k < to; ++k)
      if (text[k] != '\n' && text[k] != '\r') text[k] = ' ';
  };
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; i += text[i] == '\\' ? 2 : 1) {
      }
      ++i;
    } else if (c == '#' || (c == '/' && i + 1 < n && text[i + 1] == '/')) {
      const std::size_t start = i;
      while (i < n && text[i] != '\n' && text[i] != '\r') ++i;
      blank(start, i);
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) return std::nullopt;
      blank(i, end + 2);
      i = end + 2;
    } else {
      ++i;
    }
  }
  // Comments are blank now, so only strings need skipping.
  char previous = 0;  // the last byte outside white space and strings
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; i += text[i] == '\\' ? 2 : 1) {
      }
      ++i;
      previous = '"';
      continue;
    }
    if (c == ',' && previous != ',' && previous != '[' && previous != '{' && previous != ':' && previous != 0) {
      std::size_t next = i + 1;
      while (next < n && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r'))
        ++next;
      if (next < n && (text[next] == '}' || text[next] == ']')) {
        text[i] = ' ';
        blanked = true;
        i = next;
        continue;
      }
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') previous = c;
    ++i;
  }
  return blanked;
}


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

// Lists and objects are laid out alike: one entry a line, one level deeper,
// and an empty one as its two brackets. `each` writes an entry, false if it
// cannot.
template <typename Container, typename Each>
bool WriteContainer(const Container& entries, char open, char close, int depth, std::string& out, Each each) {
  out.push_back(open);
  if (entries.empty()) {
    out.push_back(close);
    return true;
  }
  out.push_back('\n');
  std::size_t left = entries.size();
  for (const auto& entry : entries) {
    Indent(out, depth + 1);
    if (!each(entry)) return false;
    out.append(--left > 0 ? ",\n" : "\n");
  }
  Indent(out, depth);
  out.push_back(close);
  return true;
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
    case Json::value_t::array:
      return WriteContainer(value.get_ref<const Json::array_t&>(), '[', ']', depth, out,
                            [&](const Json& item) { return Write(item, depth + 1, out); });
    case Json::value_t::object:
      return WriteContainer(value.get_ref<const Json::object_t&>(), '{', '}', depth, out, [&](const auto& member) {
        json::AppendQuoted(out, member.first);
        out.append(": ");
        return Write(member.second, depth + 1, out);
      });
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

// A member that asks for nothing: absent, null, false or the empty text.
bool IsUnset(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_boolean()) return !it->get<bool>();
  return it->is_string() && it->get_ref<const Json::string_t&>().empty();
}

// Removes `key` from `object` unless it asks for nothing; true if removed.
bool Drop(Json& object, const char* key) {
  if (IsUnset(object, key)) return false;
  object.erase(key);
  return true;
}

// Sets object[key] to `value`; true if that changed anything.
bool Force(Json& object, const char* key, std::string_view value) {
  if (IsString(object, key, value)) return false;
  object[key] = std::string(value);
  return true;
}

// The member `key` of `object` if it is an object, else null.
Json* Member(Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// Calls `visit` on every object element of the array root[key].
template <typename Visit>
bool EachObject(Json& root, const char* key, Visit visit) {
  const auto list = root.find(key);
  if (list == root.end() || !list->is_array()) return false;
  bool changed = false;
  for (Json& item : *list)
    if (item.is_object()) changed |= visit(item);
  return changed;
}

// Removes the object elements of root[key] whose "type" is one of `types`,
// adding the tags of those removed to `tags` when given.
bool DropTypes(Json& root, const char* key, std::initializer_list<std::string_view> types,
               std::vector<std::string>* tags = nullptr) {
  const auto list = root.find(key);
  if (list == root.end() || !list->is_array()) return false;
  auto& items = list->get_ref<Json::array_t&>();
  const auto before = items.size();
  std::erase_if(items, [&](const Json& item) {
    if (!item.is_object()) return false;
    for (std::string_view type : types) {
      if (!IsString(item, "type", type)) continue;
      if (const auto tag = item.find("tag"); tags && tag != item.end() && tag->is_string())
        tags->push_back(tag->get<std::string>());
      return true;
    }
    return false;
  });
  return items.size() != before;
}

// An address in 127.0.0.0/8 written as the engine reads one (four decimal
// parts, no leading zeros), or "::1".
bool IsLoopback(std::string_view address) {
  if (address == "::1") return true;
  int parts = 0;
  for (std::size_t i = 0; i <= address.size(); ++parts) {
    const std::size_t end = std::min(address.find('.', i), address.size());
    const std::string_view part = address.substr(i, end - i);
    unsigned value = 0;
    const auto r = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') || r.ec != std::errc() ||
        r.ptr != part.data() + part.size() || value > 255)
      return false;
    if (parts == 0 && value != 127) return false;
    i = end + 1;
  }
  return parts == 4;
}

// The engine runs with administrator rights: nothing the panel sends may make
// it write where the client does not keep its files, open a listener that
// others can reach, or fetch and unpack what nobody checked. True if anything
// was changed.
bool Contain(Json& root, std::string_view secret, std::string_view cacheFile) {
  bool changed = false;
  // Its log still reaches the file the client keeps of its standard error.
  if (Json* log = Member(root, "log")) changed |= Drop(*log, "output");
  // The machine's clock is not the panel's to set.
  if (Json* ntp = Member(root, "ntp")) changed |= Drop(*ntp, "write_to_system");

  if (Json* experimental = Member(root, "experimental")) {
    // Without a path the engine writes it into its working folder, the
    // program folder.
    if (Json* cache = Member(*experimental, "cache_file"); cache && !IsUnset(*cache, "enabled")) {
      if (cacheFile.empty()) {
        experimental->erase("cache_file");
        changed = true;
      } else {
        changed |= Force(*cache, "path", cacheFile);
      }
    }
    if (Json* api = Member(*experimental, "clash_api")) {
      for (const char* key : {"external_ui", "external_ui_download_url", "external_ui_download_detour"})
        changed |= Drop(*api, key);
      // Its answers carry every connection the user makes and it can steer
      // the routing; it allows any web page's origin unless told otherwise.
      if (!IsUnset(*api, "external_controller")) {
        changed |= Force(*api, "external_controller", kControllerAddress);
        if (!secret.empty()) changed |= Force(*api, "secret", secret);
      }
    }
    // An unauthenticated profiling server that hands out the engine's memory.
    if (Json* debug = Member(*experimental, "debug")) changed |= Drop(*debug, "listen");
  }

  // Certificates from Cloudflare's origin CA are fetched with the panel's
  // token and stored in a folder of its choosing (the user's own by default).
  // An inbound that serves TLS with them has no use without them.
  std::vector<std::string> providers;
  changed |= DropTypes(root, "certificate_providers", {"cloudflare-origin-ca"}, &providers);
  if (const auto inbounds = root.find("inbounds"); inbounds != root.end() && inbounds->is_array()) {
    auto& items = inbounds->get_ref<Json::array_t&>();
    const auto before = items.size();
    std::erase_if(items, [&](const Json& inbound) {
      const auto tls = inbound.is_object() ? inbound.find("tls") : inbound.end();
      if (tls == inbound.end() || !tls->is_object()) return false;
      const auto provider = tls->find("certificate_provider");
      if (provider == tls->end()) return false;
      if (provider->is_object()) return IsString(*provider, "type", "cloudflare-origin-ca");
      return provider->is_string() &&
             std::find(providers.begin(), providers.end(), provider->get_ref<const Json::string_t&>()) !=
                 providers.end();
    });
    changed |= items.size() != before;
  }
  changed |= EachObject(root, "inbounds", [](Json& inbound) {
    bool c = false;
    // Left out, the engine listens on 127.0.0.1 already.
    if (const auto listen = inbound.find("listen"); listen != inbound.end() && !listen->is_null() &&
        !(listen->is_string() && IsLoopback(listen->get_ref<const Json::string_t&>()))) {
      *listen = "127.0.0.1";
      c = true;
    }
    // The TUN device carries all traffic; a system proxy left behind by an
    // engine that was killed would cut the machine off.
    c |= Drop(inbound, "set_system_proxy");
    return c;
  });
  changed |= EachObject(root, "network_namespaces", [](Json& ns) { return Drop(ns, "pid_file"); });
  // Tor runs a program of the panel's choosing with arguments and a torrc of
  // its choosing. The services serve control interfaces (one of them
  // downloads and unpacks a web page), write a cache where they are told, or
  // take over the system's resolver.
  changed |= DropTypes(root, "outbounds", {"tor"});
  changed |= DropTypes(root, "services", {"api", "ssm-api", "resolved"});
  return changed;
}

// With automatic routes the whole machine's traffic is meant for the tunnel,
// and two defaults of the engine let some of it past on Windows: without
// "strict_route" it adds no filters, so the system's resolver also asks the
// network card's own DNS servers (a router on the local subnet is more
// specific than any route of the engine's) and every name looked up leaves
// outside; without "auto_detect_interface" its own dial to the server follows
// the routing table, into the holding engine or its own adapter, instead of
// the network card. Both are forced on. True if anything was changed.
bool KeepInsideTunnel(Json& root) {
  bool autoRoute = false;
  const bool changed = EachObject(root, "inbounds", [&](Json& inbound) {
    if (!IsString(inbound, "type", "tun")) return false;
    const auto route = inbound.find("auto_route");
    if (route == inbound.end() || *route != true) return false;
    autoRoute = true;
    const auto strict = inbound.find("strict_route");
    if (strict != inbound.end() && *strict == true) return false;
    inbound["strict_route"] = true;
    return true;
  });
  if (!autoRoute) return changed;
  const auto route = root.find("route");
  if (route == root.end() || route->is_null()) {
    root["route"] = Json{{"auto_detect_interface", true}};
    return true;
  }
  // Anything but an object is refused by the engine's own check; not ours
  // to mend.
  if (!route->is_object()) return changed;
  const auto detect = route->find("auto_detect_interface");
  if (detect != route->end() && *detect == true) return changed;
  (*route)["auto_detect_interface"] = true;
  return true;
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

bool IsRuleName(std::string_view folded) {
  return std::find(std::begin(kTuneRuleNames), std::end(kTuneRuleNames), folded) != std::end(kTuneRuleNames);
}

// The text as the engine reads it, with `skipped` set when the engine would
// pass over comments or closing commas in it; nothing for a text the engine
// would not read either.
std::optional<std::string> PrepareText(std::string_view config, bool& skipped) {
  // The engine reads no byte-order mark; a text that has one is not ours to fix.
  if (config.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  std::string text = json::ToValidUtf8(config);
  const std::optional<bool> blanked = BlankWhatTheEngineSkips(text);
  if (!blanked) return std::nullopt;
  skipped = *blanked;
  if (!PrepareForParser(text)) return std::nullopt;
  return text;
}

// Parses the prepared text. A member given twice in one object is refused: the engine would merge both copies by rules of its
// own for each kind of field, so no one copy is what it runs. A rule's name
// in other capitals is refused too.
Result<Json> ParseAsEngine(const std::string& text) {
  // The members named so far in each open object: an object that ends with
  // fewer has had one given twice, which the parsed object keeps only once.
  std::vector<std::size_t> named;
  std::string refusal;
  auto check = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      named.push_back(0);
    } else if (event == Json::parse_event_t::object_end) {
      if (!named.empty() && named.back() != parsed.size() && refusal.empty()) refusal = kConfigRepeatedMember;
      if (!named.empty()) named.pop_back();
    } else if (event == Json::parse_event_t::key) {
      if (!named.empty()) ++named.back();
      const auto& name = parsed.get_ref<const Json::string_t&>();
      // Only a name with a capital or a letter outside ASCII can fold.
      if (refusal.empty() && std::any_of(name.begin(), name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
          })) {
        if (const std::string folded = FoldedName(name); IsRuleName(folded)) {
          refusal = std::string(kConfigNameCase) + folded;
        }
      }
    }
    return true;
  };
  // Integers that fit 64 bits are kept exactly (whole numbers beyond 2^53
  // included); larger ones and every number with a fraction or exponent
  // become the nearest double. A number beyond the double range is refused
  // by the parser, like the engine does.
  Json root = Json::parse(text, check, /*allow_exceptions=*/false);
  if (!root.is_object()) return Status::Error(kConfigUnreadable);
  if (!refusal.empty()) return Status::Error(refusal);
  return root;
}

Result<std::string> Tune(std::string_view config, std::string_view secret, std::string_view cacheFile) {
  bool skipped = false;
  std::optional<std::string> prepared = PrepareText(config, skipped);
  if (!prepared) return Status::Error(kConfigUnreadable);
  Result<Json> parsed = ParseAsEngine(*prepared);
  prepared.reset();
  if (!parsed.ok()) return parsed.status();
  Json& root = *parsed;

  const bool stackSet = UseGvisorStack(root);
  const bool contained = Contain(root, secret, cacheFile);
  const bool inside = KeepInsideTunnel(root);
  const bool apiAdded = AddControlInterface(root, secret);
  // A text with comments or closing commas is written out plainly, so the
  // engine reads exactly the document that was checked.
  if (!stackSet && !contained && !inside && !apiAdded && !skipped) return std::string(config);

  std::string out;
  out.reserve(config.size() + config.size() / 2 + 128);
  if (!Write(root, 0, out)) return Status::Error(kConfigUnreadable);
  return out;
}

}  // namespace

std::optional<std::string> configTextForParser(std::string_view config) {
  bool skipped = false;
  return PrepareText(config, skipped);
}

Result<std::string> windowsTuneConfig(std::string_view config, std::string_view controllerSecret,
                                      std::string_view cacheFile) {
  try {
    return Tune(config, controllerSecret, cacheFile);
  } catch (...) {
    // Only allocation can fail here.
    return Status::Error(kConfigUnreadable);
  }
}

}  // namespace kestrelon::engine
