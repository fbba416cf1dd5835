// The traffic meter: its arithmetic with a clock the test controls, then the
// meter of a real connection sampling a control interface the test serves
// (the stand-in engine runs without its own).
#include "app/traffic_meter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "app/test_connection.h"
#include "engine/tune_config.h"

namespace kestrelon::app {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

TEST(TrafficArithmetic, Samples) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Step {
    std::chrono::nanoseconds at;
    std::int64_t up, down;
    TrafficInfo want;  // upBps, downBps, upTotal, downTotal
    std::int64_t engine = 0;  // the answering engine's process id; 0: unknown
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"rates need a second sample",
       {{0ms, 1000000, 0, {0, 0, 1000000, 0}}, {2000ms, 3000000, 0, {1000000, 0, 3000000, 0}}}},
      {"truncated, not rounded", {{0ms, 0, 100, {0, 0, 0, 100}}, {3000ms, 10, 120, {3, 6, 10, 120}}}},
      {"restart keeps the old process's bytes and the rates",
       {{0ms, 4000000, 10, {0, 0, 4000000, 10}},
        {1000ms, 5000000, 20, {1000000, 10, 5000000, 20}},
        {2000ms, 2000, 0, {1000000, 10, 5002000, 20}},
        {3000ms, 1002000, 5, {1000000, 5, 6002000, 25}}}},
      {"another engine process is a restart even when it has counted past the old one",
       {{0ms, 100, 8000000, {0, 0, 100, 8000000}, 11},
        {1000ms, 200, 8000100, {100, 100, 200, 8000100}, 11},
        {2000ms, 300, 8000200, {100, 100, 500, 16000300}, 12},
        {3000ms, 400, 8000300, {100, 100, 600, 16000400}, 12}}},
      {"one total falling counts as a restart of both",
       {{0ms, 100, 100, {0, 0, 100, 100}}, {1000ms, 200, 50, {0, 0, 300, 150}}}},
      {"0.1 s apart keeps the rates and moves the base",
       {{0ms, 0, 0, {0, 0, 0, 0}},
        {1000ms, 1000, 0, {1000, 0, 1000, 0}},
        {1100ms, 5000, 0, {1000, 0, 5000, 0}},
        {2100ms, 6000, 0, {1000, 0, 6000, 0}}}},
      {"exactly 0.2 s keeps the rates",
       {{0ms, 0, 0, {0, 0, 0, 0}}, {1000ms, 1000, 0, {1000, 0, 1000, 0}}, {1200ms, 9000, 0, {1000, 0, 9000, 0}}}},
      {"just over 0.2 s gives rates",
       {{0ms, 0, 0, {0, 0, 0, 0}}, {200000001ns, 1000, 0, {4999, 0, 1000, 0}}}},
      {"extreme totals saturate",
       {{0ms, kMin + 1, 0, {0, 0, kMin + 1, 0}},
        {1000ms, kMax, 0, {kMax, 0, kMax, 0}},
        {2000ms, 5, 0, {kMax, 0, kMax, 0}}}},
  };
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trafficState t;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.at.count());
      foldTrafficSample(t, s.up, s.down, t0 + s.at, s.engine);
      EXPECT_EQ(trafficSnapshot(t).ToJson(), s.want.ToJson());
    }
  }
}

