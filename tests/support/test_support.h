// Small helpers shared by the tests: a temporary folder that removes itself,
// whole-file reads and writes, where the built tools are, and the names of
// the network namespaces tests make.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace kestrelon::testing {

// Waits until `done` holds, checking every few milliseconds.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("kestrelon-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The build tree (set by CTest for every test); tools live under tools/ in it.
inline std::string BuildDir() {
  const char* d = std::getenv("KESTRELON_BUILD_DIR");
  return d ? d : ".";
}

// The name for a network namespace this test program makes (`ip netns add`),
// `role` telling its namespaces apart. The run's prefix
// (tests/support/test-run.sh) lets scripts/leftovers find the ones a test
// left behind without ever naming another program's; the process id keeps
// the test programs of one run apart.
inline std::string NamespaceName(const std::string& role) {
  const char* prefix = std::getenv("KESTRELON_TEST_NETNS_PREFIX");
  return std::string(prefix && *prefix ? prefix : "kestrelon-") + role + std::to_string(::getpid());
}

}  // namespace kestrelon::testing
