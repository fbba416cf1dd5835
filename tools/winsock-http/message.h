// The request the server hands its handler and the answer the handler
// fills in: plain types without Winsock, so that a test on either platform
// can write handlers once and serve them with whichever server it has.
#pragma once

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace winsock_http {

inline bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Request {
  std::string method;
  std::string target;  // as sent: a path with its query, or an absolute URL for a proxy
  std::string path;    // the target up to "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remotePort = 0;

  // The first header of that name (any case), or "".
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (EqualsNoCase(n, name)) return v;
    }
    return "";
  }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announced length when it differs from the body's (a body that stalls).
  long long declaredLength = -1;
  // Runs once the answer is sent and before the connection is closed; the
  // connection is not reused afterwards. For answers that stall or cut off.
  std::function<void()> then;
};

}  // namespace winsock_http
