// Reading the engine's traffic stream (GET /traffic): a long-lived answer
// with one JSON object a line, {"up":N,"down":M}, each the growth of the
// engine's two running totals since the line before (the first: since the
// stream was opened). One line a second costs the engine next to nothing,
// where the connections answer makes it write out every open connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelon::engine {

struct trafficLine {
  std::int64_t Up = 0;
  std::int64_t Down = 0;

  bool operator==(const trafficLine&) const = default;
};

// One line, without its line end. It must be a JSON object; "up" and "down"
// are matched as the connections answer's members are, an absent one counts
// as 0, and a value that is not an integer within 64 bits, or is negative (a
// total never shrinks within one engine process), gives nullopt.
std::optional<trafficLine> ParseTrafficLine(std::string_view line);

// Splits the body into lines as it arrives, in pieces split anywhere, and
// reads each. Blank lines are passed over. The first line that does not
// read, or that runs past kMaxLine bytes, fails the stream: nothing after it
// is read. Not for concurrent use.
class TrafficLineReader {
 public:
  static constexpr std::size_t kMaxLine = 1024;

  // Calls onLine for each complete line, in order. False once failed.
  bool Feed(std::string_view chunk, const std::function<void(const trafficLine&)>& onLine);
  bool failed() const { return failed_; }

 private:
  std::string partial_;
  bool failed_ = false;
};

}  // namespace kestrelon::engine
