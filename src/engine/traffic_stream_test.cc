#include "engine/traffic_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrelon::engine {
namespace {

struct Read {
  std::vector<trafficLine> lines;
  bool ok = true;
};

Read Split(std::string_view body, std::size_t size) {
  TrafficLineReader reader;
  Read r;
  for (std::size_t at = 0; at < body.size(); at += size) {
    r.ok = reader.Feed(body.substr(at, size), [&](const trafficLine& l) { r.lines.push_back(l); });
  }
  return r;
}

TEST(TrafficLineReader, LinesHoweverTheBodyIsSplit) {
  const std::string tooLong = R"({"up":1,"pad":")" + std::string(TrafficLineReader::kMaxLine, 'x') + "\"}\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<trafficLine> want;
    bool ok;
  } cases[] = {
      {"the engine's own lines", "{\"up\":0,\"down\":0}\n{\"up\":1500,\"down\":9000000}\n", {{0, 0}, {1500, 9000000}}, true},
      {"an unfinished line waits for its end", "{\"up\":1,\"down\":2}\n{\"up\":3,", {{1, 2}}, true},
      {"CR LF, blank lines, other members, case", "{\"UP\":5,\"x\":[1]}\r\n\r\n  \n{\"down\":7}\n", {{5, 0}, {0, 7}}, true},
      {"a 404 text stops the reading", "404 page not found\n{\"up\":1,\"down\":1}\n", {}, false},
      {"a total as text", "{\"up\":1,\"down\":1}\n{\"up\":\"2\",\"down\":1}\n", {{1, 1}}, false},
      {"a negative growth", "{\"up\":-1,\"down\":0}\n", {}, false},
      {"beyond 64 bits", "{\"up\":9223372036854775808,\"down\":0}\n", {}, false},
      {"not an object", "[1,2]\n", {}, false},
      {"a line without end beyond the limit", tooLong.substr(0, tooLong.size() - 1), {}, false},
      {"a whole line beyond the limit", tooLong + "{\"up\":1}\n", {}, false},
  };
  for (const auto& c : cases) {
    for (std::size_t size : {std::size_t{1}, std::size_t{7}, c.body.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(size));
      Read r = Split(c.body, size);
      EXPECT_EQ(r.lines, c.want);
      EXPECT_EQ(r.ok, c.ok);
    }
  }
}

}  // namespace
}  // namespace kestrelon::engine
