#include "ui/page.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace kestrelon::ui {
namespace {

// The embedded bytes must be the assembled page exactly: a lost final byte or
// a mangled multi-byte character would show up as broken Chinese text or a
// truncated script only when the window opens.
TEST(PageTest, EmbedsTheSourceFileByteForByte) {
  std::ifstream in(KESTRELON_UI_HTML_PATH, std::ios::binary);
  ASSERT_TRUE(in) << KESTRELON_UI_HTML_PATH;
  const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  const std::string_view page = IndexHtml();
  ASSERT_EQ(page.size(), source.size());
  EXPECT_TRUE(page == source);
  EXPECT_NE(page.find("Kestrelon 直播端"), std::string_view::npos);
}

}  // namespace
}  // namespace kestrelon::ui
