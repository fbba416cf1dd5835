// The real backend driven through kestrelon-headless, with the devpanel and
// the stand-in engine as real child processes.
#include <gtest/gtest.h>

#include "e2e/e2e.h"

namespace kestrelon::e2e {
namespace {

using namespace std::chrono_literals;

TEST(Headless, FirstStatusEventWithEmptyDataFolder) {
  TempDir dir;
  Headless h(dir / "bin", dir / "config");
  auto first = h.Until([](const Json& j) { return j.value("event", "") == "status"; });
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["data"].dump(),
            R"({"connected":false,"connecting":false,"exitName":"","exitIP":"","code":"","version":0,"message":"","since":0,"held":false,"messageKind":"plain"})");
  int id = h.Call("GetSettings");
  auto reply = h.Reply(id);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"].dump(), R"({"autoStart":false,"minimizeOnClose":false,"panelUrl":"","autoRecover":true,"autoConnect":false,"notify":true})");

  h.child().WriteLine("this is not json");
  auto err = h.Until([](const Json& j) { return j.contains("error"); });
  ASSERT_TRUE(err);
  id = h.Call("NoSuchOperation");
  err = h.Reply(id);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->contains("error"));

  h.child().CloseInput();
  EXPECT_EQ(h.child().WaitExit(5s), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "config/KestrelonClient/settings.json"));
}

TEST(Headless, CloseRequestFollowsMinimiseOnClose) {
  TempDir dir;
  {
    Headless h(dir / "bin", dir / "config");
    ASSERT_TRUE(h.Reply(h.Call("SetMinimizeOnClose", Json::array({true}))));
    auto vetoed = h.Reply(h.Close());
    ASSERT_TRUE(vetoed);
    EXPECT_EQ((*vetoed)["vetoed"], true);
    EXPECT_EQ(h.log()[h.log().size() - 2].value("event", ""), "minimise");
    h.child().CloseInput();
    EXPECT_EQ(h.child().WaitExit(5s), 0);
  }
  Headless h(dir / "bin", dir / "config");
  ASSERT_TRUE(h.Reply(h.Call("SetMinimizeOnClose", Json::array({false}))));
  auto released = h.Reply(h.Close());
  ASSERT_TRUE(released);
  EXPECT_EQ((*released)["vetoed"], false);
  EXPECT_EQ(h.child().WaitExit(5s), 0) << "a released close ends the program";
}

}  // namespace
}  // namespace kestrelon::e2e
