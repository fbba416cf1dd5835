#include "devpanel/panel.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

namespace devpanel {
namespace {

using nlohmann::json;

// Texts a real panel gives; the client shows them to the user unchanged.
constexpr const char* kUnknownCode = "匹配码无效";
constexpr const char* kDisabled = "匹配码已停用";
constexpr const char* kOtherDevice = "匹配码已在其它设备使用";

constexpr size_t kMaxLogEntries = 10000;

enum class Kind { kAny, kString, kInt, kBool, kStatus, kDelay };

struct Member {
  const char* key;
  Kind kind;
};

// Everything a code entry may hold. Unknown members are refused so that a
// misspelt knob in a test fails loudly instead of doing nothing.
constexpr Member kMembers[] = {
    {"config", Kind::kAny},           // engine configuration, sent as compact JSON
    {"config_text", Kind::kString},   // or the configuration text sent verbatim (wins)
    {"version", Kind::kInt},          // default 1
    {"name", Kind::kString},          // default: the code
    {"exit_name", Kind::kString},     //
    {"exit_ip", Kind::kString},       //
    {"poll_interval", Kind::kInt},    // left out of the answer when absent
    {"bound_device", Kind::kString},  // "" or absent: not bound yet
    {"bound_name", Kind::kString},    // device name given at binding
    {"disabled", Kind::kBool},        //
    {"error", Kind::kString},         // redeem answers carry it; status 400 unless set
    {"redeem_status", Kind::kStatus}, // status of the redeem answer
    {"redeem_body", Kind::kString},   // redeem answer body verbatim, nothing checked
    {"version_status", Kind::kStatus},// version answer status, nothing checked
    {"version_body", Kind::kString},  // version answer body verbatim, nothing checked
    {"config_status", Kind::kStatus}, // config answer status, nothing checked
    {"delay_ms", Kind::kDelay},       // wait before answering any endpoint of the code
};

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(Dump(body), "application/json; charset=utf-8");
}

void ReplyError(httplib::Response& res, int status, const std::string& text) {
  Reply(res, status, json{{"error", text}});
}

std::string Str(const json& e, const char* key, const std::string& fallback = "") {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int64_t Int(const json& e, const char* key, int64_t fallback) {
  auto it = e.find(key);
  return it != e.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

bool Has(const json& e, const char* key) { return e.find(key) != e.end(); }

std::string ConfigText(const json& e) {
  if (auto t = e.find("config_text"); t != e.end() && t->is_string()) return t->get<std::string>();
  if (auto c = e.find("config"); c != e.end()) return Dump(*c);
  return "";
}

// The refusal that holds for this device, if any: disabled first, then bound
// to another device. The body names "device" only for the second.
bool Refuse(const json& e, const std::string& device, httplib::Response& res) {
  if (e.value("disabled", false)) {
    ReplyError(res, 403, kDisabled);
    return true;
  }
  const std::string bound = Str(e, "bound_device");
  if (!bound.empty() && bound != device) {
    Reply(res, 403, json{{"error", kOtherDevice}, {"reason", "device"}});
    return true;
  }
  return false;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The host part of a Host header: "127.0.0.1:80" → "127.0.0.1", "[::1]:80" → "::1".
std::string HostOnly(const std::string& header) {
  if (!header.empty() && header.front() == '[') {
    size_t end = header.find(']');
    return end == std::string::npos ? header : header.substr(1, end - 1);
  }
  size_t colon = header.find(':');
  return colon == std::string::npos ? header : header.substr(0, colon);
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string CheckEntry(const json& entry) {
  if (!entry.is_object()) return "a code entry must be a JSON object";
  for (const auto& [key, value] : entry.items()) {
    const Member* m = nullptr;
    for (const Member& candidate : kMembers) {
      if (key == candidate.key) m = &candidate;
    }
    if (!m) return "unknown member \"" + key + "\"";
    if (value.is_null()) continue;
    bool ok = true;
    switch (m->kind) {
      case Kind::kAny:
        break;
      case Kind::kString:
        ok = value.is_string();
        break;
      case Kind::kInt:
        ok = value.is_number_integer();
        break;
      case Kind::kBool:
        ok = value.is_boolean();
        break;
      case Kind::kStatus:
        ok = value.is_number_integer() && value.get<int64_t>() >= 100 && value.get<int64_t>() <= 599;
        break;
      case Kind::kDelay:
        ok = value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= 600000;
        break;
    }
    if (!ok) return "member \"" + key + "\" has the wrong type or range";
  }
  return "";
}

std::optional<json> ParseCodesFile(const std::string& text, std::string& error) {
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  auto codes = root.find("codes");
  if (codes == root.end() || !codes->is_object()) {
    error = "no \"codes\" object";
    return std::nullopt;
  }
  json out = json::object();
  for (const auto& [code, entry] : codes->items()) {
    if (std::string why = CheckEntry(entry); !why.empty()) {
      error = "code \"" + code + "\": " + why;
      return std::nullopt;
    }
    json clean = json::object();
    for (const auto& [key, value] : entry.items()) {
      if (!value.is_null()) clean[key] = value;
    }
    out[code] = std::move(clean);
  }
  return out;
}

bool IsLoopbackAddress(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kLoopback, 16) == 0) return true;
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexDigit(text[i + 1]);
    int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Panel::Panel(json codes, std::string prefix) : prefix_(std::move(prefix)), codes_(std::move(codes)) {}

void Panel::Install(httplib::Server& server) {
  // The library matches routes against the decoded path, so a code holding an
  // encoded line break or slash could miss a narrower pattern; this panel does
  // its own routing on the path exactly as it was sent.
  const char* kEverything = "[\\s\\S]*";
  auto handle = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server.Get(kEverything, handle);
  server.Post(kEverything, handle);
  server.Put(kEverything, handle);
  server.Patch(kEverything, handle);
  server.Delete(kEverything, handle);
}

void Panel::Handle(const httplib::Request& req, httplib::Response& res) {
  std::string_view path = req.target;
  path = path.substr(0, path.find('?'));
  if (!prefix_.empty()) {
    if (!StartsWith(path, prefix_) || path.size() == prefix_.size() || path[prefix_.size()] != '/') {
      Record(req);
      ReplyError(res, 404, "not found");
      return;
    }
    path.remove_prefix(prefix_.size());
  }
  if (path == "/admin" || StartsWith(path, "/admin/")) {
    Admin(path, req, res);
    return;
  }
  Record(req);

  constexpr std::string_view kVersion = "/api/pc/version/";
  constexpr std::string_view kConfig = "/api/pc/config/";
  const bool is_version = StartsWith(path, kVersion);
  const bool is_config = StartsWith(path, kConfig);
  if (path == "/api/pc/redeem") {
    if (req.method != "POST") return ReplyError(res, 405, "method not allowed");
    return Redeem(req, res);
  }
  if (is_version || is_config) {
    if (req.method != "GET") return ReplyError(res, 405, "method not allowed");
    std::string_view segment = path.substr(is_version ? kVersion.size() : kConfig.size());
    // A code is exactly one path segment; a bare "/" in it means the client
    // did not encode it.
    if (segment.empty() || segment.find('/') != std::string_view::npos) {
      return ReplyError(res, 404, "not found");
    }
    std::optional<std::string> code = PercentDecode(segment);
    if (!code) return ReplyError(res, 400, "malformed percent-encoding");
    return CodeQuery(*code, is_config, req, res);
  }
  if (path == "/ip") {
    if (req.method != "GET") return ReplyError(res, 405, "method not allowed");
    return EchoAddress(req, res);
  }
  ReplyError(res, 404, "not found");
}

void Panel::Record(const httplib::Request& req) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    // The library adds the peer's address as pseudo headers; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    std::string key = Lower(name);
    if (headers.contains(key)) {
      headers[key] = headers[key].get<std::string>() + ", " + value;
    } else {
      headers[key] = value;
    }
  }
  const size_t q = req.target.find('?');
  json entry = {
      {"method", req.method},
      {"target", req.target},
      {"path", req.target.substr(0, q)},
      {"query", q == std::string::npos ? "" : req.target.substr(q + 1)},
      {"headers", std::move(headers)},
      {"body", req.body},
  };
  std::lock_guard lock(mu_);
  log_.push_back(std::move(entry));
  if (log_.size() > kMaxLogEntries) log_.pop_front();
}

void Panel::DelayFor(const std::string& code) {
  int64_t ms = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = codes_.find(code); it != codes_.end()) ms = Int(*it, "delay_ms", 0);
  }
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Panel::Redeem(const httplib::Request& req, httplib::Response& res) {
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("code") || !body["code"].is_string() ||
      (body.contains("device_id") && !body["device_id"].is_string()) ||
      (body.contains("device_name") && !body["device_name"].is_string())) {
    return ReplyError(res, 400, "请求格式错误");
  }
  const std::string code = body["code"].get<std::string>();
  const std::string device = Str(body, "device_id");
  const std::string device_name = Str(body, "device_name");
  DelayFor(code);

  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return ReplyError(res, 404, kUnknownCode);
  json& e = *it;
  if (Has(e, "redeem_body")) {
    res.status = static_cast<int>(Int(e, "redeem_status", 200));
    res.set_content(Str(e, "redeem_body"), "application/json; charset=utf-8");
    return;
  }
  if (Refuse(e, device, res)) return;

