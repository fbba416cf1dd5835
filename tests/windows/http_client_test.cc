// The WinHTTP client against real loopback servers: the same behaviour the
// libcurl client is held to on Linux.
// Winsock before windows.h, which would bring in the old header.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <optional>
#include <vector>

#include "net/http_client.h"
#include "windows/windows_test.h"
#include "winsock-http/server.h"

namespace kestrelon::net {
namespace {

using ::kestrelon::testing::ScopedEnv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds handlers that must stay silent until the test is over.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

// A loopback server whose handler the test sets before Start.
class LoopbackServer {
 public:
  using Handler = winsock_http::Server::Handler;
  explicit LoopbackServer(Handler h) : server_(std::move(h)) {}
  ~LoopbackServer() {
    gate.Open();
    server_.Stop();
  }
  void Start() {
    std::string err = server_.Listen("127.0.0.1", 0);
    ASSERT_EQ(err, "");
    port = server_.port();
  }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }

  Gate gate;
  int port = 0;

 private:
  winsock_http::Server server_;
};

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

std::string Plain() {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "kestrelon " + std::to_string(i) + "\n";
  return s;
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class WinHttpClientTest : public ::testing::Test {
 protected:
  WinHttpClientTest() : server_([this](const auto& req, auto& res) { Handle(req, res); }) {}

  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env_.Set(v, std::nullopt);
    }
    server_.Start();
  }

  void Handle(const winsock_http::Request& req, winsock_http::Response& res) {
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
    } else {
      res.status = 404;
    }
  }

  std::string AcceptEncoding() {
    std::lock_guard lock(mu_);
    return acceptEncoding_;
  }

  // Declared first so that it is destroyed last, after every client.
  LoopbackServer server_;
  ScopedEnv env_;
  std::atomic<int> silentHits_{0};
  std::mutex mu_;
  std::string acceptEncoding_;  // guarded by mu_
};

std::unique_ptr<HttpClient> Client(std::chrono::milliseconds timeout = 5s, std::size_t maxBody = 0) {
  return NewHttpClient(ClientOptions{timeout, maxBody});
}

