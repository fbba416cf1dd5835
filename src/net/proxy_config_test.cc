#include "net/proxy_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_env.h"

namespace kestrelon::net {
namespace {

using testing::ScopedEnv;

TEST(ProxyConfig, ChoosesByScheme) {
  ProxyConfig c{"http://hp:1", "http://sp:2", ""};
  EXPECT_EQ(c.ProxyFor("http", "panel.test", 80), "http://hp:1");
  EXPECT_EQ(c.ProxyFor("https", "panel.test", 443), "http://sp:2");
  EXPECT_EQ(c.ProxyFor("HTTPS", "panel.test", 443), "http://sp:2");
  EXPECT_EQ(c.ProxyFor("ftp", "panel.test", 21), "");
  // No fallback from one scheme's proxy to the other's.
  EXPECT_EQ((ProxyConfig{"http://hp:1", "", ""}).ProxyFor("https", "panel.test", 443), "");
  EXPECT_EQ((ProxyConfig{"", "http://sp:2", ""}).ProxyFor("http", "panel.test", 80), "");
}

TEST(ProxyConfig, LoopbackIsAlwaysDirect) {
  ProxyConfig c{"http://hp:1", "http://sp:2", ""};
  for (const char* host : {"localhost", "LOCALHOST", "localhost.", "api.localhost", "127.0.0.1",
                           "127.9.8.7", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(c.ProxyFor("http", host, 29123), "") << host;
    EXPECT_EQ(c.ProxyFor("https", host, 443), "") << host;
  }
  for (const char* host : {"localhost.example", "mylocalhost", "128.0.0.1", "::2"}) {
    EXPECT_EQ(c.ProxyFor("http", host, 80), "http://hp:1") << host;
  }
}

TEST(ProxyConfig, NoProxyEntries) {
  struct Case {
    std::string noProxy;
    std::string host;
    int port;
    bool direct;
  };
  const Case cases[] = {
      {"*", "panel.test", 80, true},
      {" * ", "anything", 443, true},
      {"panel.test", "panel.test", 80, true},
      {"panel.test", "api.panel.test", 80, true},
      {"panel.test", "xpanel.test", 80, false},
      {"panel.test", "panel.test.evil", 80, false},
      {"PANEL.Test", "panel.TEST", 80, true},
      {".panel.test", "panel.test", 80, false},
      {".panel.test", "api.panel.test", 80, true},
      {"*.panel.test", "panel.test", 80, false},
      {"*.panel.test", "a.b.panel.test", 80, true},
      {"panel.test:8080", "panel.test", 8080, true},
      {"panel.test:8080", "panel.test", 80, false},
      {"panel.test:80", "panel.test", 80, true},  // effective default port
      {"a.test, panel.test ,b.test", "panel.test", 80, true},
      {"a.test,,b.test", "panel.test", 80, false},
      {"", "panel.test", 80, false},
      {"192.0.2.1", "192.0.2.1", 80, true},
      {"192.0.2.1", "192.0.2.2", 80, false},
      {"192.0.2.1:8080", "192.0.2.1", 8080, true},
      {"192.0.2.1:8080", "192.0.2.1", 80, false},
      {"10.0.0.0/8", "10.1.2.3", 80, true},
      {"10.0.0.0/8", "11.1.2.3", 80, false},
      {"10.0.0.0/8", "ten.test", 80, false},
      {"2001:db8::/32", "2001:db8:1::5", 443, true},
      {"2001:db8::/32", "2001:db9::5", 443, false},
      {"2001:db8::1", "2001:db8::1", 443, true},
      {"2001:DB8::1", "2001:db8:0::1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 80, false},
      {"192.0.2.1", "::ffff:192.0.2.1", 80, true},
      // Malformed entries match nothing and do not spoil the others.
      {":80,panel.test", "panel.test", 80, true},
      {"panel.test:x", "panel.test", 80, false},
      {"10.0.0.0/99", "10.0.0.1", 80, false},
      {"[::1", "panel.test", 80, false},
      {".", "panel.test", 80, false},
  };
  for (const Case& c : cases) {
    ProxyConfig config{"http://hp:1", "http://sp:2", c.noProxy};
    std::string got = config.ProxyFor("https", c.host, c.port);
    EXPECT_EQ(got.empty(), c.direct) << "NO_PROXY='" << c.noProxy << "' host=" << c.host << ":" << c.port;
  }
}

TEST(ProxyConfig, UpperCaseWinsUnlessEmpty) {
  struct Case {
    std::optional<std::string> upper, lower;
    std::string want;
  };
  const Case cases[] = {
      {"http://up:1", "http://low:2", "http://up:1"},
      {std::nullopt, "http://low:2", "http://low:2"},
      {"", "http://low:2", "http://low:2"},
      {"http://up:1", std::nullopt, "http://up:1"},
      {std::nullopt, std::nullopt, ""},
  };
  struct Var {
    const char* upper;
    const char* lower;
    std::string ProxyConfig::*field;
  };
  const Var vars[] = {{"HTTP_PROXY", "http_proxy", &ProxyConfig::httpProxy},
                      {"HTTPS_PROXY", "https_proxy", &ProxyConfig::httpsProxy},
                      {"NO_PROXY", "no_proxy", &ProxyConfig::noProxy}};
  for (const Case& c : cases) {
    for (const Var& v : vars) {
      ScopedEnv upper(v.upper, c.upper);
      ScopedEnv lower(v.lower, c.lower);
      EXPECT_EQ(ProxyConfig::FromEnvironment().*(v.field), c.want) << v.upper;
    }
  }
}

}  // namespace
}  // namespace kestrelon::net
