// The one way this program talks HTTP: the panel calls, the egress probe and
// the traffic meter all go through an HttpClient made by NewHttpClient.
//
// Behaviour of every client:
// - One time limit covers the whole exchange: connecting, sending, the answer
//   headers, every redirect hop and the reading of the body.
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed, at most
//   10 in a row; the 11th fails. 301/302/303 turn any method but GET and HEAD
//   into a GET without body (as browsers do); 307/308 keep method and body.
//   Authorization and Cookie headers are dropped when a redirect leaves the
//   first request's scheme, host and port.
// - No cookies are kept. HTTPS is verified against the system trust store.
//   Answers are asked for as "gzip, deflate" and decoded transparently.
// - Proxies come from the environment, read once when the client is made
//   (see net/proxy_config.h); loopback targets never use a proxy.
// - Only http and https URLs are accepted, also as redirect targets.
//
// Threads: Do may be called from several threads at once on one client; each
// call uses its own connection state, and finished calls leave their open
// connections for the next call to reuse (with WinHTTP, only connections to
// this machine: see DropConnections). The client must outlive every call
// in progress. A call is cancelled from any thread through its stop_token; the
// cancellation takes effect at once, even while the server sends nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace kestrelon::net {

struct Request {
  std::string method = "GET";  // as sent; "GET", "POST", "HEAD" or any other token
  std::string url;             // absolute http:// or https:// URL
  // Sent as given, in order. Names and values must not contain CR or LF.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, and always for POST
  // When set, the final answer's body is handed to this function piece by
  // piece as it arrives instead of being kept in Response::body, which then
  // stays empty; the size cap counts these pieces as it would the kept body.
  // Called on the calling thread, never after Do returns; must not throw.
  std::function<void(std::string_view)> onBody;
};

struct Response {
  long status = 0;  // of the final answer, after redirects
  std::string body;  // decoded; what was read when bodyComplete is false; empty with onBody
  // False when reading the body failed after the headers had arrived (the time
  // limit ran out, the connection broke, the size cap was reached).
  bool bodyComplete = true;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // An error Status when no answer headers arrived: bad or non-HTTP URL, name
  // lookup, connection, TLS, the time limit, too many redirects, cancellation
  // (at any point, also while the body is being read). Once the headers of the
  // final answer have arrived, any later failure gives a Response with
  // bodyComplete = false and the body read so far. Error texts describe the
  // cause for developers; callers map them to what a user sees. Never throws.
  virtual Result<Response> Do(const Request& request, std::stop_token cancel = {}) = 0;

  // Closes every kept connection, and every connection of a call still in
  // progress once it ends, so that later calls open fresh ones. A connection
  // follows the route it was opened on for its whole life: one opened over
  // the machine's own network before the tunnel came up would carry every
  // later call past the tunnel. WinHTTP may keep idle connections beyond
  // its sessions (wine keeps one pool per process), so that client never
  // keeps one to another machine in the first place. Safe from any thread.
  virtual void DropConnections() = 0;
};

struct ClientOptions {
  // Limit for one whole exchange, redirects and body included; 0 = none.
  std::chrono::milliseconds timeout{0};
  // Largest answer body kept, after decoding; 0 = no limit. A longer body
  // is cut at this size and reported with bodyComplete = false.
  std::size_t maxBodyBytes = 0;
  // How much of a body is read from the network at a time; 0 = the
  // library's choice (16 KiB with libcurl; WinHTTP hands over whatever has
  // arrived). A client that takes in large bodies often spends markedly
  // less with a larger buffer: fewer reads, and fewer window updates that
  // make the sender's transmission run on this process's time.
  std::size_t receiveBufferBytes = 0;
};

// libcurl on Linux, WinHTTP on Windows (chosen by the build).
std::unique_ptr<HttpClient> NewHttpClient(ClientOptions options);

}  // namespace kestrelon::net
