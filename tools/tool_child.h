// What the tests of the test equipment share: a tool started as a child
// process, and loopback ports to speak to it on.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

extern char** environ;

namespace tools_test {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace kt = kestrelon::testing;

inline std::string ToolPath(const std::string& name) { return kt::BuildDir() + "/tools/" + name; }

// A tool started as a child process, its two output streams in files. The
// destructor kills what is still running, so a failed test leaves nothing.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const kt::TempDir& dir,
        const std::vector<std::string>& extra_env = {}) {
    static int serial = 0;
    const std::string base = dir / ("child" + std::to_string(++serial));
    out_path_ = base + ".out";
    err_path_ = base + ".err";

    // Everything the child needs is prepared before fork: only
    // async-signal-safe calls may follow it.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings = extra_env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "FAKE_ENGINE_", 12) != 0) env_strings.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(null);
  }

  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const { return kt::ReadAll(out_path_); }
  std::string Err() const { return kt::ReadAll(err_path_); }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit code, or 128 + the signal that ended it; nothing while it runs
  // past `limit`.
  std::optional<int> WaitExit(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (Clock::now() >= deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    return status_;
  }

  // Waits until standard error (or output) holds `needle`.
  bool WaitForErr(const std::string& needle, milliseconds limit = milliseconds(10000)) {
    return WaitFor(err_path_, needle, limit);
  }
  bool WaitForOut(const std::string& needle, milliseconds limit = milliseconds(10000)) {
    return WaitFor(out_path_, needle, limit);
  }

 private:
  bool WaitFor(const std::string& path, const std::string& needle, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (kt::ReadAll(path).find(needle) != std::string::npos) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

// A port nobody listens on right now.
inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

inline httplib::Client ClientFor(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_url_encode(false);  // targets are sent exactly as the tests write them
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  return c;
}

}  // namespace tools_test
