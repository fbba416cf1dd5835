// Which process holds a TCP listener: only the one that holds the port
// alone at the address asked for counts as its owner.
#include "platform/tcp_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kestrelon::platform {
namespace {

using namespace std::chrono_literals;
using kestrelon::testing::Eventually;

TEST(TcpListenerOwner, OnlyTheProcessHoldingThePortCounts) {
  // A listener of this process at a port of its own.
  httplib::Server server;
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  // A stop before the server runs would be missed, and the join would hang.
  ASSERT_TRUE(Eventually([&] { return server.is_running(); }, 5s));
  const std::int64_t self = ::getpid();
  EXPECT_TRUE(platform::TcpListenerOwnedBy("127.0.0.1", port, self));
  EXPECT_FALSE(platform::TcpListenerOwnedBy("127.0.0.1", port, 1)) << "another process";
  EXPECT_FALSE(platform::TcpListenerOwnedBy("127.0.0.1", port, 0));
  EXPECT_FALSE(platform::TcpListenerOwnedBy("not an address", port, self));
  server.stop();
  t.join();
  EXPECT_FALSE(platform::TcpListenerOwnedBy("127.0.0.1", port, self)) << "nobody listens any more";
}

// Another process listening where a connection to the address could land
// (the wildcard address, of either family) makes the port not ours, even
// while our own listener is there too.
TEST(TcpListenerOwner, AnotherProcessAtTheWildcardAddressCounts) {
  auto listener = [](int family, int port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(port));
      a->sin_addr.s_addr = port == 0 ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<std::uint16_t>(port));
      a->sin6_addr = in6addr_any;
      length = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // Our listener after many other descriptors, as in an engine with many
  // connections open: found by listing them all.
  std::vector<int> filler;
  for (int i = 0; i < 80; ++i) filler.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int own = listener(AF_INET, 0);
  ASSERT_GE(own, 64);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(own, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const int port = ntohs(bound.sin_port);
  const std::int64_t self = ::getpid();
  EXPECT_TRUE(platform::TcpListenerOwnedBy("127.0.0.1", port, self));

  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "0.0.0.0" : "[::]");
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Inherited: the child holds only the listener it makes, and sees the
      // end of `done` when the parent closes its end.
      for (int fd : {own, ready[0], done[1]}) ::close(fd);
      const char ok = listener(family, port) >= 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    if (ok == '1') {
      EXPECT_FALSE(platform::TcpListenerOwnedBy("127.0.0.1", port, self));
      EXPECT_FALSE(platform::TcpListenerOwnedBy("127.0.0.1", port, child));
    } else {
      ADD_FAILURE() << "the other process could not listen at the port";
    }
    ::close(done[1]);
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0]}) ::close(fd);
    EXPECT_TRUE(platform::TcpListenerOwnedBy("127.0.0.1", port, self)) << "the other one is gone";
  }
  ::close(own);
  for (int fd : filler) ::close(fd);
}

}  // namespace
}  // namespace kestrelon::platform
