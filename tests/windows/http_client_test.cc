// The WinHTTP client under wine: the contract's cases
// (src/net/http_client_contract.cc) served by the Winsock server, and what
// only this client is held to.
// Winsock before windows.h, which would bring in the old header.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "net/http_client.h"
#include "net/http_client_contract.h"
#include "windows/windows_test.h"
#include "winsock-http/server.h"

namespace kestrelon::net::contract {

using ::kestrelon::testing::ScopedEnv;
using namespace std::chrono_literals;

class LoopbackServer::Impl {
 public:
  explicit Impl(Handler handler) : server(std::move(handler)) {}

  winsock_http::Server server;
};

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}
LoopbackServer::~LoopbackServer() {
  gate.Open();
  impl_->server.Stop();
}
void LoopbackServer::Start() {
  std::string err = impl_->server.Listen("127.0.0.1", 0);
  ASSERT_EQ(err, "");
  port = impl_->server.port();
}

Backend ThisBackend() {
  Backend b;
  // Wine's WinHTTP cannot decompress; the client then does not ask for it.
  b.asksForCompression = !::kestrelon::testing::UnderWine();
  b.refusedTunnelFails = false;
  return b;
}

namespace {

// Credentials in the address are refused rather than sent anywhere.
TEST_F(HttpClientTest, UserNamesInTheAddressAreRefused) {
  Result<Response> r = Client()->Do({"GET", "http://user:pw@127.0.0.1/", {}, ""});
  EXPECT_FALSE(r.ok());
  if (!r.ok()) {
    EXPECT_FALSE(r.status().message().empty());
  }
}

// A connection opened before the route changed (the tunnel came up) must not
// carry a call made after it. wine's WinHTTP keeps idle connections in one
// pool for the whole process, so a closed session does not end them: a
// connection to another machine (here, through the proxy) is never kept,
// while those to this one are, until dropped with their session.
TEST_F(ProxyTest, ConnectionsPastThisMachineAreNeverReused) {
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
TEST_F(ProxyTest, WithoutVariablesTheSystemsProxyIsUsed) {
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
TEST_F(ProxyTest, AProxyWinHttpCannotUseIsAnError) {
  ScopedEnv env("HTTP_PROXY", "socks5://127.0.0.1:" + std::to_string(proxy_.port));
  Result<Response> r = Client(2s)->Do({"GET", "http://panel.test/x", {}, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "HTTP request failed: proxy scheme socks5 is not supported");
  EXPECT_TRUE(Seen().empty());
}

}  // namespace
}  // namespace kestrelon::net::contract