  const std::string error = Str(e, "error");
  const int status = static_cast<int>(Int(e, "redeem_status", error.empty() ? 200 : 400));
  if (!error.empty() && status != 200) return ReplyError(res, status, error);

  json answer = {
      {"name", Str(e, "name", code)},
      {"config", ConfigText(e)},
      {"version", Int(e, "version", 1)},
      {"exit_name", Str(e, "exit_name")},
      {"exit_ip", Str(e, "exit_ip")},
  };
  if (Has(e, "poll_interval")) answer["poll_interval"] = Int(e, "poll_interval", 0);
  if (!error.empty()) answer["error"] = error;
  // Only an answer the client counts as success binds the code.
  if (status == 200 && Str(e, "bound_device").empty() && !device.empty()) {
    e["bound_device"] = device;
    e["bound_name"] = device_name;
  }
  Reply(res, status, answer);
}

void Panel::CodeQuery(const std::string& code, bool want_config, const httplib::Request& req,
                      httplib::Response& res) {
  const std::string device = req.has_param("device") ? req.get_param_value("device") : "";
  DelayFor(code);

  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return ReplyError(res, 404, kUnknownCode);
  const json& e = *it;
  if (want_config) {
    if (!Has(e, "config_status") && Refuse(e, device, res)) return;
    res.status = static_cast<int>(Int(e, "config_status", 200));
    res.set_content(ConfigText(e), "application/json; charset=utf-8");
    return;
  }
  const bool overridden = Has(e, "version_status") || Has(e, "version_body");
  if (!overridden && Refuse(e, device, res)) return;
  res.status = static_cast<int>(Int(e, "version_status", 200));
  res.set_content(Has(e, "version_body") ? Str(e, "version_body") : std::to_string(Int(e, "version", 1)),
                  "text/plain; charset=utf-8");
}

