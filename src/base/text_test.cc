#include "base/text.h"

#include <gtest/gtest.h>

namespace kestrelon::text {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  ABC  ", "ABC"},
      {"\t\r\nABC\n", "ABC"},
      {"\xC2\xA0" "ABC" "\xE3\x80\x80", "ABC"},   // no-break space, ideographic space
      {"\xE2\x80\x83" "A B" "\xE2\x80\xA8", "A B"},  // em space, line separator
      {"\xC2\x85" "X", "X"},                       // next line
      {"\xE2\x80\x8B" "X", "\xE2\x80\x8B" "X"},    // zero-width space is not white space
      {"   ", ""},
      {"\xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// The one check of UTF-8 that the autostart entry and the engine's answers
// go by: each form at its edges.
TEST(Text, Utf8LengthTakesOnlyWellFormedCharacters) {
  struct Case {
    std::string in;
    std::size_t want;
  } cases[] = {
      {"", 0},
      {"a\xC3", 1},
      {"\x7F", 1},
      {"\xC2\x80", 2},              // U+0080, the smallest of two bytes
      {"\xC1\xBF", 0},              // overlong
      {"\xE0\xA0\x80", 3},          // U+0800
      {"\xE0\x9F\xBF", 0},          // overlong
      {"\xED\x9F\xBF", 3},          // U+D7FF
      {"\xED\xA0\x80", 0},          // a surrogate
      {"\xEE\x80\x80", 3},          // U+E000
      {"\xF0\x90\x80\x80", 4},      // U+10000
      {"\xF0\x8F\xBF\xBF", 0},      // overlong
      {"\xF4\x8F\xBF\xBF", 4},      // U+10FFFF
      {"\xF4\x90\x80\x80", 0},      // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0},  // five bytes
      {"\x80", 0},                  // a continuation byte alone
      {"\xE2\x82", 0},              // cut
      {"\xE2\x28\xA1", 0},          // a continuation byte missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Utf8Length(c.in), c.want);
  }
}

TEST(Text, CutToCharactersKeepsWholeCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"直播端", 2, "直播"},
      {"a直\xF0\x9F\x8E\xA5" "b", 3, "a直\xF0\x9F\x8E\xA5"},
      {"a直\xF0\x9F\x8E\xA5" "b", 2, "a直"},
      {"xyz", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::CutToCharacters(c.in, c.max), c.want);
  }
}

TEST(Text, PathSegmentAndQueryEscaping) {
  EXPECT_EQ(EscapePathSegment("ABC-1_2.3~"), "ABC-1_2.3~");
  EXPECT_EQ(EscapePathSegment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(EscapePathSegment("码"), "%E7%A0%81");
  EXPECT_EQ(EscapeQueryValue("0123abcdef"), "0123abcdef");
  EXPECT_EQ(EscapeQueryValue("a b&c=d"), "a+b%26c%3Dd");
}

}  // namespace
}  // namespace kestrelon::text
