#include "support/traffic_answer_reader.h"

#include <simdjson.h>

#include "base/json_read.h"

namespace kestrelon::engine {

namespace od = simdjson::ondemand;

struct TrafficAnswerReader::Impl {
  od::parser parser;
  std::string buffer;  // a copy of the body with room for the parser's padding

  std::optional<connectionsResp> Read(simdjson::padded_string_view body);
  std::optional<connectionsResp> Parse(simdjson::padded_string_view body);
};

namespace {

// Stores one total; false when the member must drop the answer.
bool TakeTotal(od::value& value, std::int64_t& total) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  if (type == od::json_type::null) {
    // type() looks at the first byte only; the literal itself is checked here.
    bool isNull = false;
    return value.is_null().get(isNull) == simdjson::SUCCESS && isNull;
  }
  if (type != od::json_type::number) return false;
  std::int64_t n = 0;
  // Rejects fractions, exponents and anything beyond 64 bits.
  if (value.get_int64().get(n) != simdjson::SUCCESS) return false;
  total = n;
  return true;
}

// The length of the text up to the end of the first JSON value when that is
// an object or null, found by counting brackets outside strings; 0 when there
// is no such value. Nothing is validated: the parser does that afterwards.
std::size_t FirstValueLength(std::string_view s) {
  std::size_t i = s.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos) return 0;
  if (s.compare(i, 4, "null") == 0) return i + 4;
  if (s[i] != '{') return 0;
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return 0;
}

}  // namespace

std::optional<connectionsResp> TrafficAnswerReader::Impl::Read(simdjson::padded_string_view body) {
  if (auto r = Parse(body)) return r;
  // The parser looks at the whole text: it refuses a root object that is not
  // the last thing in it, and text after the first value that is not JSON.
  // Only the first value counts, so a failed answer is tried once more with
  // whatever follows that value cut off; the rest of the buffer stays
  // readable as the parser's padding.
  const std::size_t n = FirstValueLength(body);
  if (n == 0 || n >= body.size()) return std::nullopt;
  return Parse(simdjson::padded_string_view(body.data(), n, body.capacity()));
}

std::optional<connectionsResp> TrafficAnswerReader::Impl::Parse(simdjson::padded_string_view body) {
  od::document doc;
  if (parser.iterate(body).get(doc) != simdjson::SUCCESS) return std::nullopt;
  od::json_type type;
  if (doc.type().get(type) != simdjson::SUCCESS) return std::nullopt;
  connectionsResp r;
  if (type == od::json_type::null) {
    bool isNull = false;
    if (doc.is_null().get(isNull) != simdjson::SUCCESS || !isNull) return std::nullopt;
    return r;
  }
  if (type != od::json_type::object) return std::nullopt;
  od::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  // Every member is visited so that a later duplicate key wins; members that
  // are not totals are skipped by their brackets, never parsed.
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return std::nullopt;
    std::int64_t* total = nullptr;
    if (json::EqualFoldAscii(key, "uploadTotal")) {
      total = &r.UploadTotal;
    } else if (json::EqualFoldAscii(key, "downloadTotal")) {
      total = &r.DownloadTotal;
    } else {
      continue;
    }
    od::value value;
    if (field.value().get(value) != simdjson::SUCCESS || !TakeTotal(value, *total)) return std::nullopt;
  }
  return r;
}

TrafficAnswerReader::TrafficAnswerReader() : impl_(std::make_unique<Impl>()) {}
TrafficAnswerReader::~TrafficAnswerReader() = default;

std::optional<connectionsResp> TrafficAnswerReader::Read(std::string_view body) {
  std::string& b = impl_->buffer;
  b.reserve(body.size() + simdjson::SIMDJSON_PADDING);  // never shrinks
  b.assign(body);
  return impl_->Read(simdjson::padded_string_view(b.data(), b.size(), b.capacity()));
}

std::optional<connectionsResp> TrafficAnswerReader::ReadInPlace(const std::string& body) {
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) return Read(std::string_view(body));
  return impl_->Read(simdjson::padded_string_view(body.data(), body.size(), body.capacity()));
}

}  // namespace kestrelon::engine
