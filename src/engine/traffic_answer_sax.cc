// The counters answer read with nlohmann/json's SAX parser, for builds that
// have no simdjson (the Windows cross build: Debian ships simdjson for the
// host only). Same rules as the simdjson reader; events of skipped members
// are counted but nothing of them is kept.
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "engine/traffic_answer.h"

namespace kestrelon::engine {

struct TrafficAnswerReader::Impl {};

namespace {

class TotalsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  connectionsResp result;
  bool failed = false;

  bool null() override {
    if (depth_ == 0) return true;  // a root null counts as an object without members
    target_ = nullptr;             // a null total leaves the total as it was
    return true;
  }
  bool boolean(bool) override { return Other(); }
  bool number_integer(number_integer_t n) override { return Number(n); }
  bool number_unsigned(number_unsigned_t n) override {
    if (Targeted() && n > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return Fail();
    return Number(static_cast<std::int64_t>(n));
  }
  bool number_float(number_float_t, const string_t&) override { return Other(); }
  bool string(string_t&) override { return Other(); }
  bool binary(binary_t&) override { return Other(); }
  bool start_object(std::size_t) override {
    if (Targeted()) return Fail();
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    target_ = nullptr;
    if (depth_ != 1) return true;
    if (json::EqualFoldAscii(key, "uploadTotal")) {
      target_ = &result.UploadTotal;
    } else if (json::EqualFoldAscii(key, "downloadTotal")) {
      target_ = &result.DownloadTotal;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || Targeted()) return Fail();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return Fail(); }

 private:
  bool Targeted() const { return depth_ == 1 && target_ != nullptr; }
  bool Fail() {
    failed = true;
    return false;
  }
  // A scalar other than an integer or null: fatal as a total or as the root.
  bool Other() {
    if (depth_ == 0 || Targeted()) return Fail();
    return true;
  }
  bool Number(std::int64_t n) {
    if (depth_ == 0) return Fail();
    if (Targeted()) {
      *target_ = n;
      target_ = nullptr;
    }
    return true;
  }

  int depth_ = 0;
  std::int64_t* target_ = nullptr;  // the total the next value at depth 1 sets
};

}  // namespace

TrafficAnswerReader::TrafficAnswerReader() : impl_(std::make_unique<Impl>()) {}
TrafficAnswerReader::~TrafficAnswerReader() = default;

std::optional<connectionsResp> TrafficAnswerReader::Read(std::string_view body) {
  TotalsReader reader;
  // Not strict: only the first value counts, whatever follows it.
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                            nlohmann::json::input_format_t::json, false);
  if (!ok || reader.failed) return std::nullopt;
  return reader.result;
}

std::optional<connectionsResp> TrafficAnswerReader::ReadInPlace(const std::string& body) {
  return Read(std::string_view(body));
}

}  // namespace kestrelon::engine