TEST(TrafficArithmetic, StreamLinesAndResyncs) {
  struct Step {
    enum { kLine, kResync } kind;
    std::int64_t up, down;
    TrafficInfo want;  // upBps, downBps, upTotal, downTotal
    std::int64_t engine = 7;
    std::int64_t atLine = 0;  // a re-sync's totals are reached by this line
  };
  using S = Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"lines before the first re-sync give rates only",
       {{S::kLine, 300, 40, {300, 40, 0, 0}}, {S::kLine, 500, 0, {500, 0, 0, 0}}}},
      {"the line under way at the re-sync adds nothing, the ones after it add in full",
       {{S::kLine, 100, 10, {100, 10, 0, 0}},
        {S::kResync, 5000, 900, {100, 10, 5000, 900}, 7, 2},
        {S::kLine, 300, 30, {300, 30, 5000, 900}},
        {S::kLine, 400, 40, {400, 40, 5400, 940}}}},
      {"a re-sync reached by a line already read is the base at once",
       {{S::kLine, 100, 0, {100, 0, 0, 0}},
        {S::kResync, 5000, 0, {100, 0, 5000, 0}, 7, 1},
        {S::kLine, 300, 0, {300, 0, 5300, 0}}}},
      {"a re-sync that finds more moves the totals on, never back",
       {{S::kResync, 1000, 1000, {0, 0, 1000, 1000}, 7, 1},
        {S::kLine, 50, 50, {50, 50, 1000, 1000}},
        {S::kLine, 50, 50, {50, 50, 1050, 1050}},
        {S::kResync, 1700, 1060, {50, 50, 1700, 1060}, 7, 3},
        {S::kLine, 10, 10, {10, 10, 1700, 1060}},
        {S::kLine, 10, 10, {10, 10, 1710, 1070}}}},
      {"a stream that counted more than the engine has loses its base: the re-sync wins",
       {{S::kResync, 1000, 0, {0, 0, 1000, 0}, 7, 1},
        {S::kLine, 0, 0, {0, 0, 1000, 0}},
        {S::kLine, 600, 0, {600, 0, 1600, 0}},
        {S::kResync, 1200, 0, {600, 0, 1200, 0}, 7, 3},
        {S::kLine, 100, 0, {100, 0, 1200, 0}},
        {S::kLine, 100, 0, {100, 0, 1300, 0}}}},
      {"another engine process is a restart: the old one's totals are kept",
       {{S::kResync, 8000, 800, {0, 0, 8000, 800}, 7, 1},
        {S::kLine, 100, 10, {100, 10, 8000, 800}},
        {S::kLine, 100, 10, {100, 10, 8100, 810}},
        {S::kResync, 9000, 900, {100, 10, 17100, 1710}, 8, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trafficState t;
    t.engine = 7;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      if (s.kind == Step::kLine) {
        foldTrafficLine(t, s.up, s.down);
      } else {
        foldTrafficResync(t, s.up, s.down, s.engine, std::max(s.atLine, t.stream.lines));
      }
      EXPECT_EQ(trafficSnapshot(t).ToJson(), s.want.ToJson());
    }
  }
}

// The engine as it writes its stream: line j at the earliest j seconds after
// the stream was asked for (later when it is busy), each the growth of its
// totals since the line before; lines reach the meter after a delay and wait
// while it re-syncs, and a re-sync's totals are taken some time after it is
// asked for and arrive some time later. Whatever the timing and the traffic,
// the shown totals never fall, never pass what the engine had counted by the
// latest line or re-sync, and are exact once the traffic rests across a re-sync.
TEST(TrafficArithmetic, ResyncedStreamNeverCountsAByteTwice) {
  constexpr std::int64_t kMs = 1000000;
  constexpr int kSeconds = 90;
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
    // Bytes per millisecond, in bursts of 100 ms; the last 10 s rest.
    std::vector<std::int64_t> total(kSeconds * 1000 + 2000, 0);
    std::int64_t rate = 0;
    for (std::size_t ms = 1; ms < total.size(); ++ms) {
      if (ms % 100 == 0) rate = pick(0, 3) == 0 ? 0 : pick(0, 50000);
      total[ms] = total[ms - 1] + (ms < (kSeconds - 10) * 1000u ? rate : 0);
    }
    auto truth = [&](std::int64_t ns) { return total[static_cast<std::size_t>(ns / kMs)]; };

    const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
    const std::int64_t opened = pick(0, 20) * kMs;  // the meter asks for the stream
    const std::int64_t ticker = opened + pick(0, 40) * kMs;
    trafficState t;
    t.engine = 7;
    std::int64_t now = opened, written = ticker, horizon = 0, shown = 0, lastResync = -1;
    for (int j = 1; j < kSeconds; ++j) {
      const std::int64_t at = std::max(written, ticker + j * 1000 * kMs + pick(0, 1) * pick(0, 300) * kMs);
      const std::int64_t growth = truth(at) - truth(written);
      written = at;
      now = std::max(now, at + pick(0, 50) * kMs);
      foldTrafficLine(t, growth, 0);
      horizon = std::max(horizon, at);
      const std::int64_t line = trafficSnapshot(t).UpTotal;
      ASSERT_GE(line, shown) << "line " << j;
      ASSERT_LE(line, truth(horizon)) << "line " << j << " counts bytes twice";
      shown = line;
      if (lastResync < 0 || now - lastResync >= 5000 * kMs || pick(0, 9) == 0) {
        lastResync = now;
        const std::int64_t taken = now + pick(0, 400) * kMs;
        const std::int64_t answered = taken + pick(0, 400) * kMs;
        const std::int64_t atLine = trafficResyncLine(t0 + std::chrono::nanoseconds(opened),
                                                      t0 + std::chrono::nanoseconds(answered));
        foldTrafficResync(t, truth(taken), 0, 7, std::max(atLine, t.stream.lines));
        horizon = std::max(horizon, taken);
        now = answered;
        const std::int64_t resynced = trafficSnapshot(t).UpTotal;
        ASSERT_EQ(resynced, truth(taken)) << "the re-sync wins";
        ASSERT_GE(resynced, shown) << "a re-sync after line " << j << " went back";
        shown = resynced;
      }
    }
    EXPECT_EQ(shown, truth(written)) << "exact once the traffic rested across a re-sync";
  }
}

