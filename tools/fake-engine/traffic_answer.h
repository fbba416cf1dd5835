// The answer to GET /connections, shaped like a real engine's: two running
// totals, a list of open connections, and the memory in use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake_engine {

class TrafficAnswer {
 public:
  // `connections` entries, all opened at `start_time` (RFC 3339 text).
  TrafficAnswer(int64_t connections, const std::string& start_time);

  // The whole body for the given totals. Each listed connection carries an
  // equal share of them, as if the rest belonged to connections already closed.
  std::string Body(int64_t upload_total, int64_t download_total) const;

 private:
  // Each entry is written as head + upload + middle + download + tail[i];
  // only the numbers change between answers.
  std::vector<std::string> heads_;
  std::vector<std::string> tails_;
  size_t fixed_size_ = 0;
};

// Bytes counted after `elapsed_ns` at `bps`, from `start`; never overflows.
int64_t TotalAfter(int64_t start, int64_t bps, int64_t elapsed_ns);

}  // namespace fake_engine
