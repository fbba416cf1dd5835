// What the engine's control interface sends. Reading it never crashes, the
// copying and the in-place reads agree, and wherever the body is one strict
// JSON document the totals are those that a plain reading of its top-level
// members gives. The stream, fed the body cut in pieces, reads it as the
// whole-body reader does; where the first value is not well-formed JSON, or
// nests deeper than the stream's limit (neither of which the simdjson reader
// checks inside the members it skips), the stream drops the answer.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/traffic_answer.h"
#include "support/traffic_answer_reader.h"

namespace {

using kestrelon::engine::connectionsResp;
using Json = nlohmann::json;

bool IsTotal(const std::string& key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != name[i]) return false;
  }
  return true;
}

// Walks the top-level members in order, duplicates included, which a
// parsed tree would merge.
class Members : public nlohmann::json_sax<Json> {
 public:
  std::optional<connectionsResp> result() const {
    if (bad_ || (!object_ && !null_)) return std::nullopt;
    return totals_;
  }
  bool tooDeep() const { return maxDepth_ > 900; }
  int depth() const { return maxDepth_; }

  bool null() override { return Scalar(Kind::kNull, 0); }
  bool boolean(bool) override { return Scalar(Kind::kOther, 0); }
  bool number_integer(std::int64_t v) override { return Scalar(Kind::kInt, v); }
  bool number_unsigned(std::uint64_t v) override {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Scalar(Kind::kOther, 0);
    return Scalar(Kind::kInt, static_cast<std::int64_t>(v));
  }
  bool number_float(double, const std::string&) override { return Scalar(Kind::kOther, 0); }
  bool string(std::string&) override { return Scalar(Kind::kOther, 0); }
  bool binary(binary_t&) override { return Scalar(Kind::kOther, 0); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(std::string& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // 406: a number beyond a double's range, which is still JSON.
    numberOverflow_ = e.id == 406;
    return false;
  }
  bool numberOverflow() const { return numberOverflow_; }

 private:
  enum class Kind { kNull, kInt, kOther };

  bool Scalar(Kind kind, std::int64_t v) {
    if (depth_ == 0) {
      null_ = kind == Kind::kNull;
      return true;
    }
    if (depth_ == 1) Member(kind, v);
    return true;
  }
  bool Open(bool object) {
    if (depth_ == 0) object_ = object;
    if (depth_ == 1) Member(Kind::kOther, 0);
    maxDepth_ = std::max(maxDepth_, ++depth_);
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  void Member(Kind kind, std::int64_t v) {
    if (!object_) return;
    std::int64_t* total = IsTotal(key_, "uploadtotal")     ? &totals_.UploadTotal
                          : IsTotal(key_, "downloadtotal") ? &totals_.DownloadTotal
                                                           : nullptr;
    if (total == nullptr || kind == Kind::kNull) return;
    if (kind == Kind::kInt) {
      *total = v;
    } else {
      bad_ = true;
    }
  }

  int depth_ = 0, maxDepth_ = 0;
  bool object_ = false, null_ = false, bad_ = false, numberOverflow_ = false;
  std::string key_;
  connectionsResp totals_;
};

template <typename PieceSize>
std::optional<connectionsResp> Streamed(std::string_view body, PieceSize size) {
  kestrelon::engine::TrafficAnswerStream stream;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::min(size(at, body.size() - at), body.size() - at);
    stream.Feed(body.substr(at, n));
    at += n;
  }
  return stream.Result();
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kestrelon::engine::TrafficAnswerReader reader;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto copied = reader.Read(body);

  std::string tight(body);
  tight.shrink_to_fit();
  Check(reader.ReadInPlace(tight) == copied);
  std::string roomy(body);
  roomy.reserve(body.size() + 256);
  Check(reader.ReadInPlace(roomy) == copied);

  // The stream whole, byte by byte, and in pieces whose sizes the body's own
  // bytes choose, so that cuts fall at every kind of place.
  const auto streamed = Streamed(body, [](std::size_t, std::size_t left) { return left; });
  Check(Streamed(body, [](std::size_t, std::size_t) { return std::size_t{1}; }) == streamed);
  Check(Streamed(body, [&](std::size_t at, std::size_t) {
          return std::size_t{1} + static_cast<unsigned char>(body[at]) % 13;
        }) == streamed);

  // The tree parser would skip a byte-order mark that the readers refuse.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    Check(!streamed);
    return 0;
  }
  Members first;
  const bool wellFormed =
      Json::sax_parse(body, &first, nlohmann::detail::input_format_t::json, /*strict=*/false);
  if (!wellFormed) {
    // The tree parser stops at a number too large for it; what follows is
    // unknown, so nothing is compared.
    if (!first.numberOverflow()) Check(!streamed);
  } else if (first.depth() <= kestrelon::engine::TrafficAnswerStream::kMaxDepth + 1) {
    Check(streamed == first.result());
    Check(streamed == copied);
  } else {
    Check(!streamed);
  }
  Members members;
  if (Json::sax_parse(body, &members, nlohmann::detail::input_format_t::json, /*strict=*/true) &&
      !members.tooDeep()) {
    Check(copied == members.result());
  }
  return 0;
}
