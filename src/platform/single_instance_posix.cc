// The claim is a lock file held with flock, and beside it a Unix socket on
// which the holder listens. Both live in a folder that only this user can
// write, so no other user can create, hold or answer for the name; the lock
// dies with its process, so a crashed copy never leaves a stale claim. The
// folder is reached through a descriptor opened without following links and
// checked once open, and the socket through /proc/self/fd/N/…, which keeps
// the socket's address short whatever the folder's path and stops a rename
// of the folder's parents from moving us elsewhere.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"

namespace kestrelon::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRaise[] = "raise\n";
constexpr char kAck[] = "ok\n";
// The whole exchange of a later copy, and the holder's patience with one
// caller. Past it the holder is taken to be hung.
constexpr auto kExchangeLimit = std::chrono::milliseconds(1000);

std::string SystemText(const std::string& op, int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return op + ": " + ::strerror_r(err, buf, sizeof buf);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool OursAndPrivate(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// $XDG_RUNTIME_DIR when it is usable as the XDG rules require: absolute, a
// folder (not a link to one), this user's, mode 0700. Anything else is
// ignored, as the rules say.
std::optional<Fd> OpenRuntimeFolder() {
  auto dir = GetEnv("XDG_RUNTIME_DIR");
  if (!dir || dir->empty() || dir->front() != '/') return std::nullopt;
  Fd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !OursAndPrivate(st)) return std::nullopt;
  return fd;
}

// The folder `name` inside `parent`, created 0700 when missing. One that is a
// link, not a folder, someone else's or open to others is refused: whoever
// made it could hold or answer for the claim.
Result<Fd> OpenPrivateFolder(int parent, const char* name, const std::string& shown) {
  bool made = ::mkdirat(parent, name, 0700) == 0;
  if (!made && errno != EEXIST) return Status::Error(SystemText("mkdir " + shown, errno));
  Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Status::Error(SystemText("open " + shown, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::Error(SystemText("stat " + shown, errno));
  // A umask may have taken bits from the mode; ours alone is still the aim.
  if (made && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) {
    if (::fchmod(fd.get(), 0700) != 0 || ::fstat(fd.get(), &st) != 0) {
      return Status::Error(SystemText("chmod " + shown, errno));
    }
  }
  if (!OursAndPrivate(st)) return Status::Error(shown + " is not a folder of this user's alone (mode 0700)");
  return fd;
}

struct ClaimFolder {
  Fd fd;
  std::string path;
};

Result<ClaimFolder> OpenClaimFolder(const std::string& dataFolder) {
  if (auto runtime = OpenRuntimeFolder()) {
    auto fd = OpenPrivateFolder(runtime->get(), "kestrelon", "$XDG_RUNTIME_DIR/kestrelon");
    if (!fd.ok()) return fd.status();
    return ClaimFolder{std::move(*fd), *GetEnv("XDG_RUNTIME_DIR") + "/kestrelon"};
  }
  if (dataFolder.empty() || dataFolder.front() != '/') return Status::Error("no data folder for the instance claim");
  if (Status s = MakeDirs(dataFolder); !s.ok()) return s;
  Fd data(::open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data.valid()) return Status::Error(SystemText("open " + dataFolder, errno));
  std::string path = dataFolder + "/run";
  auto fd = OpenPrivateFolder(data.get(), "run", path);
  if (!fd.ok()) return fd.status();
  return ClaimFolder{std::move(*fd), path};
}

// The socket's address, through the folder's descriptor. Without /proc the
// folder's own path serves when it fits.
Result<sockaddr_un> SocketAddress(const ClaimFolder& folder, const std::string& file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = "/proc/self/fd/" + std::to_string(folder.fd.get());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) path = folder.path;
  path += "/" + file;
  if (path.size() >= sizeof addr.sun_path) return Status::Error("the instance socket's path is too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Reads until `want` has arrived, the peer closes, `deadline` passes or
// `wake` becomes readable. True when the text arrived.
bool ReadExpected(int fd, std::string_view want, Clock::time_point deadline, int wake = -1) {
  std::string got;
  while (got.size() < want.size()) {
    int left = MsLeft(deadline);
    if (left == 0) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, wake >= 0 ? 2 : 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (wake >= 0 && p[1].revents != 0)) return false;
    char buf[16];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want.size() - got.size()), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got == want;
}

// Sends the whole text on a non-blocking socket by `deadline`.
bool SendAll(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      int left = MsLeft(deadline);
      if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class Holder final : public SingleInstance {
 public:
  Holder(Fd folder, Fd lock, std::string socketFile, Fd listen, Fd wakeRead, Fd wakeWrite, std::function<void()> onRaise)
      : folder_(std::move(folder)),
        lock_(std::move(lock)),
        socketFile_(std::move(socketFile)),
        listen_(std::move(listen)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)),
        onRaise_(std::move(onRaise)) {
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~Holder() override {
    thread_.request_stop();
    char b = 0;
    (void)!::write(wakeWrite_.get(), &b, 1);
    thread_.join();
    // Only the lock's holder may remove the socket file: the next holder
    // may already be listening on a new one once the lock is gone.
    ::unlinkat(folder_.get(), socketFile_.c_str(), 0);
    listen_.reset();
    lock_.reset();
  }
  bool first() const override { return true; }

 private:
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p[2] = {{listen_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents != 0) return;
      Fd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c.valid()) continue;
      auto deadline = Clock::now() + kExchangeLimit;
      if (PeerIsSameUser(c.get()) && ReadExpected(c.get(), kRaise, deadline, wakeRead_.get())) {
        if (onRaise_) onRaise_();
        SendAll(c.get(), kAck, deadline);
      }
    }
  }

  const Fd folder_;
  Fd lock_;
  const std::string socketFile_;
  Fd listen_;
  const Fd wakeRead_, wakeWrite_;
  const std::function<void()> onRaise_;
  std::jthread thread_;  // last: started once the fields above exist
};

class Later final : public SingleInstance {
 public:
  bool first() const override { return false; }
};

// With the lock in hand: a socket file left by a copy that crashed is ours
// to remove, then the name is served.
Result<std::unique_ptr<SingleInstance>> Hold(Fd folder, Fd lock, const std::string& socketFile,
                                              const sockaddr_un& addr, std::function<void()> onRaise) {
  if (::unlinkat(folder.get(), socketFile.c_str(), 0) != 0 && errno != ENOENT) {
    return Status::Error(SystemText("remove the old instance socket", errno));
  }
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return Status::Error(SystemText("socket", errno));
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Status::Error(SystemText("bind the instance socket", errno));
  }
  if (::listen(s.get(), 16) != 0) return Status::Error(SystemText("listen", errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return Status::Error(SystemText("pipe", errno));
  return std::unique_ptr<SingleInstance>(new Holder(std::move(folder), std::move(lock), socketFile, std::move(s),
                                                    Fd(wake[0]), Fd(wake[1]), std::move(onRaise)));
}

enum class Asked { kAnswered, kNotYet, kSilent };

// One attempt to reach the holder and have it come forward.
Result<Asked> AskHolder(const sockaddr_un& addr, Clock::time_point deadline) {
  Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!c.valid()) return Status::Error(SystemText("socket", errno));
  if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    // Not listening yet (a holder starting up), a crashed holder's file, or
    // a full queue: try again while time is left.
    if (err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == EINTR) return Asked::kNotYet;
    if (err != EINPROGRESS) return Status::Error(SystemText("connect to the instance socket", err));
    pollfd p{c.get(), POLLOUT, 0};
    int left = MsLeft(deadline);
    int r = left == 0 ? 0 : ::poll(&p, 1, left);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (r <= 0 || ::getsockopt(c.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return Asked::kSilent;
    if (soErr != 0) return Asked::kNotYet;
  }
  if (!PeerIsSameUser(c.get())) return Status::Error("the instance socket is served by another user");
  if (!SendAll(c.get(), kRaise, deadline)) return Asked::kSilent;
  // A holder that closes without answering may be ending; the lock tells.
  return ReadExpected(c.get(), kAck, deadline) ? Asked::kAnswered : (MsLeft(deadline) == 0 ? Asked::kSilent : Asked::kNotYet);
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(const std::string& name, const std::string& dataFolder,
                                                              std::function<void()> onRaise) {
  if (name.empty() || name.find('/') != std::string::npos || name.front() == '.' || name.find('\0') != std::string::npos) {
    return Status::Error("invalid instance name: " + name);
  }
  auto deadline = Clock::now() + kExchangeLimit;
  auto folder = OpenClaimFolder(dataFolder);
  if (!folder.ok()) return folder.status();
  const std::string lockFile = name + ".lock";
  const std::string socketFile = name + ".sock";
  auto addr = SocketAddress(*folder, socketFile);
  if (!addr.ok()) return addr.status();

  Fd lock(::openat(folder->fd.get(), lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock.valid()) return Status::Error(SystemText("open the instance lock", errno));
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      return Hold(std::move(folder->fd), std::move(lock), socketFile, *addr, std::move(onRaise));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return Status::Error(SystemText("lock the instance claim", errno));
    auto asked = AskHolder(*addr, deadline);
    if (!asked.ok()) return asked.status();
    if (*asked == Asked::kAnswered) return std::unique_ptr<SingleInstance>(new Later());
    if (*asked == Asked::kSilent || MsLeft(deadline) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Status::Error("another copy holds the instance claim but did not answer");
}

}  // namespace kestrelon::platform
