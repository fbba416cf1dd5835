// The name is an abstract Unix socket per user: it disappears with the
// process that holds it, so a crashed copy never leaves a stale lock behind.
// Both sides check the other's user id, since abstract names are visible to
// every user of the machine.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <stop_token>
#include <thread>

namespace kestrelon::platform {
namespace {

constexpr char kRaise[] = "raise\n";
constexpr char kAck[] = "ok\n";
constexpr int kReplyLimitMs = 2000;

std::string SystemText(const char* op, int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return std::string(op) + ": " + ::strerror_r(err, buf, sizeof buf);
}

socklen_t AbstractAddress(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string id = name + "-" + std::to_string(::getuid());
  std::size_t n = std::min(id.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, id.data(), n);  // sun_path[0] == 0: abstract
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Reads until `want` has arrived, the peer closes, `limitMs` passes or `wake`
// becomes readable. True when the text arrived.
bool ReadExpected(int fd, std::string_view want, int limitMs, int wake = -1) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (got.size() < want.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (wake >= 0 && p[1].revents != 0)) return false;
    char buf[16];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want.size() - got.size()), 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got == want;
}

void SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

class Holder final : public SingleInstance {
 public:
  Holder(int listenFd, int wakeRead, int wakeWrite, std::function<void()> onRaise)
      : listen_(listenFd), wakeRead_(wakeRead), wakeWrite_(wakeWrite), onRaise_(std::move(onRaise)) {
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~Holder() override {
    thread_.request_stop();
    char b = 0;
    (void)!::write(wakeWrite_, &b, 1);
    thread_.join();
    ::close(listen_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }
  bool first() const override { return true; }

 private:
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents != 0) return;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (PeerIsSameUser(c) && ReadExpected(c, kRaise, kReplyLimitMs, wakeRead_)) {
        if (onRaise_) onRaise_();
        SendAll(c, kAck);
      }
      ::close(c);
    }
  }

  const int listen_, wakeRead_, wakeWrite_;
  const std::function<void()> onRaise_;
  std::jthread thread_;  // last: started once the fields above exist
};

class Later final : public SingleInstance {
 public:
  bool first() const override { return false; }
};

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(const std::string& name, std::function<void()> onRaise) {
  sockaddr_un addr;
  socklen_t len = AbstractAddress(name, addr);
  // The holder may end between our failed bind and our connect; then the
  // name is free again and the next round takes it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Status::Error(SystemText("socket", errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd, 8) != 0) {
        int err = errno;
        ::close(fd);
        return Status::Error(SystemText("listen", err));
      }
      int wake[2];
      if (::pipe2(wake, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(fd);
        return Status::Error(SystemText("pipe", err));
      }
      return std::unique_ptr<SingleInstance>(new Holder(fd, wake[0], wake[1], std::move(onRaise)));
    }
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return Status::Error(SystemText("bind", err));

    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return Status::Error(SystemText("socket", errno));
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (!PeerIsSameUser(c)) {
        ::close(c);
        return Status::Error("the instance name is held by another user");
      }
      SendAll(c, kRaise);
      // The answer only tells that the request was taken; a holder that is
      // too busy to answer still keeps the name, so this copy ends either way.
      (void)ReadExpected(c, kAck, kReplyLimitMs);
      ::close(c);
      return std::unique_ptr<SingleInstance>(new Later());
    }
    ::close(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Status::Error("the instance name is neither free nor answered");
}

}  // namespace kestrelon::platform