// The engine's control interface as this test serves it at the controller
// address: each request gets the body `answer` gives, after `delay`.
class ControlInterface {
 public:
  ControlInterface() {
    server_.Get("/connections", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<std::string()> answer;
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard<std::mutex> lock(mu_);
        authorizations_.push_back(req.get_header_value("Authorization"));
        ++arrived_;
        answer = answer_;
        delay = delay_;
      }
      std::this_thread::sleep_for(delay);
      res.set_content(answer ? answer() : "{}", "application/json");
      std::lock_guard<std::mutex> lock(mu_);
      ++served_;
    });
    // The traffic stream only when a test asks for it; otherwise what an
    // engine without it answers.
    server_.Get("/traffic", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<std::string()> line;
      {
        std::lock_guard<std::mutex> lock(mu_);
        line = line_;
        if (line) authorizations_.push_back(req.get_header_value("Authorization"));
      }
      if (!line) {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain");
        return;
      }
      auto next = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
      // Uncompressed, as the engine's: compressing would hold the lines back.
      res.set_chunked_content_provider("application/json; charset=utf-8", [line, next](size_t, httplib::DataSink& sink) {
        *next += 1s;
        while (std::chrono::steady_clock::now() < *next) {
          if (!sink.is_writable()) return false;
          std::this_thread::sleep_for(50ms);
        }
        const std::string text = line() + "\n";
        return sink.write(text.data(), text.size());
      });
    });
    // SO_REUSEADDR alone: the port may still be in TIME_WAIT from an engine
    // of an earlier test (the library's default would not allow that).
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    std::string address = engine::kControllerAddress;
    const auto colon = address.find(':');
    EXPECT_TRUE(server_.bind_to_port(address.substr(0, colon).c_str(), std::stoi(address.substr(colon + 1))));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ControlInterface() { Stop(); }

  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void Answer(std::function<std::string()> answer, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
    delay_ = delay;
  }
  void Answer(const std::string& body, std::chrono::milliseconds delay = 0ms) {
    Answer([body] { return body; }, delay);
  }
  // Serves the traffic stream, a line a second.
  void Stream(std::function<std::string()> line) {
    std::lock_guard<std::mutex> lock(mu_);
    line_ = std::move(line);
  }
  int arrived() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrived_;
  }
  int served() {
    std::lock_guard<std::mutex> lock(mu_);
    return served_;
  }
  std::vector<std::string> authorizations() {
    std::lock_guard<std::mutex> lock(mu_);
    return authorizations_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::function<std::string()> answer_;  // guarded by mu_
  std::function<std::string()> line_;    // guarded by mu_
  std::chrono::milliseconds delay_{0};   // guarded by mu_
  int arrived_ = 0, served_ = 0;         // guarded by mu_
  std::vector<std::string> authorizations_;  // guarded by mu_
};

std::string Totals(std::int64_t up, std::int64_t down) {
  return R"({"downloadTotal":)" + std::to_string(down) + R"(,"uploadTotal":)" + std::to_string(up) + "}";
}

// The engine's answer with `n` open connections listed after the totals.
std::string LargeAnswer(std::int64_t up, std::int64_t down, int n) {
  std::string s = R"({"downloadTotal":)" + std::to_string(down) + R"(,"uploadTotal":)" + std::to_string(up) +
                  R"(,"connections":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"id":"c)" + std::to_string(i) +
         R"(","metadata":{"network":"tcp","host":"live.example.com"},"upload":1,"download":2,"chains":["direct"]})";
  }
  return s + R"(],"memory":1})";
}

bool TotalsAre(const json::Value& t, std::int64_t up, std::int64_t down) {
  return t["upTotal"] == up && t["downTotal"] == down;
}

// The control interface is this test's: the meter looks for it here rather
// than in the engine.
void ServedHere(AppOptions& o) {
  o.controllerOwner = [](std::int64_t) { return static_cast<std::int64_t>(::getpid()); };
}

struct MeterTest : ::testing::Test {
  // The control interface first: it outlives the App that asks it.
  ControlInterface control;
  Panel panel{Json{{"M", {{"version", 1}, {"poll_interval", 1000}, {"config", EngineConfig({{"no_controller", true}})}}}}};
};

