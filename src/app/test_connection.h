// Equipment for App tests that connect for real: the devpanel as a child
// process (with its admin endpoints), the stand-in engine installed under a
// name of the test's own, and an App wired to both.
//
// The engine serves its control interface at the fixed controller address,
// so tests using this must hold the "engine" resource lock.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/test_shell.h"
#include "support/child.h"
#include "support/test_support.h"

namespace kestrelon::app::testing {

using Json = nlohmann::json;
using kestrelon::testing::BuildDir;
using kestrelon::testing::Child;
using kestrelon::testing::Eventually;
using kestrelon::testing::ReadAll;
using kestrelon::testing::TempDir;
using kestrelon::testing::WriteAll;
using namespace std::chrono_literals;

// A configuration the stand-in engine runs with; `fake` steers it.
inline Json EngineConfig(const Json& fake = Json::object()) {
  return Json{{"inbounds", Json::array({Json{{"type", "tun"}, {"tag", "tun-in"}}})},
              {"outbounds", Json::array({Json{{"type", "direct"}, {"tag", "direct"}}})},
              {"fake_engine", fake}};
}

class Panel {
 public:
  explicit Panel(const Json& codes) {
    WriteAll(dir_ / "codes.json", Json{{"codes", codes}}.dump());
    child_ = std::make_unique<Child>(
        std::vector<std::string>{BuildDir() + "/tools/devpanel", "--port", "0", "--codes", dir_ / "codes.json"});
    auto line = child_->ReadLine();
    if (line && line->rfind("listening ", 0) == 0) address_ = line->substr(10);
    EXPECT_FALSE(address_.empty()) << "devpanel did not start";
  }

  std::string url() const { return "http://" + address_; }

  // Changes one code: each member replaces the old one, null removes it.
  void Patch(const std::string& code, const Json& patch) {
    auto res = Client().Post(("/admin/codes/" + code).c_str(), patch.dump(), "application/json");
    ASSERT_TRUE(res) << "devpanel admin unreachable";
    ASSERT_EQ(res->status, 200) << res->body;
  }

  // How many requests whose path starts with `prefix` the panel has seen.
  int Count(const std::string& prefix) {
    auto res = Client().Get("/admin/log");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "devpanel log unreadable";
      return -1;
    }
    int n = 0;
    for (const auto& entry : Json::parse(res->body)) {
      if (entry["path"].get<std::string>().rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
  int Versions() { return Count("/api/pc/version/"); }
  int Configs() { return Count("/api/pc/config/"); }

 private:
  httplib::Client Client() const {
    httplib::Client c(url());
    c.set_connection_timeout(5);
    return c;
  }

  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::string address_;
};

// Makes the devpanel's echo answer `body` (null: the caller's address),
// held back `delayMs`.
inline void Echo(Panel& panel, const Json& body, int delayMs = 0) {
  httplib::Client c(panel.url());
  auto res = c.Post("/admin/ip", Json{{"body", body}, {"delay_ms", delayMs}}.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
}

// An App in a folder of its own, with the stand-in engine under a name no
// other test uses, connected to `panel`.
class Connection {
  // First, so that the folder outlives the App and its engine.
  TempDir dir_;
  std::string engineName_;

 public:
  // `start` false leaves `startup` to the test, as a shell that is slow to
  // get there would.
  explicit Connection(Panel& panel, const std::function<void(AppOptions&)>& adjust = {}, bool start = true) {
    // Short: the system keeps only 15 characters of a process name.
    engineName_ = "kt" + std::to_string(::getpid()) + "-" + std::to_string(++Serial());
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::copy_file(BuildDir() + "/tools/fake-engine", enginePath());
    AppOptions o;
    o.exeDir = dir_ / "bin";
    o.dataDir = dir_ / "data";
    o.engineFileName = engineName_;
    o.defaultPanelURL = panel.url();
    o.echoURL = panel.url() + "/ip";
    o.probeAttempts = 3;
    o.probePause = 100ms;
    o.engineStopTimeout = 2s;
    o.pollUnit = 50ms;
    o.trafficInterval = 250ms;  // rates need samples more than 0.2 s apart
    o.exitProcess = [](int) { ADD_FAILURE() << "the App tried to end the process"; };
    if (adjust) adjust(o);
    app = App::NewApp(std::move(o));
    if (start) app->startup(&shell);
  }

  // Redeems `code` and waits until the connection is up and the engine has
  // read its configuration (it says so in its log).
  ::testing::AssertionResult Connect(const std::string& code) {
    const std::size_t from = shell.events().size();
    app->Redeem(code);
    if (!WaitStatus(from, [](const json::Value& s) { return s["connected"] == true; })) {
      return ::testing::AssertionFailure() << "not connected; last message: " << app->Status().Message;
    }
    if (!Eventually([&] { return ReadAll(data("singbox.log")).find("control interface") != std::string::npos; })) {
      return ::testing::AssertionFailure() << "the engine did not get going: " << ReadAll(data("singbox.log"));
    }
    return ::testing::AssertionSuccess();
  }

  // Waits for an event named `name`, posted at index `from` or later, that
  // `pred` accepts; its index, or -1.
  int WaitEvent(const std::string& name, std::size_t from, const std::function<bool(const json::Value&)>& pred,
                std::chrono::milliseconds limit = 20s) {
    int found = -1;
    Eventually(
        [&] {
          auto events = shell.events();
          for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].name == name && pred(events[i].data)) {
              found = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  bool WaitStatus(std::size_t from, const std::function<bool(const json::Value&)>& pred,
                  std::chrono::milliseconds limit = 20s) {
    return WaitEvent("status", from, pred, limit) >= 0;
  }
  std::vector<json::Value> Events(const std::string& name, std::size_t from = 0) {
    std::vector<json::Value> out;
    auto events = shell.events();
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].name == name) out.push_back(events[i].data);
    }
    return out;
  }

  std::string enginePath() const { return dir_ / ("bin/" + engineName_); }
  std::string data(const std::string& name) const { return dir_ / ("data/" + name); }

  // Declared before the App: the App posts to the shell until it is gone.
  RecordingShell shell;
  std::unique_ptr<App> app;

 private:
  static int& Serial() {
    static int serial = 0;
    return serial;
  }
};

}  // namespace kestrelon::app::testing
