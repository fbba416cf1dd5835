#include "net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace kestrelon::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds handlers that must stay silent until the test is over.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return open_; });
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

// An httplib server on 127.0.0.1 and a free port, run on its own thread.
class LoopbackServer {
 public:
  LoopbackServer() {
    svr.set_keep_alive_timeout(1);
    // Headers and body go out in separate writes; without this, Nagle and
    // delayed ACKs add 40 ms to every exchange.
    svr.set_tcp_nodelay(true);
  }
  ~LoopbackServer() {
    gate.Open();
    svr.stop();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    port = svr.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    // stop() only works once the accept loop runs.
    auto until = Clock::now() + 5s;
    while (!svr.is_running() && Clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(svr.is_running());
  }

  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }

  httplib::Server svr;
  Gate gate;
  int port = 0;

 private:
  std::thread thread_;
};

std::string Compress(const std::string& in, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(compressBound(static_cast<uLong>(in.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearProxies();
    auto& s = server_.svr;
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("body-" + req.matches[1].str(), "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100, 'x'), "application/octet-stream");
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "text/plain", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("0123456789", 10);
        server_.gate.Wait();
        return false;
      });
    });
    s.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      silentHits_++;
      server_.gate.Wait();
      res.set_content("too late", "text/plain");
    });
    s.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("done", "text/plain");
      } else {
        res.set_redirect("/r/" + std::to_string(n - 1), 302);  // relative Location
      }
    });
    auto move = [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/echo", std::stoi(req.matches[1]));
    };
    s.Get(R"(/move/(\d+))", move);
    s.Post(R"(/move/(\d+))", move);
    s.Get("/cross", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.Url("/echo", "localhost"), 302);
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + "|" + req.body + "|" + req.get_header_value("Content-Type") + "|" +
                          req.get_header_value("Authorization") + "|" + req.get_header_value("X-Extra"),
                      "text/plain");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Get(R"(/packed/(gzip|deflate))", [this](const httplib::Request& req, httplib::Response& res) {
      acceptEncoding_ = req.get_header_value("Accept-Encoding");
      bool gzip = req.matches[1] == "gzip";
      res.set_header("Content-Encoding", req.matches[1]);
      res.set_content(Compress(Plain(), gzip ? 31 : 15), "application/octet-stream");
    });
    s.Get("/to-silent", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/silent", 302);
    });
    s.Get("/to-panel", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://panel.test/landed", 302);
    });
    s.Get("/remote", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Get("/held-remote", [this](const httplib::Request& req, httplib::Response& res) {
      heldArrived_ = true;
      held_.Wait();
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    server_.Start();
  }

  static std::string Plain() {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "kestrelon " + std::to_string(i) + "\n";
    return s;
  }

  // Declared first so that it is destroyed last, after every client.
  LoopbackServer server_;
  testing::ScopedEnv env_;
  std::atomic<int> silentHits_{0};
  std::string acceptEncoding_;
  Gate held_;
  std::atomic<bool> heldArrived_{false};
};

std::unique_ptr<HttpClient> Client(std::chrono::milliseconds timeout = 5s, std::size_t maxBody = 0) {
  return NewHttpClient(ClientOptions{timeout, maxBody});
}

TEST_F(HttpClientTest, StatusesBodiesAndRequests) {
  struct Case {
    Request request;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"GET", server_.Url("/status/200"), {}, ""}, 200, "body-200"},
      {{"GET", server_.Url("/status/201"), {}, ""}, 201, "body-201"},
      {{"GET", server_.Url("/status/404"), {}, ""}, 404, "body-404"},
      {{"GET", server_.Url("/status/502"), {}, ""}, 502, "body-502"},
      {{"GET", server_.Url("/status/200", "localhost"), {}, ""}, 200, "body-200"},
      {{"HEAD", server_.Url("/status/200"), {}, ""}, 200, ""},
      {{"GET", server_.Url("/nowhere"), {}, ""}, 404, ""},
      {{"POST", server_.Url("/echo"), {{"Content-Type", "application/json"}}, R"({"code":"A"})"},
       200,
       R"(POST|{"code":"A"}|application/json||)"},
      // No Content-Type of curl's own making, and an empty POST still is one.
      {{"POST", server_.Url("/echo"), {}, "raw"}, 200, "POST|raw|||"},
      {{"POST", server_.Url("/echo"), {}, ""}, 200, "POST||||"},
      {{"PUT", server_.Url("/echo"), {{"X-Extra", "1"}}, "p"}, 200, "PUT|p|||1"},
      {{"GET", server_.Url("/echo"), {{"Authorization", "Bearer abc"}}, ""}, 200, "GET|||Bearer abc|"},
  };
  auto client = Client();
  for (const Case& c : cases) {
    Result<Response> r = client->Do(c.request);
    ASSERT_TRUE(r.ok()) << c.request.method << " " << c.request.url << ": " << r.status().message();
    EXPECT_EQ(r->status, c.status) << c.request.url;
    EXPECT_EQ(r->body, c.body) << c.request.url;
    EXPECT_TRUE(r->bodyComplete) << c.request.url;
  }
}