TEST_F(MeterTest, SamplesTheControlInterfaceWithTheSecret) {
  control.Answer(Totals(0, 0));
  Connection c(panel, ServedHere);
  ASSERT_TRUE(c.Connect("M"));
  ASSERT_GE(c.WaitEvent("traffic", 0, [](const json::Value&) { return true; }), 0);
  EXPECT_EQ(c.Events("traffic")[0], (TrafficInfo{}.ToJson())) << "a new run starts from zero";

  control.Answer(Totals(7000, 9000));
  ASSERT_GE(c.WaitEvent("traffic", 0, [](const json::Value& t) { return TotalsAre(t, 7000, 9000); }), 0);
  // An engine restarted by a reload counts from zero again.
  control.Answer(Totals(500, 100));
  ASSERT_GE(c.WaitEvent("traffic", 0, [](const json::Value& t) { return TotalsAre(t, 7500, 9100); }), 0);

  const std::string want = "Bearer " + c.app->controllerSecret();
  EXPECT_GT(c.app->controllerSecret().size(), 16u);
  auto auths = control.authorizations();
  ASSERT_FALSE(auths.empty());
  for (const auto& a : auths) EXPECT_EQ(a, want);
}

// With the stream served, the connections answer is asked for only to
// re-sync: once at the stream's start and again when the window is shown.
TEST_F(MeterTest, StreamGivesTheRatesAndTheAnswerOnlyResyncs) {
  control.Answer(Totals(5000, 7000));
  control.Stream([] { return std::string(R"({"up":100,"down":200})"); });
  Connection c(panel, ServedHere);
  ASSERT_TRUE(c.Connect("M"));
  auto following = [](std::int64_t up, std::int64_t down) {
    return [=](const json::Value& t) {
      return t["upBps"] == 100 && t["downBps"] == 200 && t["upTotal"] >= up && t["downTotal"] >= down;
    };
  };
  // The answer is the base, and the lines after it add to it.
  ASSERT_GE(c.WaitEvent("traffic", 0, following(5100, 7200)), 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(control.arrived(), 1) << "asked beside the stream";

  control.Answer(Totals(90000, 90000));
  c.app->windowShown();
  ASSERT_GE(c.WaitEvent("traffic", 0, following(90000, 90000)), 0) << "the re-sync wins";
  EXPECT_EQ(control.arrived(), 2);
  const std::string want = "Bearer " + c.app->controllerSecret();
  for (const auto& a : control.authorizations()) EXPECT_EQ(a, want);
}

TEST_F(MeterTest, UnreachableControlInterfaceGivesZeroRatesAndKeepsTheTotals) {
  std::mutex mu;
  std::int64_t up = 0;
  control.Answer([&] {
    std::lock_guard<std::mutex> lock(mu);
    up += 100000;
    return Totals(up, up / 2);
  });
  Connection c(panel, ServedHere);
  ASSERT_TRUE(c.Connect("M"));
  ASSERT_GE(c.WaitEvent("traffic", 0, [](const json::Value& t) { return t["upBps"] > 0; }), 0);
  const auto before = c.app->Traffic();
  const std::size_t stopped_at = c.shell.events().size();
  control.Stop();
  const int served = control.served();
  // A sample answered just before the stop may still land; from the first
  // failed sample on, rates are zero and the totals stay where they were.
  const int first = c.WaitEvent("traffic", stopped_at, [](const json::Value& t) { return t["upBps"] == 0; });
  ASSERT_GE(first, 0);
  const json::Value kept = c.shell.events()[static_cast<std::size_t>(first)].data;
  EXPECT_GE(kept["upTotal"], before.UpTotal) << kept;
  ASSERT_TRUE(Eventually([&] { return c.Events("traffic", first).size() >= 4; }, 5s))
      << "an event every tick while the engine cannot be reached";
  for (const auto& t : c.Events("traffic", first)) {
    EXPECT_EQ(t["upBps"], 0);
    EXPECT_EQ(t["downBps"], 0);
    EXPECT_TRUE(TotalsAre(t, kept["upTotal"].get<std::int64_t>(), kept["downTotal"].get<std::int64_t>())) << t;
  }
  EXPECT_EQ(control.served(), served);
}

TEST_F(MeterTest, LargeAndMalformedAnswers) {
  const std::string large = LargeAnswer(1000000, 2000000, 50000);
  control.Answer(large);
  Connection c(panel, ServedHere);
  ASSERT_TRUE(c.Connect("M"));
  ASSERT_GE(c.WaitEvent("traffic", 0, [](const json::Value& t) { return TotalsAre(t, 1000000, 2000000); }), 0);

  struct Case {
    const char* name;
    std::string body;
  } malformed[] = {
      {"not JSON", "<html>502 Bad Gateway</html>"},
      {"a total as text", R"({"uploadTotal":"3000000"})"},
      {"a total beyond 64 bits", R"({"uploadTotal":9223372036854775808})"},
      {"cut off", large.substr(0, large.size() / 3)},
      {"an array", "[]"},
      {"empty", ""},
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.name);
    const int before = control.served();
    control.Answer(m.body);
    ASSERT_TRUE(Eventually([&] { return control.served() > before + 1; }));
    // From here on every sample gets the malformed body.
    const std::size_t from = c.shell.events().size();
    const int start = control.served();
    ASSERT_TRUE(Eventually([&] { return control.served() >= start + 2; }));
    EXPECT_TRUE(c.Events("traffic", from).empty()) << "a dropped answer posts nothing";
  }
  EXPECT_TRUE(TotalsAre(c.app->Traffic().ToJson(), 1000000, 2000000));

  // The base is still the last good answer, more than a second ago.
  control.Answer(LargeAnswer(4000000, 2000000, 1000));
  const int i = c.WaitEvent("traffic", 0, [](const json::Value& t) { return TotalsAre(t, 4000000, 2000000); });
  ASSERT_GE(i, 0);
  const auto rate = c.shell.events()[static_cast<std::size_t>(i)].data["upBps"].get<std::int64_t>();
  EXPECT_GT(rate, 0);
  EXPECT_LT(rate, 3000000) << "the rate spans the whole time since the last good answer";
}

