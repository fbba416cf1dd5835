#include "app/stream_detector.h"

namespace kestrelon::app {
namespace {

// Rates come once a second; a longer silence of the meter (an engine
// restart, a stream that broke) is no evidence of a steady upload.
constexpr auto kMaxGap = std::chrono::milliseconds(2500);

}  // namespace

StreamDetector::Event StreamDetector::Sample(std::int64_t upBps, std::chrono::steady_clock::time_point now) {
  const bool gap = last_ != std::chrono::steady_clock::time_point{} && now - last_ > kMaxGap;
  last_ = now;
  if (upBps >= signal_.minBps) {
    if (!highSince_ || gap) highSince_ = now;
    lastHigh_ = now;
    sending_ = true;
    if (!streaming_ && now - *highSince_ >= signal_.window) {
      streaming_ = true;
      return Event::kStarted;
    }
    return Event::kNone;
  }
  highSince_.reset();
  const bool wasSending = sending_;
  sending_ = false;
  if (!streaming_) return Event::kNone;
  if (now - lastHigh_ >= signal_.quiet) {
    streaming_ = false;
    return Event::kEnded;
  }
  return wasSending ? Event::kStalled : Event::kNone;
}

}  // namespace kestrelon::app
