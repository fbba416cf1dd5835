// What every HttpClient is held to, as one table of cases compiled into the
// test program of each implementation (libcurl here, WinHTTP under wine).
// The cases run against loopback servers whose answers are written once,
// below; each program serves them with the server it has (cpp-httplib on
// Linux, the Winsock server on Windows) by defining LoopbackServer's
// members, and states in Backend the few points where the implementations
// may differ.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "support/test_env.h"
#include "winsock-http/message.h"

namespace kestrelon::net::contract {

// Holds handlers that must stay silent until the test is over.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

// A request as a server got it, and what the server answers: the Winsock
// server's own types, which either server serves.
using Exchange = winsock_http::Request;
using Answer = winsock_http::Response;

using Handler = std::function<void(const Exchange&, Answer&)>;

// A server on 127.0.0.1 and a free port; handlers run on its threads and
// may block.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler);
  // Opens the gate first, so that no handler holds the server up.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void Start();
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }

  Gate gate;
  int port = 0;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Where an implementation is allowed to differ.
struct Backend {
  // Asks for compressed answers (wine's WinHTTP cannot decompress, so the
  // client does not ask there; the answer must be whole all the same).
  bool asksForCompression = true;
  // A proxy that refuses a tunnel fails the call; WinHTTP may hand back the
  // proxy's own refusal instead, which is not the server's answer either.
  bool refusedTunnelFails = true;
};
Backend ThisBackend();  // each test program's

std::string Plain();

std::unique_ptr<HttpClient> Client(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                   std::size_t maxBody = 0);

long long MsSince(std::chrono::steady_clock::time_point start);

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : server_([this](const Exchange& req, Answer& res) { Handle(req, res); }) {}
  void SetUp() override;
  void Handle(const Exchange& req, Answer& res);

  std::string AcceptEncoding() {
    std::lock_guard<std::mutex> lock(mu_);
    return acceptEncoding_;
  }

  // Declared first so that it is destroyed last, after every client.
  LoopbackServer server_;
  kestrelon::testing::ScopedEnv env_;
  std::atomic<int> silentHits_{0};
  Gate held_;
  std::atomic<bool> heldArrived_{false};
  std::mutex mu_;
  std::string acceptEncoding_;  // guarded by mu_
};

// A forward proxy: records each request line it gets and answers plain
// requests itself; CONNECT tunnels are refused.
class ProxyTest : public HttpClientTest {
 protected:
  ProxyTest() : proxy_([this](const Exchange& req, Answer& res) { Proxy(req, res); }) {}
  void SetUp() override;
  void Proxy(const Exchange& req, Answer& res);

  // The request lines the proxy got; an absolute target that spells out the
  // default port (wine's WinHTTP does) is the same target without it.
  std::vector<std::string> Seen();
  void Forget() {
    std::lock_guard<std::mutex> lock(proxyMu_);
    seen_.clear();
  }

  LoopbackServer proxy_;
  std::mutex proxyMu_;
  std::vector<std::string> seen_;  // guarded by proxyMu_
};

}  // namespace kestrelon::net::contract