TEST_F(HttpClientTest, FailuresBeforeAnAnswerAreErrors) {
  const std::vector<Request> cases = {
      {"GET", "http://127.0.0.1:1/", {}, ""},  // nothing listens: refused
      {"GET", "not a url", {}, ""},
      {"GET", "panel.test/x", {}, ""},
      {"GET", "ftp://127.0.0.1/x", {}, ""},
      {"GET", "file:///etc/passwd", {}, ""},
      {"GET", "http://", {}, ""},
      {"GE T", server_.Url("/echo"), {}, ""},
      {"GET", server_.Url("/echo"), {{"X-Extra", "a\r\nInjected: 1"}}, ""},
      {"GET", server_.Url("/echo"), {{"Bad Name", "a"}}, ""},
  };
  auto client = Client();
  for (const Request& req : cases) {
    Result<Response> r = client->Do(req);
    EXPECT_FALSE(r.ok()) << req.method << " " << req.url;
    if (!r.ok()) {
      EXPECT_FALSE(r.status().message().empty());
    }
  }
}

TEST_F(HttpClientTest, BodyCapKeepsTheFirstBytes) {
  struct Case {
    std::size_t cap;
    std::size_t kept;
    bool complete;
  };
  for (const Case& c : {Case{10, 10, false}, Case{99, 99, false}, Case{100, 100, true}, Case{0, 100, true}}) {
    Result<Response> r = Client(5s, c.cap)->Do({"GET", server_.Url("/big"), {}, ""});
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(c.kept, 'x')) << "cap " << c.cap;
    EXPECT_EQ(r->bodyComplete, c.complete) << "cap " << c.cap;
  }
}

// A body handed on piece by piece arrives whole and decoded, under the same
// cap, and only the final answer's: a redirect's own body never reaches it,
// unless the redirect has no Location and so is the answer.
TEST_F(HttpClientTest, BodyCanBeHandedOnAsItArrives) {
  struct Case {
    std::string path;
    std::size_t cap;
    long status;
    std::string body;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"/big", 0, 200, std::string(100, 'x'), true},
      {"/big", 10, 200, std::string(10, 'x'), false},
      {"/big", 100, 200, std::string(100, 'x'), true},
      {"/r/3", 0, 200, "done", true},
      {"/status/302", 0, 302, "body-302", true},
      {"/status/302", 4, 302, "body", false},
      {"/packed/gzip", 0, 200, Plain(), true},
      {"/stall", 0, 200, "0123456789", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
    std::string got;
    Request request{"GET", server_.Url(c.path), {}, ""};
    request.onBody = [&got](std::string_view piece) { got += piece; };
    Result<Response> r = Client(300ms, c.cap)->Do(request);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(got, c.body);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->bodyComplete, c.complete);
  }
}

TEST_F(HttpClientTest, StalledBodyGivesWhatWasReadWithinTheLimit) {
  auto start = Clock::now();
  Result<Response> r = Client(300ms)->Do({"GET", server_.Url("/stall"), {}, ""});
  auto ms = MsSince(start);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789");
  EXPECT_FALSE(r->bodyComplete);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 1500);
}

