// The cases every HttpClient is held to (http_client_contract.h): requests
// and answers, failures, limits, redirects, compression, cancellation,
// connection reuse and the proxy variables.
#include "net/http_client_contract.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

namespace kestrelon::net::contract {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrelon::testing::ScopedEnv;

namespace {

std::uint32_t Crc32(const std::string& s) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::uint32_t Adler32(const std::string& s) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : s) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// Deflate data made of stored blocks: valid for every decoder, and no
// compression library is needed to make it.
std::string StoredDeflate(const std::string& in) {
  std::string out;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(in.size() - at, 1000);  // several blocks
    const bool last = at + n == in.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out += in.substr(at, n);
    at += n;
  } while (at < in.size());
  return out;
}

void PutLE(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string Gzip(const std::string& in) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += StoredDeflate(in);
  PutLE(out, Crc32(in));
  PutLE(out, static_cast<std::uint32_t>(in.size()));
  return out;
}

std::string Zlib(const std::string& in) {
  std::string out("\x78\x01", 2);
  out += StoredDeflate(in);
  const std::uint32_t a = Adler32(in);
  for (int i = 3; i >= 0; --i) out += static_cast<char>((a >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

std::string Plain() {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "kestrelon " + std::to_string(i) + "\n";
  return s;
}

std::unique_ptr<HttpClient> Client(std::chrono::milliseconds timeout, std::size_t maxBody) {
  return NewHttpClient(ClientOptions{timeout, maxBody});
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void HttpClientTest::SetUp() {
  env_.ClearProxies();
  server_.Start();
}

void HttpClientTest::Handle(const Exchange& req, Answer& res) {
  const std::string& p = req.path;
  auto redirect = [&](int code, const std::string& to) {
    res.status = code;
    res.headers.emplace_back("Location", to);
  };
  if (p.starts_with("/status/")) {
    res.status = std::stoi(p.substr(8));
    res.body = "body-" + p.substr(8);
  } else if (p == "/big") {
    res.body = std::string(100, 'x');
  } else if (p == "/stall") {
    res.body = "0123456789";
    res.declaredLength = 100;
    res.then = [this] { server_.gate.Wait(); };
  } else if (p == "/silent") {
    silentHits_++;
    server_.gate.Wait();
    res.body = "too late";
  } else if (p.starts_with("/r/")) {
    const int n = std::stoi(p.substr(3));
    if (n == 0) {
      res.body = "done";
    } else {
      redirect(302, "/r/" + std::to_string(n - 1));  // relative Location
    }
  } else if (p.starts_with("/move/")) {
    redirect(std::stoi(p.substr(6)), "/echo");
  } else if (p == "/cross") {
    redirect(302, server_.Url("/echo", "localhost"));
  } else if (p == "/dots") {
    redirect(302, "a/../b/./echo-dots?x=1");
  } else if (p == "/b/echo-dots") {
    res.body = "resolved " + req.target;
  } else if (p == "/echo") {
    res.body = req.method + "|" + req.body + "|" + req.Header("Content-Type") + "|" + req.Header("Authorization") +
               "|" + req.Header("X-Extra");
  } else if (p == "/packed/gzip" || p == "/packed/deflate") {
    {
      std::lock_guard lock(mu_);
      acceptEncoding_ = req.Header("Accept-Encoding");
    }
    // Compressed only for a client that asks, as real servers do.
    const std::string kind = p.substr(8);
    if (req.Header("Accept-Encoding").find(kind) == std::string::npos) {
      res.body = Plain();
      return;
    }
    res.headers.emplace_back("Content-Encoding", kind);
    res.headers.emplace_back("Content-Type", "application/octet-stream");
    res.body = kind == "gzip" ? Gzip(Plain()) : Zlib(Plain());
  } else if (p == "/to-silent") {
    redirect(302, "/silent");
  } else if (p == "/to-panel") {
    redirect(302, "http://panel.test/landed");
  } else if (p == "/remote") {
    res.body = std::to_string(req.remotePort);
  } else if (p == "/held-remote") {
    heldArrived_ = true;
    held_.Wait();
    res.body = std::to_string(req.remotePort);
  } else {
    res.status = 404;
  }
}

void ProxyTest::SetUp() {
  HttpClientTest::SetUp();
  proxy_.Start();
}

void ProxyTest::Proxy(const Exchange& req, Answer& res) {
  {
    std::lock_guard<std::mutex> lock(proxyMu_);
    seen_.push_back(req.method + " " + req.target);
  }
  if (req.method == "CONNECT") {
    res.status = 403;
    return;
  }
  if (req.target.ends_with("/remote")) {
    res.body = std::to_string(req.remotePort);
    return;
  }
  res.body = "via proxy";
}

std::vector<std::string> ProxyTest::Seen() {
  std::lock_guard<std::mutex> lock(proxyMu_);
  std::vector<std::string> out = seen_;
  for (std::string& line : out) {
    const auto host = line.find("http://");
    if (host == std::string::npos) continue;
    const auto port = line.find(":80/", host + 7);
    if (port != std::string::npos && line.find('/', host + 7) == port + 3) line.erase(port, 3);
  }
  return out;
}

namespace {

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
      {{"POST", server_.Url("/echo"), {{"Content-Type", "application/json"}}, R"({"code":"直播"})"},
       200,
       R"(POST|{"code":"直播"}|application/json||)"},
      // No Content-Type of the library's own making, and an empty POST still is one.
      {{"POST", server_.Url("/echo"), {}, "raw"}, 200, "POST|raw|||"},
      {{"POST", server_.Url("/echo"), {}, ""}, 200, "POST||||"},
      {{"PUT", server_.Url("/echo"), {{"X-Extra", "1"}}, "p"}, 200, "PUT|p|||1"},
      {{"GET", server_.Url("/echo"), {{"Authorization", "Bearer abc"}}, ""}, 200, "GET|||Bearer abc|"},
      {{"GET", server_.Url("/echo#fragment"), {}, ""}, 200, "GET||||"},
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
      {"GET", "file:///C:/windows/win.ini", {}, ""},
      {"GET", "http://", {}, ""},
      {"GET", "http://127.0.0.1:99999/", {}, ""},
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
  for (int n : {11, 50}) {
    Result<Response> r = client->Do({"GET", server_.Url("/r/" + std::to_string(n)), {}, ""});
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.status().message(), "HTTP request failed: stopped after 10 redirects");
  }
  // A relative Location with dot segments resolves against the current URL.
  Result<Response> dots = client->Do({"GET", server_.Url("/dots"), {}, ""});
  ASSERT_TRUE(dots.ok()) << dots.status().message();
  EXPECT_EQ(dots->body, "resolved /b/echo-dots?x=1");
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
    Result<Response> r = client->Do(
        {"POST", server_.Url("/move/" + std::to_string(c.code)), {{"Content-Type", "application/json"}}, R"({"a":1})"});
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
    EXPECT_TRUE(r->body == Plain()) << kind << ": " << r->body.substr(0, 40);
    EXPECT_TRUE(r->bodyComplete);
    if (ThisBackend().asksForCompression) {
      EXPECT_NE(AcceptEncoding().find(kind), std::string::npos) << AcceptEncoding();
    }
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
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "HTTP request cancelled");
  EXPECT_LT(MsSince(start), 1000);

  // Cancelling while the body stalls is still a cancellation, not an answer.
  std::stop_source stop2;
  std::jthread canceller2([&] {
    std::this_thread::sleep_for(100ms);
    stop2.request_stop();
  });
  start = Clock::now();
  Result<Response> stalled = client->Do({"GET", server_.Url("/stall"), {}, ""}, stop2.get_token());
  EXPECT_FALSE(stalled.ok());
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
    Forget();
    // A proxy value without a scheme is an HTTP proxy.
    ScopedEnv env(c.var, "127.0.0.1:" + std::to_string(proxy_.port));
    Result<Response> r = Client(2s)->Do({"GET", c.url, {}, ""});
    if (c.answered) {
      ASSERT_TRUE(r.ok()) << c.var << ": " << r.status().message();
      EXPECT_EQ(r->body, "via proxy");
    } else {
      // The refused tunnel is not the server's answer.
      if (ThisBackend().refusedTunnelFails) {
        EXPECT_FALSE(r.ok()) << c.var;
      } else {
        EXPECT_TRUE(!r.ok() || r->status == 403) << c.var;
      }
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
    ScopedEnv noProxy(var, "example.org, panel.test");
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
}  // namespace kestrelon::net::contract
