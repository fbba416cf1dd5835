// The engine's counters answer read whole. The client reads it as it
// arrives (engine/traffic_answer.h); this reader, over a parser of its own,
// is the reference that the stream is checked and measured against.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/traffic_answer.h"

namespace kestrelon::engine {

// Picks the totals out of one answer after another, by the stream's rules.
// It keeps its parser and its buffer from one answer to the next, so reading
// one answer after another allocates only when an answer is larger than any
// before. Not for concurrent use.
//
// Where it differs from the stream: the simdjson build skips every other
// member by its brackets alone, so text inside it that is not JSON, or
// nesting deeper than the stream's limit, does not drop the answer.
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