TEST_F(HttpClientTest, NoAnswerFailsWithinTheLimit) {
  auto start = Clock::now();
  Result<Response> r = Client(300ms)->Do({"GET", server_.Url("/silent"), {}, ""});
  auto ms = MsSince(start);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(silentHits_.load(), 1);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 1500);
}

TEST_F(HttpClientTest, TheLimitCoversTheWholeRedirectChain) {
  // Each hop is quick, but the chain ends at a silent server: the time
  // already spent counts against the one limit.
  auto start = Clock::now();
  Result<Response> r = Client(300ms)->Do({"GET", server_.Url("/to-silent"), {}, ""});
  EXPECT_FALSE(r.ok());
  EXPECT_LT(MsSince(start), 1500);
}

TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
  auto client = Client();
  for (int n : {1, 10}) {
    Result<Response> r = client->Do({"GET", server_.Url("/r/" + std::to_string(n)), {}, ""});
    ASSERT_TRUE(r.ok()) << n << ": " << r.status().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "done");
  }
  EXPECT_FALSE(client->Do({"GET", server_.Url("/r/11"), {}, ""}).ok());
  EXPECT_FALSE(client->Do({"GET", server_.Url("/r/50"), {}, ""}).ok());
}

TEST_F(HttpClientTest, RedirectedPostBecomesGetExceptFor307And308) {
  struct Case {
    int code;
    std::string seen;
  };
  const Case cases[] = {
      {301, "GET||||"},
      {302, "GET||||"},
      {303, "GET||||"},
      {307, "POST|{\"a\":1}|application/json||"},
      {308, "POST|{\"a\":1}|application/json||"},
  };
  auto client = Client();
  for (const Case& c : cases) {
    Result<Response> r =
        client->Do({"POST", server_.Url("/move/" + std::to_string(c.code)), {{"Content-Type", "application/json"}},
                    R"({"a":1})"});
    ASSERT_TRUE(r.ok()) << c.code << ": " << r.status().message();
    EXPECT_EQ(r->status, 200) << c.code;
    EXPECT_EQ(r->body, c.seen) << c.code;
  }
}

TEST_F(HttpClientTest, CredentialsStayWithTheirOrigin) {
  auto client = Client();
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer s3cret"},
                                                                 {"X-Extra", "kept"}};
  Result<Response> same = client->Do({"GET", server_.Url("/move/302"), auth, ""});
  ASSERT_TRUE(same.ok()) << same.status().message();
  EXPECT_EQ(same->body, "GET|||Bearer s3cret|kept");

  // Same server, but "localhost" is another origin than "127.0.0.1".
  Result<Response> cross = client->Do({"GET", server_.Url("/cross"), auth, ""});
  ASSERT_TRUE(cross.ok()) << cross.status().message();
  EXPECT_EQ(cross->body, "GET||||kept");
}

TEST_F(HttpClientTest, CompressedAnswersAreDecoded) {
  auto client = Client();
  for (const char* kind : {"gzip", "deflate"}) {
    Result<Response> r = client->Do({"GET", server_.Url(std::string("/packed/") + kind), {}, ""});
    ASSERT_TRUE(r.ok()) << kind << ": " << r.status().message();
    EXPECT_EQ(r->body, Plain()) << kind;
    EXPECT_TRUE(r->bodyComplete);
    EXPECT_NE(acceptEncoding_.find(kind), std::string::npos) << acceptEncoding_;
  }
}

TEST_F(HttpClientTest, CancelStopsASilentRequestAtOnce) {
  auto client = Client(10s);
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  Result<Response> r = client->Do({"GET", server_.Url("/silent"), {}, ""}, stop.get_token());
  auto ms = MsSince(start);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(ms, 1000);

  // Cancelling while the body stalls is still a cancellation, not an answer.
  std::stop_source stop2;
  std::jthread canceller2([&] {
    std::this_thread::sleep_for(100ms);
    stop2.request_stop();
  });
  start = Clock::now();
  EXPECT_FALSE(client->Do({"GET", server_.Url("/stall"), {}, ""}, stop2.get_token()).ok());
  EXPECT_LT(MsSince(start), 1000);

  // Already cancelled: the server is not even asked.
  std::stop_source done;
  done.request_stop();
  EXPECT_FALSE(client->Do({"GET", server_.Url("/silent"), {}, ""}, done.get_token()).ok());
  EXPECT_EQ(silentHits_.load(), 1);

  // The client stays usable after a cancellation.
  Result<Response> after = client->Do({"GET", server_.Url("/status/200"), {}, ""});
  ASSERT_TRUE(after.ok()) << after.status().message();
  EXPECT_EQ(after->body, "body-200");
}

