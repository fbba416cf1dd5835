// A panel that flips between two versions faster than the client polls. The
// client must not restart the engine in a loop, must not record a version
// that never ran, and must let nothing out while engines come and go: the
// real engine in the namespaces of tunnel_fixture.h, with echo requests
// running all along.
#include <atomic>
#include <mutex>

#include "echo_requests.h"

namespace kestrelon::tunnel {
namespace {

constexpr char kApplying[] = "配置已更新，正在应用…";
constexpr char kRolledBack[] = "新配置无法运行，已恢复上一版本";
constexpr char kConnected[] = "已连接";

// What the client showed, and when.
struct Shown {
  std::int64_t atMs;
  std::string message;
  std::int64_t version;
};

// Every version state.json held, in order, read a few dozen times a second.
class StateVersions {
 public:
  explicit StateVersions(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        Json j = Json::parse(ReadAll(path_), nullptr, false);
        if (j.is_object() && j.contains("version") && j["version"].is_number_integer()) {
          const std::int64_t v = j["version"];
          std::lock_guard lock(mu_);
          if (seen_.empty() || seen_.back() != v) seen_.push_back(v);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~StateVersions() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::int64_t> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  const std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::int64_t> seen_;
  std::thread thread_;
};

class Alternating : public Tunnel {
 protected:
  Json PanelConfig(const std::string& key) const override {
    key_ = key;
    return Tunnel::PanelConfig(key);
  }
  // Runs as well as the first, and differs from it.
  Json Good() const {
    Json c = Tunnel::PanelConfig(key_);
    c["outbounds"].push_back({{"type", "direct"}, {"tag", "spare"}});
    return c;
  }
  // Refused by the engine at its start: the outbound leads through one that
  // does not exist.
  Json Bad(const std::string& via) const {
    Json c = Tunnel::PanelConfig(key_);
    c["outbounds"][0]["detour"] = via;
    return c;
  }

  // Publishes the two versions in turn, each for 1.5 s, so that every one
  // of them is there for at least one poll.
  void StartFlipping(std::int64_t v1, Json c1, std::int64_t v2, Json c2) {
    flipper_ = std::thread([=, this] {
      for (int i = 0; !stopFlipping_; ++i) {
        const Json patch = i % 2 == 0 ? Json{{"version", v1}, {"config", c1}} : Json{{"version", v2}, {"config", c2}};
        CommandResult r = RunCommand(ns_.InServer("curl -s -f -o /dev/null -X POST -H 'Content-Type: application/json' "
                                                  "--data '" + patch.dump() + "' http://127.0.0.1:" +
                                                  std::to_string(panelPort_) + "/admin/codes/" + kCode));
        if (r.code != 0) ++publishFailures_;
        for (int k = 0; k < 15 && !stopFlipping_; ++k) std::this_thread::sleep_for(100ms);
      }
    });
  }
  void StopFlipping() {
    stopFlipping_ = true;
    if (flipper_.joinable()) flipper_.join();
  }
  void TearDown() override {
    StopFlipping();
    Tunnel::TearDown();
  }

  // Status events until `done` holds for those seen so far, or `limit`.
  // It is asked at every event; traffic events come every second.
  std::vector<Shown> Watch(Clock::time_point t0, std::chrono::milliseconds limit,
                           const std::function<bool(const std::vector<Shown>&)>& done) {
    std::vector<Shown> shown;
    client_->Until(
        [&](const Json& e) {
          if (e.value("event", "") == "status")
            shown.push_back({MsSince(t0), e["data"]["message"], e["data"].value("version", std::int64_t{0})});
          return done(shown);
        },
        limit);
    return shown;
  }
  static std::vector<std::int64_t> Times(const std::vector<Shown>& shown, const char* message) {
    std::vector<std::int64_t> out;
    for (const auto& s : shown)
      if (s.message == message) out.push_back(s.atMs);
    return out;
  }

  // No echo request reached the Internet from the client's own address.
  void ExpectNoLeak(Requests& requests, const char* what) {
    requests.Stop();
    int through = 0, failed = 0, direct = 0;
    for (const auto& a : requests.seen()) {
      if (a.ip == kServerWire) {
        ++through;
      } else if (a.ip.empty()) {
        ++failed;
      } else {
        ++direct;
        ADD_FAILURE() << "a request reached the echo as " << a.ip << " at " << a.atMs << " ms";
      }
    }
    std::cout << what << ": " << through << " requests through the exit, " << failed << " failed, " << direct
              << " direct\n";
    EXPECT_GT(through, 0);
  }

  // Disconnected, every engine of the client gone and the namespace as it
  // was before connecting, whatever the engines went through.
  void ExpectNetworkAsBefore() {
    client_->Call("Disconnect");
    ASSERT_TRUE(client_->Status("已断开", 10s));
    UntilGone(ChildrenNamed(client_->child().pid(), "sing-box", true), 10s);
    EXPECT_TRUE(ChildrenNamed(client_->child().pid(), "sing-box", true).empty());
    EXPECT_EQ(ns_.Snapshot(), before_);
  }

  mutable std::string key_;
  std::thread flipper_;
  std::atomic<bool> stopFlipping_{false};
  std::atomic<int> publishFailures_{0};
};

// A good version 2 and a bad version 3 in turn: 2 is tried once and counts
// after its trial, 3 is tried once and never counts, and then the client
// stays on 2 whatever the panel shows.
TEST_F(Alternating, AGoodAndABadVersionEachTriedOnce) {
  ASSERT_FALSE(Connect().is_null());
  Requests requests(ns_);
  StateVersions state(data("state.json"));
  const auto t0 = Clock::now();
  StartFlipping(3, Bad("nowhere"), 2, Good());
  // Settled: version 2 counted, version 3 rolled back, and 4 s (four polls)
  // with nothing new after both.
  const auto shown = Watch(t0, 45s, [&](const std::vector<Shown>& s) {
    const auto applying = Times(s, kApplying), back = Times(s, kRolledBack);
    return applying.size() >= 2 && !back.empty() && state.seen().back() == 2 && MsSince(t0) > back.back() + 4000 &&
           MsSince(t0) > applying.back() + 4000;
  });
  // Four polls more, and none is a reload.
  const auto after = Watch(t0, 4s, [](const std::vector<Shown>&) { return false; });
  StopFlipping();
  EXPECT_EQ(publishFailures_, 0);

  EXPECT_EQ(Times(shown, kApplying).size(), 2u) << client_->Tail();
  EXPECT_EQ(Times(shown, kRolledBack).size(), 1u) << client_->Tail();
  EXPECT_TRUE(Times(after, kApplying).empty()) << "a reload after the client had settled";
  for (const auto& s : shown) EXPECT_NE(s.version, 3) << "shown as version 3: " << s.message;
  EXPECT_EQ(state.seen(), (std::vector<std::int64_t>{1, 2})) << "state.json held a version that never ran";
  const Json status = client_->Reply(client_->Call("Status")).value_or(Json())["result"];
  EXPECT_EQ(status.value("version", 0), 2);
  EXPECT_EQ(status.value("connected", false), true);
  ExpectNoLeak(requests, "good and bad version in turn");
  ExpectNetworkAsBefore();
}

// Two bad versions in turn: each is rolled back, the pause before the next
// reload doubles with every roll-back in a row (1, 2, 4 s at a poll interval
// of 1 s) whichever version comes, and nothing but version 1 ever counts.
TEST_F(Alternating, TwoBadVersionsInTurnBackOff) {
  ASSERT_FALSE(Connect().is_null());
  Requests requests(ns_);
  StateVersions state(data("state.json"));
  const auto t0 = Clock::now();
  StartFlipping(2, Bad("nowhere"), 3, Bad("elsewhere"));
  const auto shown = Watch(t0, 16s, [](const std::vector<Shown>&) { return false; });
  StopFlipping();
  EXPECT_EQ(publishFailures_, 0);

  const auto applying = Times(shown, kApplying), back = Times(shown, kRolledBack);
  std::cout << "two bad versions in turn: reloads at";
  for (auto t : applying) std::cout << " " << t;
  std::cout << " ms\n";
  // Without the doubling a reload would follow every other poll.
  EXPECT_GE(applying.size(), 3u) << client_->Tail();
  EXPECT_LE(applying.size(), 5u) << client_->Tail();
  EXPECT_GE(back.size() + 1, applying.size()) << "a reload that was not rolled back";
  for (std::size_t k = 1; k < applying.size(); ++k) {
    // Timestamps are taken as the test reads the events: a little slack.
    const std::int64_t pause = 1000 << (k - 1);
    EXPECT_GE(applying[k] - applying[k - 1], pause - 200) << "reload " << k + 1;
  }
  for (const auto& s : shown) EXPECT_EQ(s.version, 1) << s.message;
  EXPECT_EQ(state.seen(), (std::vector<std::int64_t>{1})) << "state.json held a version that never ran";
  ExpectNoLeak(requests, "two bad versions in turn");
  ExpectNetworkAsBefore();
}

}  // namespace
}  // namespace kestrelon::tunnel
