// One copy per user: later claims reach the holder, never become holders
// themselves while it lives, and take over once it is gone.
#include "platform/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrelon::platform {
namespace {

std::string UniqueName(const char* what) { return std::string("kestrelon-test-") + what + "-" + std::to_string(::getpid()); }

TEST(SingleInstance, LaterClaimsRaiseTheHolderUntilItIsGone) {
  std::string name = UniqueName("raise");
  std::atomic<int> raised{0};
  auto holder = SingleInstance::Claim(name, [&] { ++raised; });
  ASSERT_TRUE(holder.ok()) << holder.status().message();
  EXPECT_TRUE((*holder)->first());
  for (int i = 1; i <= 3; ++i) {
    auto later = SingleInstance::Claim(name, [] { ADD_FAILURE() << "a later copy was raised"; });
    ASSERT_TRUE(later.ok()) << later.status().message();
    EXPECT_FALSE((*later)->first());
    EXPECT_EQ(raised.load(), i) << "the holder heard of the later copy before it was told to end";
  }
  holder->reset();
  auto next = SingleInstance::Claim(name, [] {});
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE((*next)->first()) << "the name outlived its holder";
}

TEST(SingleInstance, CopiesStartingTogetherGetExactlyOneHolder) {
  std::string name = UniqueName("race");
  std::atomic<int> raised{0};
  std::vector<std::unique_ptr<SingleInstance>> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&] {
      auto r = SingleInstance::Claim(name, [&] { ++raised; });
      if (r.ok()) g = std::move(*r);
    });
  }
  for (auto& t : threads) t.join();
  int firsts = 0;
  for (auto& g : got) {
    ASSERT_NE(g, nullptr);
    firsts += g->first() ? 1 : 0;
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(raised.load(), 7);
}

// Anything else that connects, or a holder that never answers, changes nothing.
TEST(SingleInstance, StrayTalkIsIgnoredAndASilentHolderStillHoldsTheName) {
  std::string name = UniqueName("stray");
  std::atomic<int> raised{0};
  auto holder = SingleInstance::Claim(name, [&] { ++raised; });
  ASSERT_TRUE(holder.ok());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string id = name + "-" + std::to_string(::getuid());
  std::memcpy(addr.sun_path + 1, id.data(), id.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + id.size());
  int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::send(c, "hello\n", 6, MSG_NOSIGNAL), 6);
  ::close(c);
  auto later = SingleInstance::Claim(name, [] {});
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(raised.load(), 1) << "only the real request raises";
  holder->reset();

  // A holder that takes the connection but never answers.
  int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  auto started = std::chrono::steady_clock::now();
  auto blocked = SingleInstance::Claim(name, [] {});
  ASSERT_TRUE(blocked.ok());
  EXPECT_FALSE((*blocked)->first());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ::close(silent);
}

}  // namespace
}  // namespace kestrelon::platform