TEST_F(HttpClientTest, ReusesConnectionsAndServesCallsInParallel) {
  auto client = Client();
  Result<Response> first = client->Do({"GET", server_.Url("/remote"), {}, ""});
  Result<Response> second = client->Do({"GET", server_.Url("/remote"), {}, ""});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->body, second->body) << "the second call should reuse the first one's connection";

  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Result<Response> r = client->Do({"GET", server_.Url("/status/200"), {}, ""});
        if (r.ok() && r->body == "body-200") good++;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(good.load(), 40);
}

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

// A forward proxy: records each request line it gets and answers plain
// requests itself; CONNECT tunnels are refused.
class ProxyTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    proxy_.svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(req.method + " " + req.target);
      }
      if (req.method == "CONNECT") {
        res.status = 403;
        return httplib::Server::HandlerResponse::Handled;
      }
      res.set_content("via proxy", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    proxy_.Start();
  }

  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  LoopbackServer proxy_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
};

TEST_F(ProxyTest, EachVariableChoosesTheProxy) {
  struct Case {
    std::string var;
    std::string url;
    std::string line;  // what the proxy sees
    bool answered;     // the proxy answers itself (no tunnel)
  };
  const Case cases[] = {
      {"HTTP_PROXY", "http://panel.test/prefix/api/pc/version/A%2FB?device=ab12", 
       "GET http://panel.test/prefix/api/pc/version/A%2FB?device=ab12", true},
      {"http_proxy", "http://panel.test:8080/x", "GET http://panel.test:8080/x", true},
      {"HTTPS_PROXY", "https://panel.test/prefix/api", "CONNECT panel.test:443", false},
      {"https_proxy", "https://panel.test:8443/", "CONNECT panel.test:8443", false},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.clear();
    }
    // A proxy value without a scheme is an HTTP proxy.
    testing::ScopedEnv env(c.var.c_str(), "127.0.0.1:" + std::to_string(proxy_.port));
    Result<Response> r = Client(2s)->Do({"GET", c.url, {}, ""});
    if (c.answered) {
      ASSERT_TRUE(r.ok()) << c.var << ": " << r.status().message();
      EXPECT_EQ(r->body, "via proxy");
    } else {
      // The refused tunnel is a transport failure, not the proxy's answer.
      EXPECT_FALSE(r.ok()) << c.var;
    }
    auto seen = Seen();
    ASSERT_EQ(seen.size(), 1u) << c.var;
    EXPECT_EQ(seen[0], c.line) << c.var;
  }
}

TEST_F(ProxyTest, LoopbackAndNoProxyGoDirect) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_.port);
  env_.Set("HTTP_PROXY", proxy);
  env_.Set("HTTPS_PROXY", proxy);
  auto client = Client(2s);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Result<Response> r = client->Do({"GET", server_.Url("/status/200", host), {}, ""});
    ASSERT_TRUE(r.ok()) << host << ": " << r.status().message();
    EXPECT_EQ(r->body, "body-200") << host;
  }
  EXPECT_TRUE(Seen().empty());

  // Only the proxy knows panel.test: going direct fails at the name lookup.
  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    testing::ScopedEnv noProxy(var, "example.org, panel.test");
    EXPECT_FALSE(Client(2s)->Do({"GET", "http://panel.test/x", {}, ""}).ok()) << var;
    EXPECT_FALSE(Client(2s)->Do({"GET", "http://api.panel.test/x", {}, ""}).ok()) << var;
  }
  EXPECT_TRUE(Seen().empty());

  // And a redirect from a direct target to a proxied one uses the proxy.
  Result<Response> r = client->Do({"GET", server_.Url("/to-panel"), {}, ""});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(Seen(), std::vector<std::string>{"GET http://panel.test/landed"});
}

}  // namespace
}  // namespace kestrelon::net
