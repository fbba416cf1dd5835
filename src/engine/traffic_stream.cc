#include "engine/traffic_stream.h"

#include "base/json_read.h"

namespace kestrelon::engine {

std::optional<trafficLine> ParseTrafficLine(std::string_view line) {
  auto value = json::Parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  trafficLine out;
  json::FieldReader fields(*value);
  fields.Int64("up", out.Up);
  fields.Int64("down", out.Down);
  if (fields.typeError() || out.Up < 0 || out.Down < 0) return std::nullopt;
  return out;
}

bool TrafficLineReader::Feed(std::string_view chunk, const std::function<void(const trafficLine&)>& onLine) {
  while (!failed_ && !chunk.empty()) {
    const auto end = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, end);
    if (partial_.size() + piece.size() > kMaxLine) {
      failed_ = true;
      break;
    }
    if (end == std::string_view::npos) {
      partial_.append(piece);
      break;
    }
    chunk.remove_prefix(end + 1);
    std::string_view line = piece;
    if (!partial_.empty()) {
      partial_.append(piece);
      line = partial_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) {
      auto read = ParseTrafficLine(line);
      if (!read) {
        failed_ = true;
        break;
      }
      onLine(*read);
    }
    partial_.clear();
  }
  return !failed_;
}

}  // namespace kestrelon::engine
