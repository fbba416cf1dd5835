#include <gtest/gtest.h>

#include "platform/autostart.h"

namespace kestrelon::platform {
namespace {

TEST(SchtasksArguments, ExactListsForBothDirections) {
  using List = std::vector<std::string>;
  struct Case {
    bool on;
    std::string path;
    List want;
  } cases[] = {
      {true, R"(C:\Kestrelon\kestrelon.exe)",
       {"/Create", "/TN", "KestrelonClient", "/TR", R"("C:\Kestrelon\kestrelon.exe")", "/SC", "ONLOGON", "/RL",
        "HIGHEST", "/F"}},
      // Spaces stay inside the one quoted item, which begins and ends with a
      // double quote.
      {true, R"(C:\Program Files\Kestrelon Client\kestrelon.exe)",
       {"/Create", "/TN", "KestrelonClient", "/TR", R"("C:\Program Files\Kestrelon Client\kestrelon.exe")", "/SC",
        "ONLOGON", "/RL", "HIGHEST", "/F"}},
      {true, "", {"/Create", "/TN", "KestrelonClient", "/TR", R"("")", "/SC", "ONLOGON", "/RL", "HIGHEST", "/F"}},
      {false, R"(C:\Program Files\Kestrelon Client\kestrelon.exe)", {"/Delete", "/TN", "KestrelonClient", "/F"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SchtasksArguments(c.on, c.path), c.want);
  }
}

}  // namespace
}  // namespace kestrelon::platform
