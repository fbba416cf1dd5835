#include "app/stream_detector.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrelon::app {
namespace {

using Event = StreamDetector::Event;
using namespace std::chrono_literals;

// Rates in kbit/s, one a second unless a case says otherwise; 'S', 'T' and
// 'E' mark where a stream is taken to begin, stall and end.
struct Case {
  const char* name;
  std::vector<int> kbps;
  std::string events;  // one character per rate: '.', 'S', 'T', 'E'
  std::chrono::milliseconds step = 1000ms;
};

TEST(StreamDetector, ReadsAStreamFromTheUploadRate) {
  const Case cases[] = {
      {"ten seconds at 6 Mbit/s", {6000, 6000, 6000, 6000, 6000, 6000, 6000, 6000, 6000, 6000, 6000}, "..........S"},
      {"just at one megabit", {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, "..........S"},
      {"just under one megabit", {999, 999, 999, 999, 999, 999, 999, 999, 999, 999, 999, 999}, "............"},
      {"a dip starts the count again",
       {6000, 6000, 6000, 6000, 6000, 0, 6000, 6000, 6000, 6000, 6000, 6000, 6000, 6000, 6000, 6000, 6000},
       "................S"},
      {"a download is no stream", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "............"},
      {"a missing reading is no steady upload", {6000, 6000, 6000, 6000, 6000, 6000}, "......", 3000ms},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StreamDetector d;
    auto t = std::chrono::steady_clock::time_point{} + 1h;
    std::string seen;
    for (int kbps : k.kbps) {
      const Event e = d.Sample(std::int64_t{kbps} * 125, t);
      seen += e == Event::kStarted ? 'S' : e == Event::kStalled ? 'T' : e == Event::kEnded ? 'E' : '.';
      t += k.step;
    }
    EXPECT_EQ(seen, k.events);
  }
}

TEST(StreamDetector, AStreamStallsAtOnceAndEndsAfterItsQuietSpell) {
  StreamDetector d;
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  for (int i = 0; i <= 10; ++i, t += 1s) d.Sample(750000, t);
  ASSERT_TRUE(d.Streaming());
  // The first silent second is told, so the tunnel can be looked at at once;
  // the stream still counts as running until 15 s after its last reading
  // at rate.
  EXPECT_EQ(d.Sample(0, t), Event::kStalled);
  for (int i = 1; i < 14; ++i) {
    t += 1s;
    EXPECT_EQ(d.Sample(0, t), Event::kNone) << i;
    EXPECT_TRUE(d.Streaming());
  }
  t += 1s;
  EXPECT_EQ(d.Sample(0, t), Event::kEnded);
  EXPECT_FALSE(d.Streaming());

  // A stream that comes back within the quiet spell goes on as the same one,
  // and a second stall is told again.
  StreamDetector again;
  t += 1h;
  for (int i = 0; i <= 10; ++i, t += 1s) again.Sample(750000, t);
  EXPECT_EQ(again.Sample(0, t), Event::kStalled);
  t += 5s;
  EXPECT_EQ(again.Sample(750000, t), Event::kNone);
  EXPECT_TRUE(again.Streaming());
  t += 1s;
  EXPECT_EQ(again.Sample(0, t), Event::kStalled);
}

}  // namespace
}  // namespace kestrelon::app
