// The counters answer read as it arrives. A state machine over the bytes:
// whatever state a chunk ends in, the next chunk carries on from it, so a
// chunk may end inside a string, an escape, a character, a number or a
// literal. Strings make up most of a connections list; where the processor
// allows, the bytes that can end one are found a 64-byte block at a time;
// and inside the list a faster path (traffic_answer_skim.cc) reads the usual
// tokens in front of the state machine.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/json_read.h"
#include "base/text.h"
#include "engine/answer_text.h"
#include "engine/traffic_answer.h"

namespace kestrelon::engine {
namespace {

using answer_text::IsDigit;
using answer_text::IsSpace;
using answer_text::PlainTextScanner;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

void TrafficAnswerStream::Reset() { *this = TrafficAnswerStream(); }

std::optional<connectionsResp> TrafficAnswerStream::Result() const {
  if (mode_ != Mode::kDone) return std::nullopt;
  return totals_;
}

void TrafficAnswerStream::Feed(std::string_view chunk) {
  if (Settled() || chunk.empty()) return;
  Run(chunk.data(), chunk.data() + chunk.size());
}

bool TrafficAnswerStream::EndNumber() {
  mode_ = Mode::kAfterValue;
  if (total_ == nullptr) return true;
  if (overflow_ || (!negative_ && number_ == kMin)) return false;
  *total_ = negative_ ? number_ : -number_;
  total_ = nullptr;
  return true;
}

void TrafficAnswerStream::KeyByte(char c) {
  if (keyLen_ < sizeof key_) key_[keyLen_] = c;
  ++keyLen_;
}

void TrafficAnswerStream::KeyCodePoint(std::uint32_t cp) {
  if (cp < 0x80) {
    KeyByte(static_cast<char>(cp));
  } else if (cp < 0x800) {
    KeyByte(static_cast<char>(0xC0 | (cp >> 6)));
    KeyByte(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    KeyByte(static_cast<char>(0xE0 | (cp >> 12)));
    KeyByte(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    KeyByte(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    KeyByte(static_cast<char>(0xF0 | (cp >> 18)));
    KeyByte(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    KeyByte(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    KeyByte(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A digit of a number; only a total's digits are counted.
void TrafficAnswerStream::Digit(char c) {
  if (total_ == nullptr) return;
  const int d = c - '0';
  if (number_ < (kMin + d) / 10) {
    overflow_ = true;
  } else {
    number_ = number_ * 10 - d;
  }
}

void TrafficAnswerStream::TakeKey() {
  const std::string_view key(key_, keyLen_ <= sizeof key_ ? keyLen_ : 0);
  if (json::EqualFoldAscii(key, "uploadTotal")) {
    total_ = &totals_.UploadTotal;
  } else if (json::EqualFoldAscii(key, "downloadTotal")) {
    total_ = &totals_.DownloadTotal;
  } else {
    total_ = nullptr;
  }
}

// Flattened: the states are separate functions for the reader, and one loop
// with every step inlined for the processor.
[[gnu::flatten]] void TrafficAnswerStream::Run(const char* p, const char* const end) {
  PlainTextScanner text(p, end);
  while (p != nullptr && p < end) {
    if (depth_ >= 2 && end - p > 64) {
      p = Skim(p, end, text);
      if (p == end) return;
    }
    p = Step(p, end, text);
  }
}

const char* TrafficAnswerStream::Step(const char* p, const char* const end, PlainTextScanner& text) {
  switch (mode_) {
    case Mode::kValue:
      return BeginValue(p, end);
    case Mode::kKeyOrClose:
    case Mode::kKey:
      return KeyOrClose(p, end);
    case Mode::kValueOrClose:
      while (p < end && IsSpace(*p)) ++p;
      if (p == end) return nullptr;
      if (*p == ']') {
        ++p;
        (void)Close(']');
      } else {
        mode_ = Mode::kValue;
      }
      return p;
    case Mode::kColon:
      while (p < end && IsSpace(*p)) ++p;
      if (p == end) return nullptr;
      if (*p != ':') return Fail();
      mode_ = Mode::kValue;
      return p + 1;
    case Mode::kAfterValue:
      return AfterValue(p, end);
    case Mode::kString:
      return StringText(p, end, text);
    case Mode::kEscape:
      return Escape(p);
    case Mode::kHex:
    case Mode::kLowBackslash:
    case Mode::kLowU:
      return EscapeHex(p);
    case Mode::kUtf8:
      return Utf8Continuation(p);
    case Mode::kLiteral:
      return LiteralText(p, end);
    case Mode::kMinus:
    case Mode::kZero:
    case Mode::kInt:
    case Mode::kDot:
    case Mode::kFrac:
    case Mode::kExp:
    case Mode::kExpSign:
    case Mode::kExpDigits:
      return NumberText(p, end);
    case Mode::kDone:
    case Mode::kFailed:
      break;
  }
  return nullptr;
}

const char* TrafficAnswerStream::BeginValue(const char* p, const char* const end) {
  while (p < end && IsSpace(*p)) ++p;
  if (p == end) return nullptr;
  const char c = *p;
  if (depth_ == 0) {
    // Only an object or null may come first.
    if (c == '{') {
      (void)Open(true);
      return p + 1;
    }
    if (c != 'n') return Fail();
    StartLiteral("null");
    return p;
  }
  if (total_ != nullptr) {
    // A total is an integer or null, nothing else.
    if (c == 'n') {
      StartLiteral("null");
      return p;
    }
    if (c != '-' && !IsDigit(c)) return Fail();
    number_ = 0;
    negative_ = false;
    overflow_ = false;
  }
  switch (c) {
    case '{':
    case '[':
      if (!Open(c == '{')) return Fail();
      return p + 1;
    case '"':
      return StartString(p, false);
    case '-':
      negative_ = true;
      mode_ = Mode::kMinus;
      return p + 1;
    case '0':
      mode_ = Mode::kZero;
      return p + 1;
    case 't':
      StartLiteral("true");
      return p;
    case 'f':
      StartLiteral("false");
      return p;
    case 'n':
      StartLiteral("null");
      return p;
    default:
      if (c < '1' || c > '9') return Fail();
      Digit(c);
      mode_ = Mode::kInt;
      return p + 1;
  }
}

const char* TrafficAnswerStream::KeyOrClose(const char* p, const char* const end) {
  while (p < end && IsSpace(*p)) ++p;
  if (p == end) return nullptr;
  if (*p == '"') return StartString(p, true);
  if (*p != '}' || mode_ != Mode::kKeyOrClose) return Fail();
  (void)Close('}');
  return p + 1;
}

const char* TrafficAnswerStream::AfterValue(const char* p, const char* const end) {
  while (p < end && IsSpace(*p)) ++p;
  if (p == end) return nullptr;
  const char c = *p;
  if (c == ',') {
    mode_ = InObject() ? Mode::kKey : Mode::kValue;
  } else if (c == '}' || c == ']') {
    if (!Close(c)) return Fail();
  } else {
    return Fail();
  }
  return p + 1;
}

// p is at the opening quote.
const char* TrafficAnswerStream::StartString(const char* p, bool key) {
  stringIsKey_ = key;
  readingKey_ = key && depth_ == 1;
  keyLen_ = 0;
  mode_ = Mode::kString;
  return p + 1;
}

const char* TrafficAnswerStream::StringText(const char* p, const char* const end, PlainTextScanner& text) {
  while (p < end) {
    if (!readingKey_) p = text.End(p);
    if (p == end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      p = EndString(p + 1, end);
      // Carries on here only where the next string has begun.
      if (p == nullptr || mode_ != Mode::kString) return p;
      continue;
    }
    if (c == '\\') {
      mode_ = Mode::kEscape;
      return p + 1;
    }
    if (c < 0x20) return Fail();
    if (c >= 0x80) {
      const auto lead = text::ReadUtf8Lead(c);
      if (!lead) return Fail();
      need_ = static_cast<std::uint8_t>(lead->follow), cp_ = lead->bits, cpMin_ = lead->least;
      if (readingKey_) KeyByte(static_cast<char>(c));
      mode_ = Mode::kUtf8;
      return p + 1;
    }
    if (readingKey_) KeyByte(static_cast<char>(c));
    ++p;
  }
  return p;
}

// p is just past a string's closing quote. Most of a connections list is
// "name":"text" pairs, one after another: the usual next strings are started
// here, without a round through the states between them.
const char* TrafficAnswerStream::EndString(const char* p, const char* const end) {
  if (!stringIsKey_) {
    mode_ = Mode::kAfterValue;
    // An object or list often ends with its last text.
    while (p < end && (*p == '}' || *p == ']')) {
      if (!Close(*p++)) return Fail();
      if (mode_ == Mode::kDone) return nullptr;
    }
    if (p + 1 < end && *p == ',' && p[1] == '"') return StartString(p + 1, InObject());
    return p;
  }
  mode_ = Mode::kColon;
  if (readingKey_) TakeKey();
  if (p < end && *p == ':') {
    ++p;
    mode_ = Mode::kValue;
    if (p < end && *p == '"' && total_ == nullptr) return StartString(p, false);
  }
  return p;
}

const char* TrafficAnswerStream::Utf8Continuation(const char* p) {
  const auto d = static_cast<unsigned char>(*p);
  if ((d & 0xC0) != 0x80) return Fail();
  if (readingKey_) KeyByte(static_cast<char>(d));
  cp_ = (cp_ << 6) | (d & 0x3Fu);
  if (--need_ == 0) {
    if (!text::Utf8CodePointStands(cp_, cpMin_)) return Fail();
    mode_ = Mode::kString;
  }
  return p + 1;
}

const char* TrafficAnswerStream::Escape(const char* p) {
  char plain = 0;
  switch (*p) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u':
      cp_ = 0;
      need_ = 4;
      high_ = 0;
      mode_ = Mode::kHex;
      return p + 1;
    default:
      return Fail();
  }
  if (readingKey_) KeyByte(plain);
  mode_ = Mode::kString;
  return p + 1;
}

// The four hex digits of \u, and the "\u" that a high surrogate wants before
// its low one.
const char* TrafficAnswerStream::EscapeHex(const char* p) {
  if (mode_ != Mode::kHex) {
    const bool backslash = mode_ == Mode::kLowBackslash;
    if (*p != (backslash ? '\\' : 'u')) return Fail();
    if (backslash) {
      mode_ = Mode::kLowU;
    } else {
      cp_ = 0;
      need_ = 4;
      mode_ = Mode::kHex;
    }
    return p + 1;
  }
  const int v = text::HexValue(*p);
  if (v < 0) return Fail();
  ++p;
  cp_ = (cp_ << 4) | static_cast<std::uint32_t>(v);
  if (--need_ != 0) return p;
  if (high_ != 0) {
    if (cp_ < 0xDC00 || cp_ > 0xDFFF) return Fail();
    cp_ = 0x10000 + ((high_ - 0xD800) << 10) + (cp_ - 0xDC00);
    high_ = 0;
  } else if (cp_ >= 0xD800 && cp_ <= 0xDBFF) {
    high_ = cp_;
    mode_ = Mode::kLowBackslash;
    return p;
  } else if (cp_ >= 0xDC00 && cp_ <= 0xDFFF) {
    return Fail();
  }
  if (readingKey_) KeyCodePoint(cp_);
  mode_ = Mode::kString;
  return p;
}

const char* TrafficAnswerStream::LiteralText(const char* p, const char* const end) {
  while (p < end && literal_[literalAt_] != '\0') {
    if (*p != literal_[literalAt_]) return Fail();
    ++p;
    ++literalAt_;
  }
  if (literal_[literalAt_] != '\0') return nullptr;
  if (depth_ == 0) {
    mode_ = Mode::kDone;  // a null answer: no totals
    return nullptr;
  }
  // A null total leaves what an earlier duplicate set.
  total_ = nullptr;
  mode_ = Mode::kAfterValue;
  return p;
}

const char* TrafficAnswerStream::NumberText(const char* p, const char* const end) {
  switch (mode_) {
    case Mode::kMinus: {
      const char c = *p;
      if (!IsDigit(c)) return Fail();
      Digit(c);
      mode_ = c == '0' ? Mode::kZero : Mode::kInt;
      return p + 1;
    }
    case Mode::kInt:
      while (p < end && IsDigit(*p)) Digit(*p++);
      if (p == end) return nullptr;
      [[fallthrough]];
    case Mode::kZero: {
      const char c = *p;
      if (c == '.' || c == 'e' || c == 'E') {
        // A total must be a whole number written as one.
        if (total_ != nullptr) return Fail();
        mode_ = c == '.' ? Mode::kDot : Mode::kExp;
        return p + 1;
      }
      if (!EndNumber()) return Fail();
      return p;
    }
    case Mode::kDot:
    case Mode::kExpSign:
      if (!IsDigit(*p)) return Fail();
      mode_ = mode_ == Mode::kDot ? Mode::kFrac : Mode::kExpDigits;
      return p + 1;
    case Mode::kFrac:
      while (p < end && IsDigit(*p)) ++p;
      if (p == end) return nullptr;
      if (*p == 'e' || *p == 'E') {
        mode_ = Mode::kExp;
        return p + 1;
      }
      (void)EndNumber();
      return p;
    case Mode::kExp:
      if (*p == '+' || *p == '-') {
        mode_ = Mode::kExpSign;
      } else if (IsDigit(*p)) {
        mode_ = Mode::kExpDigits;
      } else {
        return Fail();
      }
      return p + 1;
    case Mode::kExpDigits:
      while (p < end && IsDigit(*p)) ++p;
      if (p == end) return nullptr;
      (void)EndNumber();
      return p;
    default:
      return nullptr;
  }
}

}  // namespace kestrelon::engine
