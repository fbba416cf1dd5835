// Reading the engine's counters answer (GET /connections). The answer lists
// every open connection and can run to many megabytes; only its two running
// totals are wanted, so they are picked out of the first JSON value without
// building a tree of the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelon::engine {

// The two members of the answer that the client uses.
struct connectionsResp {
  std::int64_t UploadTotal = 0;
  std::int64_t DownloadTotal = 0;

  bool operator==(const connectionsResp&) const = default;
};

// Picks the totals out of one answer after another. It keeps its parser and
// its buffer from one answer to the next, so a meter run that reads one
// answer a second allocates only when an answer is larger than any before.
// Not for concurrent use: one reader per meter run.
//
// Rules: only the first JSON value of the body counts. It must be an object
// or null (which counts as an object without members). "uploadTotal" and
// "downloadTotal" are matched exactly or without regard to ASCII case; a
// member that is absent or null leaves its total at 0, and when a key comes
// more than once the last one counts. A total that is not an integer within
// 64 bits, a first value of another kind, an empty body, or text that is not
// JSON gives nullopt: the answer is dropped. Every other member is skipped
// unread. Text inside the first value must be valid UTF-8, as every answer of
// a real engine is.
class TrafficAnswerReader {
 public:
  TrafficAnswerReader();
  ~TrafficAnswerReader();
  TrafficAnswerReader(const TrafficAnswerReader&) = delete;
  TrafficAnswerReader& operator=(const TrafficAnswerReader&) = delete;

  // Copies the body into the reader's own padded buffer first.
  std::optional<connectionsResp> Read(std::string_view body);
  // Reads in place when the string's spare capacity can serve as the
  // parser's padding, else as Read does. The string is not changed.
  std::optional<connectionsResp> ReadInPlace(const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrelon::engine
