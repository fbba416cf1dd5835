#include "app/diagnostics.h"

#include <gtest/gtest.h>

namespace kestrelon::app {
namespace {

TEST(Diagnostics, RedactsEachSensitiveValueWhereverItStands) {
  const Sensitive s{"s3cr3t-token", "ABCD-EFGH-1234", "0123456789abcdef0123456789abcdef",
                    {"10.0.0.1", "192.168.1.20", "fe80::1c2d:3e4f", "2001:db8::7"}};
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"secret in a header", "Authorization: Bearer s3cr3t-token\n", "Authorization: Bearer <secret>\n"},
      {"code keeps its last 4", R"({"code":"ABCD-EFGH-1234"})", R"({"code":"<code>1234"})"},
      {"device identity", "device_id=0123456789abcdef0123456789abcdef&x", "device_id=<device>&x"},
      {"address with a port", "dial 10.0.0.1:443 ok", "dial <ip>:443 ok"},
      {"address ending a sentence", "from 192.168.1.20.", "from <ip>."},
      {"a longer address is not this one", "peer 10.0.0.12 and 110.0.0.1", "peer 10.0.0.12 and 110.0.0.1"},
      {"IPv6 in brackets, other case", "[FE80::1C2D:3E4F]:53 and 2001:db8::7", "[<ip>]:53 and <ip>"},
      {"an IPv6 prefix of a longer one", "2001:db8::7a", "2001:db8::7a"},
      {"several at once", "10.0.0.1 10.0.0.1 s3cr3t-token", "<ip> <ip> <secret>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactReport(c.in, s), c.want) << c.name;
}

TEST(Diagnostics, ShortCodeIsHiddenWhole) {
  EXPECT_EQ(redactReport("code X12 here", Sensitive{"", "X12", "", {}}), "code <code> here");
  // Nothing to hide leaves the text alone.
  EXPECT_EQ(redactReport("code X12 here", Sensitive{}), "code X12 here");
}

TEST(Diagnostics, LastLines) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"}, {"a\nb\nc", 2, "b\nc"}, {"a\nb\n", 5, "a\nb\n"}, {"", 3, ""}, {"a\nb", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastLines(c.in, c.n), c.want) << c.in << " / " << c.n;
}

}  // namespace
}  // namespace kestrelon::app
