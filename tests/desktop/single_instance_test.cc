// One copy per user: later claims reach the holder, never become holders
// themselves while it lives, and take over once it is gone. Another user can
// neither take the name first nor make a claim hang, and a claim that
// cannot be sure fails instead of letting a second copy run.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kestrelon::platform {
namespace {

using namespace std::chrono_literals;
using kestrelon::testing::TempDir;
namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // nobody: the other user of the machine
constexpr char kName[] = "kestrelon-client-0123456789abcdef";
// Claims are bounded to about a second; this only tells a hang.
constexpr auto kHang = 5s;

// The claim's environment: a data folder, and $XDG_RUNTIME_DIR set to a
// private runtime folder (or to `runtime` as given, or unset when empty).
class Place {
 public:
  Place() : data_(dir_ / "data/KestrelonClient"), runtime_(dir_ / "runtime") {
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    Runtime(runtime_);
  }
  ~Place() {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  void Runtime(const std::string& value) {
    if (value.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
    }
  }
  const std::string& data() const { return data_; }
  const std::string& runtime() const { return runtime_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  // Where the claim lives with the private runtime folder.
  std::string claimFolder() const { return runtime_ + "/kestrelon"; }

  Result<std::unique_ptr<SingleInstance>> Claim(std::function<void()> onRaise = {}) const {
    return SingleInstance::Claim(kName, data_, std::move(onRaise));
  }

 private:
  std::optional<std::string> saved_ = [] {
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
  TempDir dir_;
  std::string data_, runtime_;
};

sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// A claim that either fails or returns at once: the later copy must end,
// and it must not have waited for good.
template <typename F>
auto Timed(F claim) {
  auto started = std::chrono::steady_clock::now();
  auto r = claim();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHang) << "the claim hung";
  return r;
}

// Runs `body` in a child process as another user and passes its value
// back; the child then runs `then` (by default it waits) until it is killed
// with this object.
struct AsOther {
  pid_t pid = -1;
  int result = -1;
  explicit AsOther(const std::function<int()>& body, const std::function<void()>& then = [] { ::pause(); }) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      int r = ::setgroups(0, nullptr) == 0 && ::setresgid(kOther, kOther, kOther) == 0 &&
                      ::setresuid(kOther, kOther, kOther) == 0
                  ? body()
                  : 99;
      (void)!::write(p[1], &r, sizeof r);
      then();
      ::_exit(0);
    }
    ::close(p[1]);
    if (::read(p[0], &result, sizeof result) != sizeof result) result = -1;
    ::close(p[0]);
  }
  ~AsOther() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

#define REQUIRE_ROOT() ASSERT_EQ(::geteuid(), 0u) << "this test acts as another user and must run as root"

// ---- One user's copies ----

TEST(SingleInstance, LaterClaimsRaiseTheHolderUntilItIsGone) {
  struct Case {
    const char* where;
    bool runtime;
  };
  for (Case k : {Case{"runtime folder", true}, Case{"data folder", false}}) {
    SCOPED_TRACE(k.where);
    Place place;
    if (!k.runtime) place.Runtime("");
    std::atomic<int> raised{0};
    auto holder = place.Claim([&] { ++raised; });
    ASSERT_TRUE(holder.ok()) << holder.status().message();
    EXPECT_TRUE((*holder)->first());
    std::string folder = k.runtime ? place.claimFolder() : place.data() + "/run";
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::exists(folder + "/" + kName + ".sock"));
    EXPECT_EQ(fs::exists(place.data() + "/run"), !k.runtime) << "the data folder is only the fallback";
    for (int i = 1; i <= 3; ++i) {
      auto later = Timed([&] { return place.Claim([] { ADD_FAILURE() << "a later copy was raised"; }); });
      ASSERT_TRUE(later.ok()) << later.status().message();
      EXPECT_FALSE((*later)->first());
      EXPECT_EQ(raised.load(), i) << "the holder heard of the later copy before it was told to end";
    }
    holder->reset();
    EXPECT_FALSE(fs::exists(folder + "/" + kName + ".sock")) << "the holder leaves no socket behind";
    auto next = place.Claim();
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE((*next)->first()) << "the name outlived its holder";
  }
}

TEST(SingleInstance, CopiesStartingTogetherGetExactlyOneHolder) {
  Place place;
  std::atomic<int> raised{0};
  std::vector<std::unique_ptr<SingleInstance>> got(8);
  std::vector<std::string> errors(got.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = place.Claim([&] { ++raised; });
      if (r.ok()) {
        got[i] = std::move(*r);
      } else {
        errors[i] = r.status().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  int firsts = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NE(got[i], nullptr) << errors[i];
    firsts += got[i]->first() ? 1 : 0;
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(raised.load(), 7);
}

// A socket address holds about a hundred bytes; the folder's path may not.
TEST(SingleInstance, ALongDataFolderPathStillWorks) {
  Place place;
  place.Runtime("");
  std::string deep = place / std::string(120, 'd') + "/" + std::string(120, 'e') + "/KestrelonClient";
  auto holder = SingleInstance::Claim(kName, deep, [] {});
  ASSERT_TRUE(holder.ok()) << holder.status().message();
  EXPECT_TRUE((*holder)->first());
  auto later = SingleInstance::Claim(kName, deep, [] {});
  ASSERT_TRUE(later.ok()) << later.status().message();
  EXPECT_FALSE((*later)->first());
}

// The lock dies with its process, and the socket file it left is removed by
// the next holder.
TEST(SingleInstance, AHolderThatCrashedLeavesNoStaleClaim) {
  Place place;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto r = place.Claim();
    char ok = r.ok() && (*r)->first() ? 'y' : 'n';
    (void)!::write(p[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(p[1]);
  char ok = 0;
  ASSERT_EQ(::read(p[0], &ok, 1), 1);
  ::close(p[0]);
  ASSERT_EQ(ok, 'y');
  auto during = Timed([&] { return place.Claim(); });
  ASSERT_TRUE(during.ok()) << during.status().message();
  EXPECT_FALSE((*during)->first());

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(fs::exists(place.claimFolder() + "/" + kName + ".sock")) << "the crash left its socket file";
  std::atomic<int> raised{0};
  auto after = place.Claim([&] { ++raised; });
  ASSERT_TRUE(after.ok()) << after.status().message();
  EXPECT_TRUE((*after)->first());
  auto later = place.Claim();
  ASSERT_TRUE(later.ok()) << later.status().message();
  EXPECT_FALSE((*later)->first());
  EXPECT_EQ(raised.load(), 1);
}

// Anything else that connects changes nothing, and only the real request
// raises.
TEST(SingleInstance, StrayTalkIsIgnored) {
  Place place;
  std::atomic<int> raised{0};
  auto holder = place.Claim([&] { ++raised; });
  ASSERT_TRUE(holder.ok());
  sockaddr_un a = Address(place.claimFolder() + "/" + kName + ".sock");
  int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(c, "hello\n", 6, MSG_NOSIGNAL), 6);
  ::close(c);
  auto later = place.Claim();
  ASSERT_TRUE(later.ok()) << later.status().message();
  EXPECT_FALSE((*later)->first());
  EXPECT_EQ(raised.load(), 1);
}

// The lock is held but nobody answers the raise request in time (a hung
// first copy): the later copy neither waits for good nor runs as a second
// copy.
TEST(SingleInstance, AHolderThatNeverAnswersIsAnErrorWithinTheBound) {
  enum class Socket { kNone, kNeverAccepted, kAcceptedAndClosed, kAcceptedNeverAnswered };
  struct Case {
    const char* what;
    Socket socket;
  };
  for (Case k : {Case{"no socket", Socket::kNone}, Case{"never accepted", Socket::kNeverAccepted},
                 Case{"accepted and closed", Socket::kAcceptedAndClosed},
                 Case{"accepted, never answered", Socket::kAcceptedNeverAnswered}}) {
    SCOPED_TRACE(k.what);
    Place place;
    ASSERT_EQ(::mkdir(place.claimFolder().c_str(), 0700), 0);
    int lock = ::open((place.claimFolder() + "/" + kName + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int s = -1;
    std::atomic<bool> done{false};
    std::thread server;
    if (k.socket != Socket::kNone) {
      sockaddr_un a = Address(place.claimFolder() + "/" + kName + ".sock");
      s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(s, 0), 0);
      if (k.socket != Socket::kNeverAccepted) {
        server = std::thread([&, s] {
          std::vector<int> kept;
          while (!done) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(s, nullptr, nullptr);
            if (k.socket == Socket::kAcceptedAndClosed) {
              ::close(c);
            } else {
              kept.push_back(c);
            }
          }
          for (int c : kept) ::close(c);
        });
      }
    }
    auto r = Timed([&] { return place.Claim([] { ADD_FAILURE() << "raised without holding"; }); });
    ASSERT_FALSE(r.ok()) << "a copy ran although another held the claim";
    EXPECT_EQ(r.status().message(), "another copy holds the instance claim but did not answer");
    done = true;
    if (server.joinable()) server.join();
    if (s >= 0) ::close(s);
    ::close(lock);
  }
}

// ---- Another user of the machine (needs root to become one) ----

TEST(SingleInstance, AnotherUserCannotCreateOrReachAnythingInTheClaimFolder) {
  REQUIRE_ROOT();
  Place place;
  ASSERT_EQ(::chmod((place / "").c_str(), 0755), 0);  // the way in is open; only the claim folder is closed
  ASSERT_EQ(::chmod(place.runtime().c_str(), 0755), 0);
  place.Runtime("");  // the data folder, whose parents anyone may pass
  auto holder = place.Claim();
  ASSERT_TRUE(holder.ok()) << holder.status().message();
  fs::permissions(place / "data", fs::perms(0755));
  fs::permissions(place.data(), fs::perms(0755));
  const std::string folder = place.data() + "/run";
  AsOther other(
      [&] {
        int made = 0;
        made += ::mkdir((folder + "/x").c_str(), 0777) == 0;
        made += ::open((folder + "/" + kName + ".lock").c_str(), O_RDWR) >= 0;
        made += ::open((folder + "/y").c_str(), O_RDWR | O_CREAT, 0666) >= 0;
        sockaddr_un a = Address(folder + "/" + kName + ".sock");
        int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        made += ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int fd = ::open(place.data().c_str(), O_RDONLY | O_DIRECTORY);
        made += fd >= 0 && ::renameat(fd, "run", fd, "moved") == 0;
        return made;
      },
      [] {});
  EXPECT_EQ(other.result, 0) << "the other user made, opened or reached something of the claim's";
}

// The name used to be an abstract socket that anyone could bind first.
TEST(SingleInstance, AnotherUsersSocketAtTheOldAbstractNameChangesNothing) {
  REQUIRE_ROOT();
  Place place;
  std::string old = std::string(kName) + "-" + std::to_string(::getuid());
  for (bool accepts : {false, true}) {
    SCOPED_TRACE(accepts ? "accepts and closes" : "never accepts");
    int s = -1;  // the child's own copy
    AsOther squatter(
        [&] {
          sockaddr_un a{};
          a.sun_family = AF_UNIX;
          std::memcpy(a.sun_path + 1, old.data(), old.size());
          s = ::socket(AF_UNIX, SOCK_STREAM, 0);
          auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + old.size());
          return ::bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(s, 0) == 0 ? 0 : 1;
        },
        [&] {
          for (;;) {
            if (accepts) {
              ::close(::accept(s, nullptr, nullptr));
            } else {
              ::pause();
            }
          }
        });
    ASSERT_EQ(squatter.result, 0) << "the squatter could not bind";
    std::atomic<int> raised{0};
    auto holder = Timed([&] { return place.Claim([&] { ++raised; }); });
    ASSERT_TRUE(holder.ok()) << holder.status().message();
    EXPECT_TRUE((*holder)->first());
    auto later = Timed([&] { return place.Claim(); });
    ASSERT_TRUE(later.ok()) << later.status().message();
    EXPECT_FALSE((*later)->first()) << "a second copy would run";
    EXPECT_EQ(raised.load(), 1);
  }
}

// A runtime folder that is not this user's own private folder is ignored:
// the claim lives in the data folder instead, and nothing is made in it.
TEST(SingleInstance, ARuntimeFolderNotOursAloneIsIgnored) {
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    std::function<std::string(Place&)> make;  // the value for $XDG_RUNTIME_DIR
  };
  std::vector<Case> cases{
      {"another user's",
       [](Place& p) {
         std::string d = p / "theirs";
         ::mkdir(d.c_str(), 0700);
         (void)!::chown(d.c_str(), kOther, kOther);
         return d;
       }},
      {"open to others",
       [](Place& p) {
         std::string d = p / "open";
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0777);
         return d;
       }},
      {"a link to a private folder",
       [](Place& p) {
         std::string d = p / "link";
         (void)!::symlink(p.runtime().c_str(), d.c_str());
         return d;
       }},
      {"relative", [](Place&) { return std::string("runtime"); }},
      {"missing", [](Place& p) { return p / "missing"; }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    Place place;
    std::string runtime = k.make(place);
    place.Runtime(runtime);
    auto holder = Timed([&] { return place.Claim(); });
    ASSERT_TRUE(holder.ok()) << holder.status().message();
    EXPECT_TRUE((*holder)->first());
    EXPECT_TRUE(fs::exists(place.data() + "/run/" + kName + ".lock"));
    EXPECT_FALSE(fs::exists(runtime + "/kestrelon"));
    EXPECT_FALSE(fs::exists(place.claimFolder()));
    auto later = Timed([&] { return place.Claim(); });
    ASSERT_TRUE(later.ok()) << later.status().message();
    EXPECT_FALSE((*later)->first());
  }
}

// Inside a good runtime folder, a claim folder that someone else could have
// made or can enter is refused at once, not used.
TEST(SingleInstance, AClaimFolderNotOursAloneIsRefused) {
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  std::vector<Case> cases{
      {"another user's",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         (void)!::chown(d.c_str(), kOther, kOther);
       }},
      {"open to others",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0755);
       }},
      {"a link", [](const std::string& d) { (void)!::symlink("/tmp", d.c_str()); }},
      {"a file", [](const std::string& d) { ::close(::open(d.c_str(), O_CREAT | O_WRONLY, 0600)); }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    Place place;
    k.make(place.claimFolder());
    auto r = Timed([&] { return place.Claim(); });
    EXPECT_FALSE(r.ok()) << "a claim was made in a folder not ours alone";
    EXPECT_FALSE(fs::exists(place.data() + "/run")) << "no second place for the claim";
  }
}

}  // namespace
}  // namespace kestrelon::platform
