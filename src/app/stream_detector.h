// Whether the user is streaming, read from the tunnel's upload rate: a live
// stream is the one thing a desktop sends steadily at more than a megabit
// for many seconds on end, while watching, browsing and even a download
// upload next to nothing. The meter's rate comes once a second from the
// engine's own counters, so no further request is needed to know it.
//
// Pure: the caller feeds the rates with the time they were read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrelon::app {

struct StreamSignal {
  std::int64_t minBps = 125000;  // 1 Mbit/s
  // A stream has begun once every rate for this long reached minBps...
  std::chrono::steady_clock::duration window = std::chrono::seconds(10);
  // ...and has ended once none did for this long.
  std::chrono::steady_clock::duration quiet = std::chrono::seconds(15);
};

class StreamDetector {
 public:
  enum class Event { kNone, kStarted, kStalled, kEnded };

  explicit StreamDetector(StreamSignal signal = {}) : signal_(signal) {}

  // One upload rate read at `now`. kStalled: a stream under way has just
  // stopped sending (ended, or the tunnel swallows it); kEnded: it has been
  // quiet long enough to count as over.
  Event Sample(std::int64_t upBps, std::chrono::steady_clock::time_point now);
  bool Streaming() const { return streaming_; }
  // A new connection starts without a stream.
  void Reset() { *this = StreamDetector(signal_); }

 private:
  StreamSignal signal_;
  bool streaming_ = false;
  bool sending_ = false;  // the last rate reached minBps
  std::optional<std::chrono::steady_clock::time_point> highSince_;
  std::chrono::steady_clock::time_point lastHigh_{};
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace kestrelon::app
