// Shared equipment for the end-to-end tests: a devpanel child with its port,
// a program folder holding the stand-in engine under the engine's name, and
// a headless client talking JSON lines.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/child.h"
#include "support/test_support.h"

namespace kestrelon::e2e {

using Json = nlohmann::ordered_json;
using kestrelon::testing::BuildDir;
using kestrelon::testing::Child;
using kestrelon::testing::ReadAll;
using kestrelon::testing::TempDir;
using kestrelon::testing::WriteAll;

// What the devpanel answers for a match code: a configuration the stand-in
// engine runs, steered by `engine` (laid over a modest upload and download
// rate), at `version`, polled every `pollInterval` seconds.
inline Json Code(const Json& engine = Json::object(), int version = 3, int pollInterval = 1) {
  Json knobs{{"up_bps", 1000}, {"down_bps", 2000}};
  if (!engine.is_null()) knobs.update(engine);
  return Json{{"version", version},
              {"exit_name", "东京 01"},
              {"exit_ip", "203.0.113.7"},
              {"poll_interval", pollInterval},
              {"config",
               {{"inbounds", Json::array({{{"type", "tun"}, {"tag", "tun-in"}}})},
                {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                {"fake_engine", knobs}}}};
}

// Process ids of live processes whose parent is `parent` and whose command
// name is `name`. The client's holding engine runs the engine's program on
// hold.json beside the engine while connected; it is left out unless asked
// for, so that tests count the engine that carries the traffic.
// A pid names one process only together with its start time: on a busy
// machine (pid_max 32768, builds and other test runs beside) an engine's pid
// comes round again within a test, and a stranger would pass for an engine
// that outlived the client. Each pid the tests are handed is remembered with
// the start time it had then.
inline std::string StartTime(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  // Field 22; fields 3 onwards follow the command name's closing parenthesis.
  std::size_t at = close + 2;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) {
    at = stat.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return "";
  return stat.substr(at, stat.find(' ', at) - at);
}
struct SeenStarts {
  std::mutex mu;
  std::map<pid_t, std::string> starts;
};
inline SeenStarts& Seen() {
  static SeenStarts seen;
  return seen;
}

inline std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name, bool withHold = false) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    char state = stat.size() > close + 2 ? stat[close + 2] : '?';
    pid_t ppid = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
    if (comm != name || ppid != parent || state == 'Z') continue;
    // Its configuration comes on its standard input, named after the file.
    std::error_code ec;
    const std::string input = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0", ec).string();
    if (!withHold && input.find("hold.json") != std::string::npos) continue;
    {
      std::lock_guard lock(Seen().mu);
      Seen().starts[pid] = StartTime(stat);
    }
    out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Whether the process the tests were handed as `pid` still runs: not a
// zombie, and not another process that has since been given its pid.
inline bool Alive(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || stat.size() <= close + 2 || stat[close + 2] == 'Z') return false;
  std::lock_guard lock(Seen().mu);
  auto it = Seen().starts.find(pid);
  return it == Seen().starts.end() || it->second == StartTime(stat);
}

class DevPanel {
 public:
  explicit DevPanel(const std::string& codesFile)
      : child_({BuildDir() + "/tools/devpanel", "--port", "0", "--codes", codesFile}) {
    auto line = child_.ReadLine();
    if (line && line->rfind("listening ", 0) == 0) address_ = line->substr(10);
  }
  std::string url() const { return "http://" + address_; }
  bool ok() const { return !address_.empty(); }
  // The admin endpoints take JSON patches over plain HTTP; curl sends them,
  // so that no client of the test's own stands between.
  void Admin(const std::string& path, const Json& body) const {
    std::string cmd = "curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary @- '" +
                      url() + path + "'";
    FILE* p = ::popen(cmd.c_str(), "w");
    ASSERT_NE(p, nullptr);
    std::string b = body.dump();
    std::fwrite(b.data(), 1, b.size(), p);
    ASSERT_EQ(::pclose(p), 0);
  }

 private:
  Child child_;
  std::string address_;
};

// A program folder with the stand-in engine installed as "sing-box".
inline void InstallEngine(const std::string& exeDir) {
  std::filesystem::create_directories(exeDir);
  std::filesystem::copy_file(BuildDir() + "/tools/fake-engine", exeDir + "/sing-box",
                             std::filesystem::copy_options::overwrite_existing);
}

class Headless {
 public:
  Headless(const std::string& exeDir, const std::string& configHome, const std::vector<std::string>& extra = {})
      : child_(Args(exeDir, extra), {"XDG_CONFIG_HOME=" + configHome}), exeDir_(exeDir), configHome_(configHome) {}

  ~Headless() {
    // End of input is the client's own shut-down, which stops its engine;
    // whatever is left (a client that hung or was killed) is ended here, so
    // no engine outlives its test and holds the control port for the next.
    child_.CloseInput();
    child_.WaitExit(std::chrono::seconds(10));
    if (!leaveLeftovers_) platform::KillLeftoverProcesses(exeDir_ + "/sing-box");
    Explain();
  }

  // For a test of what the next client does with the engine a killed one
  // left: this one's end does not remove it.
  void LeaveLeftovers() { leaveLeftovers_ = true; }

  // A failed test explains itself: what the client said and what its engine
  // wrote, so an intermittent failure can be read from the test's output.
  void Explain() const {
    if (!::testing::Test::HasFailure()) return;
    std::string out = "client output (" + configHome_ + "):\n";
    for (const auto& j : log_) out += "  " + j.dump() + "\n";
    out += "engine log:\n" + ReadAll(configHome_ + "/KestrelonClient/singbox.log");
    std::fprintf(stderr, "%s\n", out.c_str());
  }

  Child& child() { return child_; }

  int Call(const std::string& op, Json args = Json::array()) {
    int id = ++nextId_;
    child_.WriteLine(Json{{"id", id}, {"call", op}, {"args", args}}.dump());
    return id;
  }
  int Close() {
    int id = ++nextId_;
    child_.WriteLine(Json{{"id", id}, {"close", true}}.dump());
    return id;
  }

  // Reads lines until `pred` accepts one (seen lines are kept in log()).
  std::optional<Json> Until(const std::function<bool(const Json&)>& pred,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = child_.ReadLine(left);
      if (!line) return std::nullopt;
      Json j = Json::parse(*line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << *line;
        continue;
      }
      log_.push_back(j);
      if (pred(j)) return j;
    }
  }
  std::optional<Json> Reply(int id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return Until([id](const Json& j) { return j.contains("id") && j["id"] == id; }, limit);
  }
  std::optional<Json> StatusWithMessage(const std::string& message,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return Until([&](const Json& j) { return j.value("event", "") == "status" && j["data"]["message"] == message; },
                 limit);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& j : log_)
      if (j.value("event", "") == "status") out.push_back(j["data"]["message"].get<std::string>());
    return out;
  }
  const std::vector<Json>& log() const { return log_; }

 private:
  static std::vector<std::string> Args(const std::string& exeDir, const std::vector<std::string>& extra) {
    std::vector<std::string> a{BuildDir() + "/src/kestrelon-headless", "--exe-dir", exeDir};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  Child child_;
  std::string exeDir_;
  std::string configHome_;
  bool leaveLeftovers_ = false;
  int nextId_ = 0;
  std::vector<Json> log_;
};

}  // namespace kestrelon::e2e
