// A client followed through the life of its connection, end to end through
// kestrelon-headless, the devpanel and the stand-in engine: one code, a
// client started with the watchdog period a test chooses, and what the user
// was shown.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e.h"

namespace kestrelon::e2e {

using namespace std::chrono_literals;

inline constexpr char kConnected[] = "已连接";
inline constexpr char kInterrupted[] = "连接已中断（隧道进程退出）";
inline constexpr char kRecoveringExit[] = "隧道中断，正在自动恢复…";
inline constexpr char kRecoveringNetwork[] = "网络异常，正在自动恢复…";
inline constexpr char kNetworkLost[] = "网络异常，无法恢复连接";

inline bool IsStatus(const Json& j) { return j.value("event", "") == "status"; }

struct Rig {
  TempDir dir;
  std::unique_ptr<DevPanel> panel;
  std::unique_ptr<Headless> client;

  explicit Rig(Json code) {
    WriteAll(dir / "codes.json", Json{{"codes", {{"E2E-1", code}}}}.dump());
    panel = std::make_unique<DevPanel>(dir / "codes.json");
    InstallEngine(dir / "bin");
  }
  std::string dataDir() { return dir / "config/KestrelonClient"; }
  std::string data(const std::string& name) { return dataDir() + "/" + name; }
  void Settings(const Json& s) {
    std::filesystem::create_directories(dataDir());
    WriteAll(data("settings.json"), s.dump());
  }
  void Start(std::chrono::milliseconds watchdog = 30s) {
    client = std::make_unique<Headless>(
        dir / "bin", dir / "config",
        std::vector<std::string>{"--default-panel-url", panel->url(), "--echo-url", panel->url() + "/ip",
                                 "--watchdog-period", std::to_string(watchdog.count())});
    ASSERT_TRUE(client->Until(IsStatus)) << "no first status event";
  }
  pid_t pid() { return client->child().pid(); }
  std::vector<pid_t> engines() { return ChildrenNamed(pid(), "sing-box"); }
  Json Call(const std::string& op, Json args = Json::array()) {
    auto reply = client->Reply(client->Call(op, std::move(args)));
    EXPECT_TRUE(reply) << op << " got no reply";
    return reply ? (*reply)["result"] : Json();
  }
  // Connects and returns the connected status.
  Json Connect() {
    client->Call("Redeem", Json::array({"E2E-1"}));
    auto up = client->StatusWithMessage(kConnected);
    EXPECT_TRUE(up) << ::testing::PrintToString(client->Messages());
    return up ? (*up)["data"] : Json();
  }
  void Admin(const std::string& path, const Json& body) { panel->Admin(path, body); }
  // Makes the echo service answer `body` (null: the caller's address again).
  void Echo(const Json& body) { Admin("/admin/ip", Json{{"body", body}}); }
  // How many echo requests the panel has answered.
  int Probes() {
    FILE* p = ::popen(("curl -s '" + panel->url() + "/admin/log'").c_str(), "r");
    if (p == nullptr) return -1;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) return -1;
    int n = 0;
    for (const auto& e : Json::parse(out, nullptr, false)) n += e.value("path", "") == "/ip";
    return n;
  }
  // The largest download total reported so far.
  std::int64_t DownTotal() {
    std::int64_t most = 0;
    for (const auto& j : client->log())
      if (j.value("event", "") == "traffic") most = std::max<std::int64_t>(most, j["data"]["downTotal"]);
    return most;
  }
  void Finish(const std::vector<pid_t>& seen = {}) {
    client->child().CloseInput();
    EXPECT_EQ(client->child().WaitExit(10s), 0);
    for (pid_t e : seen) EXPECT_FALSE(Alive(e)) << "engine " << e << " outlived the client";
  }
};

// A written configuration with the run's secret left out.
inline Json WithoutSecret(const std::string& config) {
  Json doc = Json::parse(config, nullptr, false);
  if (doc.is_object()) doc["experimental"]["clash_api"].erase("secret");
  return doc;
}

// Status events from `from` on, as "connected/connecting message since".
inline std::vector<Json> StatusesSince(Headless& h, std::size_t from) {
  std::vector<Json> out;
  for (std::size_t i = from; i < h.log().size(); ++i)
    if (IsStatus(h.log()[i])) out.push_back(h.log()[i]["data"]);
  return out;
}

}  // namespace kestrelon::e2e
