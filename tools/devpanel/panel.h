// The behaviour of the local panel server: the three client endpoints, a
// public-address echo, and admin endpoints that change codes while it runs.
// Every handler runs on one of the HTTP server's threads; all state sits
// behind one mutex, never held while an answer is delayed or written.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace devpanel {

// Reads a codes file ({"codes": {CODE: entry, ...}}) and returns its "codes"
// object, or nothing with `error` set. Entries are checked as an admin patch is.
std::optional<nlohmann::json> ParseCodesFile(const std::string& text, std::string& error);

// Checks one code entry: an object whose members are all known and of their
// type. Returns the empty text when it is fine, else what is wrong.
std::string CheckEntry(const nlohmann::json& entry);

// True for an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1, written
// as an address literal (names are not looked up).
bool IsLoopbackAddress(const std::string& host);

// Percent-decodes one path segment; nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text);

class Panel {
 public:
  // `codes` as ParseCodesFile gives it; `prefix` is empty or "/x[/y...]"
  // without a trailing slash, and is put in front of every endpoint.
  Panel(nlohmann::json codes, std::string prefix);

  // Routes every request the server receives to this panel.
  void Install(httplib::Server& server);

 private:
  struct Echo {
    std::optional<std::string> body;  // nothing: the caller's own address
    int status = 200;
    int64_t delay_ms = 0;  // held back this long before answering
  };

  void Handle(const httplib::Request& req, httplib::Response& res);
  void Record(const httplib::Request& req);
  void Redeem(const httplib::Request& req, httplib::Response& res);
  void CodeQuery(const std::string& code, bool want_config, const httplib::Request& req,
                 httplib::Response& res);
  void EchoAddress(const httplib::Request& req, httplib::Response& res);
  void Admin(std::string_view path, const httplib::Request& req, httplib::Response& res);
  // Waits for the code's "delay_ms", if it has one, without holding the lock.
  void DelayFor(const std::string& code);

  const std::string prefix_;
  std::mutex mu_;
  nlohmann::json codes_;            // guarded by mu_
  Echo echo_;                       // guarded by mu_
  std::deque<nlohmann::json> log_;  // guarded by mu_
};

}  // namespace devpanel