TEST_F(MeterTest, LateSampleOfAStoppedRunChangesNothing) {
  control.Answer(Totals(1000, 2000));
  Connection c(panel, ServedHere);
  ASSERT_TRUE(c.Connect("M"));
  ASSERT_GE(c.WaitEvent("traffic", 0, [](const json::Value& t) { return TotalsAre(t, 1000, 2000); }), 0);
  // A sample that is not the current run's changes nothing.
  EXPECT_FALSE(c.app->applyTrafficSample(std::stop_source(), 5000, 5000, Clock::now()));
  EXPECT_TRUE(TotalsAre(c.app->Traffic().ToJson(), 1000, 2000));

  // The next answers take their time, each with totals of its own; the meter
  // is stopped while one is under way.
  std::atomic<int> n{0};
  control.Answer([&] { return Totals(900000 + ++n, 900000); }, 500ms);
  const int arrived = control.arrived();
  ASSERT_TRUE(Eventually([&] { return control.arrived() > arrived; }));
  const TrafficInfo before = c.app->Traffic();
  const std::size_t from = c.shell.events().size();
  c.app->Disconnect();
  std::this_thread::sleep_for(1000ms);
  auto traffic = c.Events("traffic", from);
  ASSERT_EQ(traffic.size(), 1u) << "only the stop's own event";
  EXPECT_EQ(traffic[0], (TrafficInfo{0, 0, before.UpTotal, before.DownTotal}.ToJson()));
  EXPECT_EQ(c.app->Traffic().ToJson(), traffic[0]);
  EXPECT_FALSE(c.app->applyTrafficSample(std::stop_source(), 5000, 5000, Clock::now()));
  EXPECT_EQ(c.app->Traffic().ToJson(), traffic[0]);

  // A new connection starts the counters from zero again.
  control.Answer(Totals(10, 20));
  const std::size_t again = c.shell.events().size();
  ASSERT_TRUE(c.Connect("M"));
  // The meter posts its first figures from its own thread, which may run
  // after the connection is reported.
  ASSERT_TRUE(Eventually([&] { return !c.Events("traffic", again).empty(); }));
  EXPECT_EQ(c.Events("traffic", again)[0], (TrafficInfo{}.ToJson()));
}

// Another process listens at the control address before the engine does:
// the meter sends it nothing (not the secret above all), believes nothing,
// and shows zero rates with the totals kept.
TEST_F(MeterTest, AListenerThatIsNotTheEngineGetsNothing) {
  control.Answer(Totals(7000, 9000));
  Connection c(panel);  // the engine must hold the port, and here it does not
  ASSERT_TRUE(c.Connect("M"));
  ASSERT_TRUE(Eventually([&] { return c.Events("traffic").size() >= 4; }, 5s));
  for (const auto& t : c.Events("traffic")) EXPECT_EQ(t, (TrafficInfo{}.ToJson()));
  EXPECT_EQ(control.arrived(), 0) << "the squatter was asked, with the secret";
}

}  // namespace
}  // namespace kestrelon::app