void Panel::EchoAddress(const httplib::Request& req, httplib::Response& res) {
  Echo echo;
  {
    std::lock_guard lock(mu_);
    echo = echo_;
  }
  if (echo.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(echo.delay_ms));
  res.status = echo.status;
  res.set_content(echo.body ? *echo.body : req.remote_addr + "\n", "text/plain; charset=utf-8");
}

void Panel::Admin(std::string_view path, const httplib::Request& req, httplib::Response& res) {
  // The server listens on loopback only; these checks also keep web pages in
  // a local browser out: a foreign Host (DNS rebinding) is refused, and a
  // change needs a JSON body, which a page cannot send without a preflight
  // that this server never grants.
  if (!IsLoopbackAddress(req.remote_addr)) return ReplyError(res, 403, "admin is for loopback callers only");
  if (req.has_header("Host")) {
    const std::string host = HostOnly(req.get_header_value("Host"));
    if (host != "localhost" && !IsLoopbackAddress(host)) return ReplyError(res, 403, "foreign Host header");
  }
  const bool change = req.method == "POST" || req.method == "PATCH" || req.method == "PUT";
  json patch;
  if (change) {
    if (!StartsWith(req.get_header_value("Content-Type"), "application/json")) {
      return ReplyError(res, 415, "admin changes need Content-Type application/json");
    }
    patch = json::parse(req.body, nullptr, false);
    if (!patch.is_object()) return ReplyError(res, 400, "the body must be a JSON object");
  }

  constexpr std::string_view kCodes = "/admin/codes";
  if (path == kCodes) {
    if (req.method != "GET") return ReplyError(res, 405, "method not allowed");
    std::lock_guard lock(mu_);
    return Reply(res, 200, json{{"codes", codes_}});
  }
  if (StartsWith(path, std::string(kCodes) + "/")) {
    std::string_view segment = path.substr(kCodes.size() + 1);
    std::optional<std::string> code = PercentDecode(segment);
    if (segment.empty() || segment.find('/') != std::string_view::npos || !code) {
      return ReplyError(res, 404, "not found");
    }
    std::lock_guard lock(mu_);
    auto it = codes_.find(*code);
    if (req.method == "GET") {
      if (it == codes_.end()) return ReplyError(res, 404, kUnknownCode);
      return Reply(res, 200, *it);
    }
    if (req.method == "DELETE") {
      if (it == codes_.end()) return ReplyError(res, 404, kUnknownCode);
      codes_.erase(it);
      return Reply(res, 200, json::object());
    }
    if (!change) return ReplyError(res, 405, "method not allowed");
    // Member by member: a value replaces the old one whole, null removes it.
    json entry = it == codes_.end() ? json::object() : *it;
    for (const auto& [key, value] : patch.items()) {
      if (value.is_null()) {
        entry.erase(key);
      } else {
        entry[key] = value;
      }
    }
    if (std::string why = CheckEntry(entry); !why.empty()) return ReplyError(res, 400, why);
    codes_[*code] = entry;
    return Reply(res, 200, entry);
  }
  if (path == "/admin/ip") {
    std::lock_guard lock(mu_);
    if (change) {
      Echo next = echo_;
      for (const auto& [key, value] : patch.items()) {
        if (key == "body" && value.is_null()) {
          next.body.reset();
        } else if (key == "body" && value.is_string()) {
          next.body = value.get<std::string>();
        } else if (key == "status" && value.is_null()) {
          next.status = 200;
        } else if (key == "status" && value.is_number_integer() && value.get<int64_t>() >= 100 &&
                   value.get<int64_t>() <= 599) {
          next.status = value.get<int>();
        } else if (key == "delay_ms" && value.is_null()) {
          next.delay_ms = 0;
        } else if (key == "delay_ms" && value.is_number_integer() && value.get<int64_t>() >= 0 &&
                   value.get<int64_t>() <= 60000) {
          next.delay_ms = value.get<int64_t>();
        } else {
          return ReplyError(res, 400, "member \"" + key + "\" is unknown or has the wrong type");
        }
      }
      echo_ = next;
    } else if (req.method != "GET") {
      return ReplyError(res, 405, "method not allowed");
    }
    return Reply(res, 200,
                 json{{"body", echo_.body ? json(*echo_.body) : json(nullptr)},
                      {"status", echo_.status},
                      {"delay_ms", echo_.delay_ms}});
  }
  if (path == "/admin/log") {
    std::lock_guard lock(mu_);
    if (req.method == "DELETE") {
      log_.clear();
      return Reply(res, 200, json::array());
    }
    if (req.method != "GET") return ReplyError(res, 405, "method not allowed");
    return Reply(res, 200, json(log_));
  }
  ReplyError(res, 404, "not found");
}

}  // namespace devpanel