TEST_F(WinHttpClientTest, StatusesBodiesAndRequests) {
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

TEST_F(WinHttpClientTest, FailuresBeforeAnAnswerAreErrors) {
  const std::vector<Request> cases = {
      {"GET", "http://127.0.0.1:1/", {}, ""},  // nothing listens: refused
      {"GET", "not a url", {}, ""},
      {"GET", "panel.test/x", {}, ""},
      {"GET", "ftp://127.0.0.1/x", {}, ""},
      {"GET", "file:///C:/windows/win.ini", {}, ""},
      {"GET", "http://", {}, ""},
      {"GET", "http://127.0.0.1:99999/", {}, ""},
      {"GET", "http://user:pw@127.0.0.1/", {}, ""},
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

TEST_F(WinHttpClientTest, BodyCapKeepsTheFirstBytes) {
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

TEST_F(WinHttpClientTest, StalledBodyGivesWhatWasReadWithinTheLimit) {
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

TEST_F(WinHttpClientTest, NoAnswerFailsWithinTheLimit) {
  auto start = Clock::now();
  Result<Response> r = Client(300ms)->Do({"GET", server_.Url("/silent"), {}, ""});
  auto ms = MsSince(start);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(silentHits_.load(), 1);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 1500);
}

TEST_F(WinHttpClientTest, TheLimitCoversTheWholeRedirectChain) {
  auto start = Clock::now();
  Result<Response> r = Client(300ms)->Do({"GET", server_.Url("/to-silent"), {}, ""});
  EXPECT_FALSE(r.ok());
  EXPECT_LT(MsSince(start), 1500);
}

TEST_F(WinHttpClientTest, FollowsAtMostTenRedirects) {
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

TEST_F(WinHttpClientTest, RedirectedPostBecomesGetExceptFor307And308) {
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

TEST_F(WinHttpClientTest, CredentialsStayWithTheirOrigin) {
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

TEST_F(WinHttpClientTest, CompressedAnswersAreDecoded) {
  auto client = Client();
  for (const char* kind : {"gzip", "deflate"}) {
    Result<Response> r = client->Do({"GET", server_.Url(std::string("/packed/") + kind), {}, ""});
    ASSERT_TRUE(r.ok()) << kind << ": " << r.status().message();
    EXPECT_TRUE(r->body == Plain()) << kind << ": " << r->body.substr(0, 40);
    EXPECT_TRUE(r->bodyComplete);
    // Wine's WinHTTP cannot decompress; the client then does not ask for it.
    if (!::kestrelon::testing::UnderWine()) {
      EXPECT_NE(AcceptEncoding().find(kind), std::string::npos) << AcceptEncoding();
    }
  }
}

TEST_F(WinHttpClientTest, CancelStopsASilentRequestAtOnce) {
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

TEST_F(WinHttpClientTest, ReusesConnectionsAndServesCallsInParallel) {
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

// A forward proxy: records each request line it gets and answers plain
// requests itself; CONNECT tunnels are refused.
class WinHttpProxyTest : public WinHttpClientTest {
 protected:
  WinHttpProxyTest()
      : proxy_([this](const winsock_http::Request& req, winsock_http::Response& res) {
          {
            std::lock_guard lock(mu_);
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
        }) {}

  void SetUp() override {
    WinHttpClientTest::SetUp();
    proxy_.Start();
  }

  // The request lines the proxy got; an absolute target that spells out the
  // default port (wine's WinHTTP does) is the same target without it.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = seen_;
    for (std::string& line : out) {
      const auto host = line.find("http://");
      if (host == std::string::npos) continue;
      const auto port = line.find(":80/", host + 7);
      if (port != std::string::npos && line.find('/', host + 7) == port + 3) line.erase(port, 3);
    }
    return out;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  LoopbackServer proxy_;
  std::vector<std::string> seen_;  // guarded by mu_
};

// A connection opened before the route changed (the tunnel came up) must not
// carry a call made after it. wine's WinHTTP keeps idle connections in one
// pool for the whole process, so a closed session does not end them: a
// connection to another machine (here, through the proxy) is never kept,
// while those to this one are, until dropped with their session.
TEST_F(WinHttpProxyTest, ConnectionsPastThisMachineAreNeverReused) {
  env_.Set("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy_.port));
  auto client = Client();
  auto port = [&](const std::string& url) {
    Result<Response> r = client->Do({"GET", url, {}, ""});
    return r.ok() ? r->body : std::string("failed");
  };
  const std::string first = port("http://panel.test/remote");
  const std::string second = port("http://panel.test/remote");
  ASSERT_NE(first, "failed");
  ASSERT_NE(second, "failed");
  EXPECT_NE(first, second) << "a connection past this machine was kept and reused";

  const std::string local = port(server_.Url("/remote"));
  EXPECT_EQ(port(server_.Url("/remote")), local) << "connections to this machine are kept";
  client->DropConnections();
  EXPECT_NE(port(server_.Url("/remote")), "failed");
}

TEST_F(WinHttpProxyTest, EachVariableChoosesTheProxy) {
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
      EXPECT_TRUE(!r.ok() || r->status == 403) << c.var;
    }
    auto seen = Seen();
    ASSERT_EQ(seen.size(), 1u) << c.var;
    EXPECT_EQ(seen[0], c.line) << c.var;
  }
}

TEST_F(WinHttpProxyTest, LoopbackAndNoProxyGoDirect) {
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

// The system's proxy as Settings records it for the user, in the format the
// registry holds it: a header (version, counter, flags), then the proxy,
// its bypass list and the PAC file's address as counted texts. Put back as
// it was when the test ends.
class SystemProxy {
 public:
  explicit SystemProxy(const std::string& server) {
    // Flags: direct allowed (1) and a named proxy (2).
    // No PAC file; Windows keeps further fields after it, all zero here.
    std::string blob = Dword(0x46) + Dword(1) + Dword(3) + Counted(server) + Counted("<local>") + Counted("") +
                       std::string(32, '\0');
    Save(HKEY_CURRENT_USER, kIe, blob);
  }
  ~SystemProxy() {
    for (auto& [key, name, old] : saved_) {
      if (old) {
        ::RegSetKeyValueW(key, kConnections, name, REG_BINARY, old->data(), static_cast<DWORD>(old->size()));
      } else {
        ::RegDeleteKeyValueW(key, kConnections, name);
      }
    }
  }
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

 private:
  static constexpr const wchar_t* kConnections =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kIe = L"DefaultConnectionSettings";

  static std::string Dword(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
  static std::string Counted(const std::string& s) { return Dword(static_cast<DWORD>(s.size())) + s; }

  void Save(HKEY key, const wchar_t* name, const std::string& blob) {
    std::optional<std::string> old;
    DWORD size = 0;
    if (::RegGetValueW(key, kConnections, name, RRF_RT_REG_BINARY, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      old.emplace(size, '\0');
      ::RegGetValueW(key, kConnections, name, RRF_RT_REG_BINARY, nullptr, old->data(), &size);
    }
    saved_.emplace_back(key, name, std::move(old));
    EXPECT_EQ(::RegSetKeyValueW(key, kConnections, name, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())),
              ERROR_SUCCESS);
  }

  std::vector<std::tuple<HKEY, const wchar_t*, std::optional<std::string>>> saved_;
};

// Without any proxy variable the system's proxy carries the panel's calls
// (only the proxy knows panel.test); loopback, the engine's control
// interface among it, stays direct. A variable still wins over the system.
TEST_F(WinHttpProxyTest, WithoutVariablesTheSystemsProxyIsUsed) {
  SystemProxy system("127.0.0.1:" + std::to_string(proxy_.port));
  Result<Response> r = Client(2s)->Do({"GET", "http://panel.test/api/pc/version/X", {}, ""});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(Seen(), std::vector<std::string>{"GET http://panel.test/api/pc/version/X"});

  Forget();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Result<Response> direct = Client(2s)->Do({"GET", server_.Url("/status/200", host), {}, ""});
    ASSERT_TRUE(direct.ok()) << host << ": " << direct.status().message();
    EXPECT_EQ(direct->body, "body-200") << host;
  }
  EXPECT_TRUE(Seen().empty()) << "a loopback request went to the proxy";

  // A variable that names another proxy (one that is not there) is used
  // instead of the system's.
  ScopedEnv env("HTTP_PROXY", "127.0.0.1:9");
  EXPECT_FALSE(Client(2s)->Do({"GET", "http://panel.test/x", {}, ""}).ok());
  EXPECT_TRUE(Seen().empty());
}

// WinHTTP cannot speak SOCKS: such a proxy fails the request rather than
// letting it leave directly.
TEST_F(WinHttpProxyTest, AProxyWinHttpCannotUseIsAnError) {
  ScopedEnv env("HTTP_PROXY", "socks5://127.0.0.1:" + std::to_string(proxy_.port));
  Result<Response> r = Client(2s)->Do({"GET", "http://panel.test/x", {}, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "HTTP request failed: proxy scheme socks5 is not supported");
  EXPECT_TRUE(Seen().empty());
}

}  // namespace
}  // namespace kestrelon::net
