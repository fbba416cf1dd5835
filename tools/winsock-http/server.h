// A small HTTP/1.1 server on Winsock for the Windows test equipment (the
// stand-in engine and the Windows tests), where the host's cpp-httplib is not
// available. One thread per connection, keep-alive, bodies by Content-Length;
// nothing more than those programs need.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winsock-http/message.h"

namespace winsock_http {

class Server {
 public:
  // Runs on the connection's thread; may block.
  using Handler = std::function<void(const Request&, Response&)>;

  explicit Server(Handler handler);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host` (an IPv4 or IPv6 literal) and `port` (0: any free one) and
  // starts accepting. The error text is the system's; empty on success.
  std::string Listen(const std::string& host, int port);
  int port() const { return port_; }

  // Closes the listening socket, wakes every connection thread that waits
  // for its peer and joins them all. Handlers that still block must be
  // released first.
  void Stop();

 private:
  void Accept();
  void Serve(SOCKET s, int remotePort);

  const Handler handler_;
  const HANDLE stop_;  // set by Stop; manual reset
  SOCKET listen_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<SOCKET> open_;             // guarded by mu_
  std::vector<Connection> connections_;  // guarded by mu_; finished ones are joined at the next accept
};

// The system's text for a Winsock error code.
std::string ErrorText(int code);

}  // namespace winsock_http
