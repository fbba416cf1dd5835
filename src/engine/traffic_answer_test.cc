#include "engine/traffic_answer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kestrelon::engine {
namespace {

// An answer shaped like the engine's: totals first, then `n` connections
// with nested objects, arrays and escaped strings, then more members.
std::string Answer(std::int64_t up, std::int64_t down, int n) {
  std::string s = "{\"downloadTotal\":" + std::to_string(down) + ",\"uploadTotal\":" + std::to_string(up) +
                  ",\"connections\":[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "{\"id\":\"c" + std::to_string(i) +
         "\",\"metadata\":{\"network\":\"tcp\",\"host\":\"a\\\"b\\\\c\\u00e9.example\",\"destinationPort\":\"443\","
         "\"uploadTotal\":\"not this one\"},\"upload\":" +
         std::to_string(i * 7) + ",\"download\":" + std::to_string(i * 11) +
         ",\"chains\":[\"direct\",[]],\"rule\":\"final\",\"x\":[1.5e3,-0.25,true,false,null,{}]}";
  }
  s += "],\"memory\":25165824}";
  return s;
}

TEST(TrafficAnswerReader, TakesTheTotals) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::string body;
    connectionsResp want;
  } cases[] = {
      {"engine answer", Answer(123, 456, 3), {123, 456}},
      {"no connections", R"({"uploadTotal":1,"downloadTotal":2,"connections":null})", {1, 2}},
      {"white space around", " \r\n\t{ \"uploadTotal\" : 1 , \"downloadTotal\" : 2 }\n", {1, 2}},
      {"a second value after the first", R"({"uploadTotal":1,"downloadTotal":2} {"uploadTotal":9})", {1, 2}},
      {"junk after the first value", "{\"uploadTotal\":1,\"downloadTotal\":2}garbage]]", {1, 2}},
      {"unclosed string after the first value", "{\"uploadTotal\":1} \"abc", {1, 0}},
      {"invalid UTF-8 after the first value", "{\"uploadTotal\":1}\xff\xfe", {1, 0}},
      {"brackets inside strings", R"({"a":"{[","b":"\"}","uploadTotal":1}]})", {1, 0}},
      {"junk after null", "null]", {0, 0}},
      {"null", "null", {0, 0}},
      {"null with white space", " null\n", {0, 0}},
      {"empty object", "{}", {0, 0}},
      {"an error answer", R"({"message":"Unauthorized"})", {0, 0}},
      {"null total", R"({"uploadTotal":null,"downloadTotal":5})", {0, 5}},
      {"one total absent", R"({"downloadTotal":5})", {0, 5}},
      {"keys in other capitals", R"({"UPLOADTOTAL":3,"DownloadTotal":4})", {3, 4}},
      {"escaped key", R"({"upload\u0054otal":3,"downloadTotal":4})", {3, 4}},
      {"last duplicate wins", R"({"uploadTotal":1,"uploadtotal":7,"downloadTotal":4})", {7, 4}},
      {"null duplicate keeps the earlier", R"({"uploadTotal":1,"uploadTotal":null})", {1, 0}},
      {"64-bit limits", R"({"uploadTotal":9223372036854775807,"downloadTotal":-9223372036854775808})", {kMax, kMin}},
      {"negative zero", R"({"uploadTotal":-0})", {0, 0}},
      {"other members of every kind",
       R"({"a":"}","b":[{"uploadTotal":99}],"c":{"downloadTotal":99},"d":1e400,"uploadTotal":1})",
       {1, 0}},
  };
  TrafficAnswerReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = reader.Read(c.body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TrafficAnswerReader, DropsWhatItCannotRead) {
  const std::string full = Answer(5, 6, 20);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"white space only", " \n "},
      {"array", R"([{"uploadTotal":1}])"},
      {"string", R"("uploadTotal")"},
      {"number", "12"},
      {"true", "true"},
      {"false", "false"},
      {"not JSON", "<html>bad gateway</html>"},
      {"broken literal", "nul"},
      {"fraction", R"({"uploadTotal":1.5})"},
      {"integral fraction", R"({"uploadTotal":1.0})"},
      {"exponent", R"({"uploadTotal":1e3})"},
      {"beyond 64 bits", R"({"uploadTotal":9223372036854775808})"},
      {"below 64 bits", R"({"downloadTotal":-9223372036854775809})"},
      {"string total", R"({"uploadTotal":"12"})"},
      {"boolean total", R"({"downloadTotal":true})"},
      {"object total", R"({"downloadTotal":{}})"},
      {"wrong type even when a later duplicate is fine", R"({"uploadTotal":"1","uploadTotal":2})"},
      {"leading zero", R"({"uploadTotal":01})"},
      {"cut off after the totals", full.substr(0, full.size() / 2)},
      {"cut off inside a total", R"({"uploadTotal":12)"},
      {"unclosed string", R"({"uploadTotal":1,"x":"abc)"},
      {"invalid UTF-8 inside the value", "{\"uploadTotal\":1,\"x\":\"\xff\"}"},
      {"cut off, then junk", "{\"uploadTotal\":1,\"x\":[} x"},
  };
  TrafficAnswerReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(reader.Read(c.body).has_value());
    // A dropped answer leaves the reader fit for the next one.
    EXPECT_EQ(reader.Read(std::string_view(R"({"uploadTotal":1})")), (connectionsResp{1, 0}));
  }
}

TEST(TrafficAnswerReader, ReusesItsBuffersAcrossAnswersOfAnySize) {
  TrafficAnswerReader reader;
  const std::vector<int> sizes = {50000, 0, 1000, 50000, 1};
  for (int n : sizes) {
    SCOPED_TRACE(n);
    std::string body = Answer(n * 3LL, n * 5LL, n);
    EXPECT_EQ(reader.Read(body), (connectionsResp{n * 3LL, n * 5LL}));
    // In place, with and without spare capacity for the padding.
    std::string tight = body;
    tight.shrink_to_fit();
    EXPECT_EQ(reader.ReadInPlace(tight), (connectionsResp{n * 3LL, n * 5LL}));
    std::string roomy = body;
    roomy.reserve(body.size() + 4096);
    EXPECT_EQ(reader.ReadInPlace(roomy), (connectionsResp{n * 3LL, n * 5LL}));
    EXPECT_EQ(roomy, body);
  }
}

}  // namespace
}  // namespace kestrelon::engine
