#include "fake-engine/knobs.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

namespace fake_engine {
namespace {

using nlohmann::json;

bool ParseInt(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

bool ParseDouble(const std::string& text, double& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

bool ParseBool(const std::string& text, bool& out) {
  if (text == "1" || text == "true" || text == "yes") {
    out = true;
    return true;
  }
  if (text == "0" || text == "false" || text == "no" || text.empty()) {
    out = false;
    return true;
  }
  return false;
}

// One knob: its key in "fake_engine", its variable, and how to store it.
struct Field {
  const char* key;
  const char* env;
  enum { kInt, kDouble, kBool, kString } kind;
  void* target;
};

void Set(const Field& f, const json& v, std::vector<std::string>& warnings) {
  switch (f.kind) {
    case Field::kInt:
      if (v.is_number_integer()) {
        *static_cast<int64_t*>(f.target) = v.get<int64_t>();
        return;
      }
      // 2.5e6 is a natural way to write a rate; the fraction is dropped.
      if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) < 9.2e18) {
        *static_cast<int64_t*>(f.target) = static_cast<int64_t>(v.get<double>());
        return;
      }
      break;
    case Field::kDouble:
      if (v.is_number()) {
        *static_cast<double*>(f.target) = v.get<double>();
        return;
      }
      break;
    case Field::kBool:
      if (v.is_boolean()) {
        *static_cast<bool*>(f.target) = v.get<bool>();
        return;
      }
      break;
    case Field::kString:
      if (v.is_string()) {
        *static_cast<std::string*>(f.target) = v.get<std::string>();
        return;
      }
      break;
  }
  warnings.push_back(std::string("fake_engine.") + f.key + " has the wrong type; ignored");
}

void SetFromEnv(const Field& f, const std::string& text, std::vector<std::string>& warnings) {
  bool ok = false;
  switch (f.kind) {
    case Field::kInt:
      ok = ParseInt(text, *static_cast<int64_t*>(f.target));
      break;
    case Field::kDouble:
      ok = ParseDouble(text, *static_cast<double*>(f.target));
      break;
    case Field::kBool:
      ok = ParseBool(text, *static_cast<bool*>(f.target));
      break;
    case Field::kString:
      *static_cast<std::string*>(f.target) = text;
      ok = true;
      break;
  }
  if (!ok) warnings.push_back(std::string(f.env) + "=" + text + " does not read; ignored");
}

}  // namespace

Knobs ReadKnobs(const json& config, std::vector<std::string>& warnings) {
  Knobs k;
  int64_t exit_code = k.exit_code;
  const Field fields[] = {
      {"up_bps", "FAKE_ENGINE_UP_BPS", Field::kInt, &k.up_bps},
      {"down_bps", "FAKE_ENGINE_DOWN_BPS", Field::kInt, &k.down_bps},
      {"up_start", "FAKE_ENGINE_UP_START", Field::kInt, &k.up_start},
      {"up_seconds", "FAKE_ENGINE_UP_SECONDS", Field::kInt, &k.up_seconds},
      {"down_start", "FAKE_ENGINE_DOWN_START", Field::kInt, &k.down_start},
      {"connections", "FAKE_ENGINE_CONNECTIONS", Field::kInt, &k.connections},
      {"exit_after_seconds", "FAKE_ENGINE_EXIT_AFTER_SECONDS", Field::kDouble, &k.exit_after_seconds},
      {"exit_code", "FAKE_ENGINE_EXIT_CODE", Field::kInt, &exit_code},
      {"ignore_sigterm", "FAKE_ENGINE_IGNORE_SIGTERM", Field::kBool, &k.ignore_sigterm},
      {"fail_at_start", "FAKE_ENGINE_FAIL_AT_START", Field::kBool, &k.fail_at_start},
      {"no_controller", "FAKE_ENGINE_NO_CONTROLLER", Field::kBool, &k.no_controller},
      {"exit_once_marker", "FAKE_ENGINE_EXIT_ONCE_MARKER", Field::kString, &k.exit_once_marker},
      {"fail_message", "FAKE_ENGINE_FAIL_MESSAGE", Field::kString, &k.fail_message},
      {"traffic_stream", "FAKE_ENGINE_TRAFFIC_STREAM", Field::kString, &k.traffic_stream},
      {"stream_break_after", "FAKE_ENGINE_STREAM_BREAK_AFTER", Field::kInt, &k.stream_break_after},
      {"stream_breaks", "FAKE_ENGINE_STREAM_BREAKS", Field::kInt, &k.stream_breaks},
  };

  auto section = config.find("fake_engine");
  if (section != config.end() && section->is_object()) {
    for (const Field& f : fields) {
      auto v = section->find(f.key);
      if (v != section->end() && !v->is_null()) Set(f, *v, warnings);
    }
  }
  for (const Field& f : fields) {
    if (const char* text = std::getenv(f.env)) SetFromEnv(f, text, warnings);
  }

  if (k.up_bps < 0) k.up_bps = 0;
  if (k.down_bps < 0) k.down_bps = 0;
  if (k.up_start < 0) k.up_start = 0;
  if (k.down_start < 0) k.down_start = 0;
  if (k.connections < 0) k.connections = 0;
  if (k.stream_break_after < 0) k.stream_break_after = 0;
  if (k.stream_breaks < 0) k.stream_breaks = 0;
  if (!k.traffic_stream.empty() && k.traffic_stream != "404" && k.traffic_stream != "silent") {
    warnings.push_back("fake_engine.traffic_stream \"" + k.traffic_stream + "\" unknown; served as usual");
    k.traffic_stream.clear();
  }
  if (k.connections > kMaxConnections) {
    warnings.push_back("fake_engine.connections capped at " + std::to_string(kMaxConnections));
    k.connections = kMaxConnections;
  }
  if (!(k.exit_after_seconds > 0)) k.exit_after_seconds = 0;  // also NaN
  if (exit_code < 0 || exit_code > 255) {
    warnings.push_back("fake_engine.exit_code outside 0..255; using 1");
    exit_code = 1;
  }
  k.exit_code = static_cast<int>(exit_code);
  return k;
}

bool TimedExitThisStart(const Knobs& knobs) {
  if (!(knobs.exit_after_seconds > 0)) return false;
  if (knobs.exit_once_marker.empty()) return true;
  std::error_code ec;
  if (std::filesystem::exists(knobs.exit_once_marker, ec)) return false;
  std::ofstream(knobs.exit_once_marker, std::ios::binary) << "ended once\n";
  return true;
}

Controller ReadController(const json& config) {
  Controller c;
  auto exp = config.find("experimental");
  if (exp == config.end() || !exp->is_object()) return c;
  auto api = exp->find("clash_api");
  if (api == exp->end() || !api->is_object()) return c;
  auto addr = api->find("external_controller");
  if (addr == api->end()) return c;
  c.enabled = true;
  if (auto s = api->find("secret"); s != api->end() && s->is_string()) c.secret = s->get<std::string>();
  if (!addr->is_string()) {
    c.error = "external_controller is not a text";
    return c;
  }
  std::string text = addr->get<std::string>();
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    c.error = "external_controller \"" + text + "\" has no port";
    return c;
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int64_t port = 0;
  if (!ParseInt(text.substr(colon + 1), port) || port < 1 || port > 65535) {
    c.error = "external_controller \"" + text + "\" has no usable port";
    return c;
  }
  c.host = host;
  c.port = static_cast<int>(port);
  return c;
}

Setup ReadSetup(const std::filesystem::path& file, const std::string& shown) {
  Setup setup;
  std::stringstream text;
  // As the real engine does, "stdin" names no file: the text is read whole
  // from standard input.
  if (shown == "stdin") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      setup.log.push_back("FATAL: cannot read configuration " + shown + ": " + std::strerror(errno));
      setup.exit_code = 1;
      return setup;
    }
    text << in.rdbuf();
  }
  const json config = json::parse(text.str(), nullptr, false);
  if (config.is_discarded() || !config.is_object()) {
    setup.log.push_back("FATAL: configuration " + shown + " is not a JSON object");
    setup.exit_code = 1;
    return setup;
  }
  setup.knobs = ReadKnobs(config, setup.log);
  if (setup.knobs.fail_at_start) {
    // A real engine's last words can be given, for a client that reads them.
    setup.log.push_back(setup.knobs.fail_message.empty() ? "FATAL: start service: failing at start as configured"
                                                         : setup.knobs.fail_message);
    setup.exit_code = setup.knobs.exit_code;
    return setup;
  }
  setup.controller = ReadController(config);
  return setup;
}

}  // namespace fake_engine
