// The counters answer read by a small single-pass scanner, for builds that
// have no simdjson (the Windows cross build: Debian ships simdjson for the
// host only). Same rules as the simdjson reader: the first value is checked
// for well-formed JSON as it is scanned, the two totals are taken from the
// top-level object, and nothing else is kept.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/text.h"
#include "support/traffic_answer_reader.h"

namespace kestrelon::engine {

struct TrafficAnswerReader::Impl {
  std::string key;  // the member name being read, kept for its capacity
};

namespace {

// As deep as the simdjson reader goes by default.
constexpr std::size_t kMaxDepth = 1024;

class Scanner {
 public:
  Scanner(std::string_view text, std::string& key) : s_(text), key_(key) {}

  std::optional<connectionsResp> Run() {
    SkipSpace();
    if (Literal("null")) return connectionsResp{};
    if (!Peek('{')) return std::nullopt;
    connectionsResp r;
    // The top-level object, member by member; everything below it is
    // scanned by Skip.
    ++i_;
    SkipSpace();
    if (Take('}')) return r;
    for (;;) {
      SkipSpace();
      if (!String(&key_)) return std::nullopt;
      SkipSpace();
      if (!Take(':')) return std::nullopt;
      SkipSpace();
      std::int64_t* total = nullptr;
      if (json::EqualFoldAscii(key_, "uploadTotal")) {
        total = &r.UploadTotal;
      } else if (json::EqualFoldAscii(key_, "downloadTotal")) {
        total = &r.DownloadTotal;
      }
      if (total != nullptr) {
        // A null total leaves what an earlier duplicate set.
        if (!Literal("null") && !Integer(*total)) return std::nullopt;
      } else if (!Skip()) {
        return std::nullopt;
      }
      SkipSpace();
      if (Take('}')) return r;
      if (!Take(',')) return std::nullopt;
    }
  }

 private:
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // One value of any kind, checked but not kept. Containers are followed
  // with an explicit stack, so hostile nesting cannot exhaust ours.
  bool Skip() {
    std::vector<char> open;  // the closing bracket of each open container
    for (;;) {
      SkipSpace();
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        if (open.size() == kMaxDepth) return false;
        ++i_;
        open.push_back(c == '{' ? '}' : ']');
        SkipSpace();
        if (Take(open.back())) {
          open.pop_back();
        } else {
          if (open.back() == '}' && !Member()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!String(nullptr)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!Number()) return false;
      } else if (!Literal("true") && !Literal("false") && !Literal("null")) {
        return false;
      }
      // A value has ended: close what is complete, then expect the next one.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        if (Take(open.back())) {
          open.pop_back();
          continue;
        }
        if (!Take(',')) return false;
        if (open.back() == '}' && !Member()) return false;
        break;
      }
    }
  }

  // A member's name and colon inside a skipped object.
  bool Member() {
    SkipSpace();
    if (!String(nullptr)) return false;
    SkipSpace();
    return Take(':');
  }

  // A string, with its escapes decoded into `out` when given. The text must
  // be well-formed UTF-8 and every escape valid.
  bool String(std::string* out) {
    if (!Take('"')) return false;
    if (out != nullptr) out->clear();
    for (;;) {
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      const std::size_t n = text::Utf8Length(s_.substr(i_));
      if (n == 0) return false;
      if (out != nullptr) out->append(s_.substr(i_, n));
      i_ += n;
    }
  }

  bool Escape(std::string* out) {
    if (i_ + 1 >= s_.size()) return false;
    const char e = s_[i_ + 1];
    i_ += 2;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!Hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (s_.substr(i_, 2) != "\\u") return false;
          i_ += 2;
          if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        if (out != nullptr) AppendUtf8(*out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out != nullptr) *out += plain;
    return true;
  }

  bool Hex4(std::uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  static void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() { return ScanNumber(nullptr); }

  // A total: an integer within 64 bits, no fraction, no exponent.
  bool Integer(std::int64_t& v) {
    bool integral = false;
    const std::size_t start = i_;
    if (!ScanNumber(&integral) || !integral) return false;
    std::string_view digits = s_.substr(start, i_ - start);
    const bool negative = digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    // Accumulated as a negative number, whose range is the larger one.
    std::int64_t n = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char d : digits) {
      const int digit = d - '0';
      if (n < (kMin + digit) / 10) return false;
      n = n * 10 - digit;
    }
    if (!negative) {
      if (n == kMin) return false;
      n = -n;
    }
    v = n;
    return true;
  }

  bool ScanNumber(bool* integral) {
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    Take('-');
    if (Take('0')) {
      // A leading zero stands alone.
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return false;
    }
    bool whole = true;
    if (Take('.')) {
      whole = false;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (Peek('e') || Peek('E')) {
      ++i_;
      whole = false;
      if (!Take('+')) Take('-');
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (integral != nullptr) *integral = whole;
    // "01" and "1x" end here with the next character not fitting any
    // continuation; the caller finds it where a separator must be.
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string& key_;
};

}  // namespace

TrafficAnswerReader::TrafficAnswerReader() : impl_(std::make_unique<Impl>()) {}
TrafficAnswerReader::~TrafficAnswerReader() = default;

std::optional<connectionsResp> TrafficAnswerReader::Read(std::string_view body) {
  return Scanner(body, impl_->key).Run();
}

std::optional<connectionsResp> TrafficAnswerReader::ReadInPlace(const std::string& body) {
  return Read(std::string_view(body));
}

}  // namespace kestrelon::engine
