// The libcurl client: the contract's cases (http_client_contract.cc) served
// by cpp-httplib, and what only this client is held to.
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "net/http_client_contract.h"

namespace kestrelon::net::contract {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LoopbackServer::Impl {
 public:
  explicit Impl(Handler handler) : handler_(std::move(handler)) {
    svr.set_keep_alive_timeout(1);
    // Headers and body go out in separate writes; without this, Nagle and
    // delayed ACKs add 40 ms to every exchange.
    svr.set_tcp_nodelay(true);
    // Every method and path reaches the one handler. Routes, so that the
    // body has been read; CONNECT has none and is never routed.
    auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    svr.Get(".*", serve);
    svr.Post(".*", serve);
    svr.Put(".*", serve);
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method != "CONNECT") return httplib::Server::HandlerResponse::Unhandled;
      Serve(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  ~Impl() {
    svr.stop();
    if (thread_.joinable()) thread_.join();
  }

  int Start() {
    const int port = svr.bind_to_any_port("127.0.0.1");
    if (port <= 0) return port;
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    // stop() only works once the accept loop runs.
    auto until = Clock::now() + 5s;
    while (!svr.is_running() && Clock::now() < until) std::this_thread::yield();
    return svr.is_running() ? port : -1;
  }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    Exchange in;
    in.method = req.method;
    in.target = req.target;
    in.path = req.path;
    in.headers.assign(req.headers.begin(), req.headers.end());
    in.body = req.body;
    in.remotePort = req.remote_port;
    Answer out;
    handler_(in, out);
    res.status = out.status;
    std::string type = "text/plain";
    for (const auto& [name, value] : out.headers) {
      if (name == "Content-Type") {  // as the contract's handlers spell it
        type = value;
      } else {
        res.set_header(name, value);
      }
    }
    const auto declared = out.declaredLength < 0 ? out.body.size() : static_cast<std::size_t>(out.declaredLength);
    if (declared == out.body.size() && !out.then) {
      res.set_content(out.body, type);
      return;
    }
    res.set_content_provider(declared, type,
                             [body = out.body, then = out.then](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0 && !body.empty() && !sink.write(body.data(), body.size())) return false;
                               if (then) then();
                               return false;
                             });
  }

  const Handler handler_;
  httplib::Server svr;
  std::thread thread_;
};

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}
LoopbackServer::~LoopbackServer() {
  gate.Open();
  impl_.reset();
}
void LoopbackServer::Start() {
  port = impl_->Start();
  ASSERT_GT(port, 0);
}

Backend ThisBackend() { return Backend{}; }

namespace {

// A connection opened before the route changed (the tunnel came up) must not
// carry a call made after it: neither one kept idle nor one that a call still
// had in use at the moment.
TEST_F(HttpClientTest, DroppedConnectionsAreNeverReused) {
  auto client = Client();
  auto port = [&](const char* path) {
    Result<Response> r = client->Do({"GET", server_.Url(path), {}, ""});
    return r.ok() ? r->body : std::string("failed");
  };
  const std::string before = port("/remote");
  ASSERT_EQ(port("/remote"), before) << "kept connections are reused until dropped";
  client->DropConnections();
  const std::string idleDropped = port("/remote");
  EXPECT_NE(idleDropped, before);

  std::string inFlight;
  std::thread call([&] { inFlight = port("/held-remote"); });
  for (auto until = Clock::now() + 5s; !heldArrived_ && Clock::now() < until;) std::this_thread::yield();
  client->DropConnections();
  held_.Open();
  call.join();
  ASSERT_NE(inFlight, "failed");
  const std::string after = port("/remote");
  EXPECT_NE(after, inFlight) << "the call in flight gave its connection back for reuse";
  EXPECT_NE(after, "failed");
}

// A certificate that no trust store knows, made for 127.0.0.1.
struct SelfSigned {
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TEST(HttpsTest, RefusesAServerThatTheTrustStoreDoesNotKnow) {
  SelfSigned id;
  ASSERT_NE(id.key, nullptr);
  httplib::SSLServer tls(id.cert, id.key);
  ASSERT_TRUE(tls.is_valid());
  std::atomic<int> hits{0};
  tls.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    hits++;
    res.set_content("secret", "text/plain");
  });
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { tls.listen_after_bind(); });
  auto until = Clock::now() + 5s;
  while (!tls.is_running() && Clock::now() < until) std::this_thread::yield();

  Result<Response> r = Client(2s)->Do({"GET", "https://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(hits.load(), 0);

  tls.stop();
  thread.join();
}

}  // namespace
}  // namespace kestrelon::net::contract
