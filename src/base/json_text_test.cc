#include "base/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kestrelon::json {
namespace {

constexpr char kFFFD[] = "\xEF\xBF\xBD";

TEST(JsonText, QuotedEscapesExactlyTheCharactersThatNeedIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text 123 /", R"("plain text 123 /")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"\xE7\x9B\xB4\xE6\x92\xAD \xF0\x9F\x8E\xA5", "\"\xE7\x9B\xB4\xE6\x92\xAD \xF0\x9F\x8E\xA5\""},
      {"a\xFF" "b", std::string("\"a") + kFFFD + "b\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(Quoted(in), want);
    std::string out = "x:";
    AppendQuoted(out, in);
    EXPECT_EQ(out, "x:" + want);
  }
}

TEST(JsonText, ToValidUtf8ReplacesEachMaximalInvalidSubsequence) {
  const std::string f = kFFFD;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"ascii", "ascii"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\x80", f},                        // lone continuation byte
      {"\xBF\x80", f + f},
      {"\xC0\xAF", f + f},                // overlong: C0 never starts a sequence
      {"\xE0\x80\xAF", f + f + f},        // overlong three-byte form
      {"\xED\xA0\x80", f + f + f},        // UTF-16 surrogate
      {"\xF4\x90\x80\x80", f + f + f + f},  // above U+10FFFF
      {"\xF5\x80", f + f},
      {"\xE4\xB8", f},                    // truncated at the end
      {"\xE4\xB8x", f + "x"},             // truncated in the middle
      {"\xF0\x9F\x98", f},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", f + "\xF0\x9F\x98\x80"},
      {"a\xFE\xFF" "b", "a" + f + f + "b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(ToValidUtf8(in), want);
    // The quoted form mends the same way.
    EXPECT_EQ(Quoted(in), Quoted(want));
  }
}

TEST(JsonText, FormatNumberWritesTheShortestForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1080.0, "-1080"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {std::ldexp(1.0, 66), "73786976294838210000"},
      {9007199254740993.0, "9007199254740992"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {-0.0000015, "-0.0000015"},
      {1e-7, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatNumber(value), want);
  }
}

TEST(JsonText, FormatNumberReadsBackAsTheSameDouble) {
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    double v;
    const std::uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = FormatNumber(v);
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(parsed.is_number()) << text;
    EXPECT_EQ(parsed.get<double>(), v == 0 ? 0.0 : v) << text;
  }
}

}  // namespace
}  // namespace kestrelon::json
