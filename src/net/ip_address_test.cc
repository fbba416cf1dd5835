#include "net/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrelon::net {
namespace {

TEST(ParseIPAddress, AcceptsOnlyPlainLiterals) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"192.0.2.1", true},
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"2001:db8::8a2e:370:7334", true},
      {"2001:DB8:0:0:0:0:0:1", true},
      {"::ffff:192.0.2.1", true},
      {"64:ff9b::192.0.2.1", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"", false},
      {" 192.0.2.1", false},
      {"192.0.2.1\n", false},
      {"256.0.0.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"01.2.3.4", false},  // leading zero
      {"1..3.4", false},
      {"1.2.3.-4", false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7", false},
      {"1::2::3", false},
      {":1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:", false},
      {"12345::1", false},
      {"1:2:3:4:5:6:7:8::", false},
      {"1:2:3:4:5:6:7::8", false},  // "::" must stand for a group
      {"1.2.3.4::", false},
      {"::1.2.3.4:5", false},
      {"example.com", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseIPAddress(c.text).has_value(), c.ok) << "'" << c.text << "'";
  }
}

TEST(ParseIPAddress, ReadsTheRightBytes) {
  auto a = ParseIPAddress("2001:db8::8a2e:370:7334");
  auto b = ParseIPAddress("2001:0db8:0000:0000:0000:8a2e:0370:7334");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*ParseIPAddress("192.0.2.1"), *ParseIPAddress("::ffff:192.0.2.1"));
  EXPECT_EQ(*ParseIPAddress("::ffff:c000:201"), *ParseIPAddress("192.0.2.1"));
  EXPECT_NE(*ParseIPAddress("::1"), *ParseIPAddress("1::"));
  EXPECT_EQ(ParseIPAddress("1::")->bytes[1], 1);
  EXPECT_EQ(ParseIPAddress("::1")->bytes[15], 1);
}

TEST(IPAddress, LoopbackAndPrefixes) {
  EXPECT_TRUE(ParseIPAddress("127.0.0.1")->IsLoopback());
  EXPECT_TRUE(ParseIPAddress("127.255.0.9")->IsLoopback());
  EXPECT_TRUE(ParseIPAddress("::1")->IsLoopback());
  EXPECT_TRUE(ParseIPAddress("::ffff:127.0.0.1")->IsLoopback());
  EXPECT_FALSE(ParseIPAddress("128.0.0.1")->IsLoopback());
  EXPECT_FALSE(ParseIPAddress("::2")->IsLoopback());
  EXPECT_FALSE(ParseIPAddress("::")->IsLoopback());

  auto net10 = *ParseIPAddress("10.0.0.0");
  EXPECT_TRUE(ParseIPAddress("10.200.3.4")->InPrefix(net10, 8));
  EXPECT_FALSE(ParseIPAddress("11.0.0.1")->InPrefix(net10, 8));
  EXPECT_TRUE(ParseIPAddress("192.168.1.77")->InPrefix(*ParseIPAddress("192.168.1.64"), 26));
  EXPECT_FALSE(ParseIPAddress("192.168.1.128")->InPrefix(*ParseIPAddress("192.168.1.64"), 26));
  // An IPv4 address never falls in an IPv6 prefix, nor the other way round.
  EXPECT_FALSE(ParseIPAddress("10.0.0.1")->InPrefix(*ParseIPAddress("::"), 0));
  EXPECT_FALSE(ParseIPAddress("fd00::1")->InPrefix(net10, 0));
  EXPECT_TRUE(ParseIPAddress("fd12::1")->InPrefix(*ParseIPAddress("fd00::"), 8));
  EXPECT_FALSE(ParseIPAddress("10.0.0.1")->InPrefix(net10, 33));
}

}  // namespace
}  // namespace kestrelon::net
