// The counters answer read as it arrives. A state machine over the bytes:
// whatever state a chunk ends in, the next chunk carries on from it, so a
// chunk may end inside a string, an escape, a character, a number or a
// literal. Strings make up most of a connections list; where the processor
// allows, the bytes that can end one are found a 64-byte block at a time, and
// inside the list the usual tokens are read by a faster loop in front of the
// state machine.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_read.h"
#include "engine/traffic_answer.h"

namespace kestrelon::engine {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpecial(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

#if defined(__SSE2__)
// One bit per byte of the 64 at p: set where the byte ends a run of plain
// string text (see PlainTextEnd).
std::uint64_t SpecialBits(const char* p) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Signed compare: below 0x20 and from 0x80 up are both "less than 0x20".
  const __m128i space = _mm_set1_epi8(0x20);
  std::uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hit))) << (16 * i);
  }
  return bits;
}
#endif

// The first byte in [p, end) that ends a run of plain string text: a quote,
// a backslash, a control character or any byte of a multi-byte character.
const char* PlainTextEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Signed compare: below 0x20 and from 0x80 up are both "less than 0x20".
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !IsSpecial(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// PlainTextEnd over one chunk, with the special bytes of a whole 64-byte
// block found at once and kept: a connections list is mostly short strings,
// several to a block, and finding each one's end is then a single bit scan
// instead of a loop whose exit the processor cannot predict.
class PlainTextScanner {
 public:
  PlainTextScanner(const char* begin, const char* end) : begin_(begin), end_(end), block_(begin) {
#if defined(__SSE2__)
    if (end_ - block_ >= 64) bits_ = SpecialBits(block_);
#endif
  }

  const char* End(const char* p) {
#if defined(__SSE2__)
    for (;;) {
      const auto at = static_cast<std::size_t>(p - block_);
      if (at >= 64) {
        // Blocks are counted from the chunk's start, so none reaches past it.
        block_ = begin_ + ((p - begin_) & ~std::ptrdiff_t{63});
        if (end_ - block_ < 64) break;
        bits_ = SpecialBits(block_);
        continue;
      }
      if (end_ - block_ < 64) break;
      const std::uint64_t ahead = bits_ >> at;
      if (ahead != 0) return p + __builtin_ctzll(ahead);
      p = block_ + 64;
    }
#endif
    return PlainTextEnd(p, end_);
  }

 private:
  const char* begin_;
  const char* end_;
  const char* block_;
  std::uint64_t bits_ = 0;
};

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

bool TrafficAnswerStream::Open(bool object) {
  if (depth_ > kMaxDepth) return false;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  if (object) {
    open_[depth_ / 64] |= bit;
  } else {
    open_[depth_ / 64] &= ~bit;
  }
  ++depth_;
  mode_ = object ? Mode::kKeyOrClose : Mode::kValueOrClose;
  return true;
}

bool TrafficAnswerStream::Close(char c) {
  if (InObject() != (c == '}')) return false;
  --depth_;
  mode_ = depth_ == 0 ? Mode::kDone : Mode::kAfterValue;
  return true;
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

void TrafficAnswerStream::Run(const char* p, const char* const end) {
  PlainTextScanner text(p, end);
  auto fail = [this] { mode_ = Mode::kFailed; };
  auto startString = [&](bool key) {
    ++p;
    stringIsKey_ = key;
    readingKey_ = key && depth_ == 1;
    keyLen_ = 0;
    mode_ = Mode::kString;
  };
  auto startLiteral = [&](const char* word) {
    literal_ = word;
    literalAt_ = 0;
    mode_ = Mode::kLiteral;
  };
  // A digit of a number; only a total's digits are counted.
  auto digit = [&](char c) {
    if (total_ == nullptr) return;
    const int d = c - '0';
    if (number_ < (kMin + d) / 10) {
      overflow_ = true;
    } else {
      number_ = number_ * 10 - d;
    }
  };

  // Inside the containers below the top-level object no total can be, and
  // nearly everything is short names, short texts, integers and brackets.
  // Those are read here, the state kept in locals and passed by jumps; at
  // anything else (white space, a literal, a fraction, an escape, a
  // multi-byte character, an error, the last 64 bytes of the chunk) the state
  // machine takes over at the token where it starts, in the state it would
  // itself be in there, and decides.
  auto skim = [&] {
    const char* const limit = end - 64;
    Mode m = mode_;
    bool key = false;
    switch (m) {
      case Mode::kKeyOrClose: goto keyOrClose;
      case Mode::kKey: goto key;
      case Mode::kValueOrClose: goto valueOrClose;
      case Mode::kValue: goto value;
      case Mode::kColon: goto colon;
      case Mode::kAfterValue: goto after;
      default: return;
    }
  keyOrClose:
    m = Mode::kKeyOrClose;
    if (*p == '}' && Close('}')) {
      ++p;
      goto closed;
    }
    goto name;
  key:
    m = Mode::kKey;
  name:
    if (p >= limit || *p != '"') goto out;
    key = true;
    goto string;
  valueOrClose:
    m = Mode::kValueOrClose;
    if (*p == ']' && Close(']')) {
      ++p;
      goto closed;
    }
    if (IsSpace(*p)) goto out;
  value:
    m = Mode::kValue;
    if (p >= limit) goto out;
    switch (*p) {
      case '"':
        key = false;
        goto string;
      case '{':
        if (!Open(true)) goto out;
        ++p;
        goto keyOrClose;
      case '[':
        if (!Open(false)) goto out;
        ++p;
        goto valueOrClose;
      default: {
        // An integer; a fraction or exponent goes to the state machine.
        const char* q = p;
        if (*q == '-') ++q;
        if (*q == '0') {
          ++q;
        } else if (*q >= '1' && *q <= '9') {
          while (q < end && IsDigit(*q)) ++q;
        } else {
          goto out;
        }
        if (q == end || IsDigit(*q) || *q == '.' || *q == 'e' || *q == 'E') goto out;
        p = q;
        goto after;
      }
    }
  string: {
    const char* q = text.End(p + 1);
    if (q == end || *q != '"') {
      // An escape, a multi-byte character or an error: carried on inside
      // the string by the state machine.
      p = q;
      stringIsKey_ = key;
      readingKey_ = false;
      keyLen_ = 0;
      mode_ = Mode::kString;
      return;
    }
    p = q + 1;
    if (!key) goto after;
  }
  colon:
    m = Mode::kColon;
    if (p >= limit || *p != ':') goto out;
    ++p;
    goto value;
  after:
    m = Mode::kAfterValue;
    if (p >= limit) goto out;
    if (*p == ',') {
      ++p;
      if (InObject()) goto key;
      goto value;
    }
    if ((*p == '}' || *p == ']') && Close(*p)) {
      ++p;
      goto closed;
    }
    goto out;
  closed:
    // Back in the top-level object its member names matter again.
    if (depth_ < 2) return;  // Close() has set the state
    goto after;
  out:
    mode_ = m;
  };

  while (p < end) {
    if (depth_ >= 2 && end - p > 64) {
      skim();
      if (p == end) return;
    }
    switch (mode_) {
      case Mode::kValue: {
        while (p < end && IsSpace(*p)) ++p;
        if (p == end) return;
        const char c = *p;
        if (depth_ == 0) {
          // Only an object or null may come first.
          if (c == '{') {
            ++p;
            (void)Open(true);
          } else if (c == 'n') {
            startLiteral("null");
          } else {
            return fail();
          }
          break;
        }
        if (total_ != nullptr) {
          // A total is an integer or null, nothing else.
          if (c == 'n') {
            startLiteral("null");
            break;
          }
          if (c != '-' && !IsDigit(c)) return fail();
          number_ = 0;
          negative_ = false;
          overflow_ = false;
        }
        switch (c) {
          case '{':
          case '[':
            ++p;
            if (!Open(c == '{')) return fail();
            break;
          case '"':
            startString(false);
            break;
          case '-':
            ++p;
            negative_ = true;
            mode_ = Mode::kMinus;
            break;
          case '0':
            ++p;
            mode_ = Mode::kZero;
            break;
          case 't':
            startLiteral("true");
            break;
          case 'f':
            startLiteral("false");
            break;
          case 'n':
            startLiteral("null");
            break;
          default:
            if (c < '1' || c > '9') return fail();
            ++p;
            digit(c);
            mode_ = Mode::kInt;
        }
        break;
      }

      case Mode::kKeyOrClose:
      case Mode::kKey: {
        while (p < end && IsSpace(*p)) ++p;
        if (p == end) return;
        if (*p == '"') {
          startString(true);
        } else if (*p == '}' && mode_ == Mode::kKeyOrClose) {
          ++p;
          (void)Close('}');
        } else {
          return fail();
        }
        break;
      }

      case Mode::kValueOrClose: {
        while (p < end && IsSpace(*p)) ++p;
        if (p == end) return;
        if (*p == ']') {
          ++p;
          (void)Close(']');
        } else {
          mode_ = Mode::kValue;
        }
        break;
      }

      case Mode::kColon: {
        while (p < end && IsSpace(*p)) ++p;
        if (p == end) return;
        if (*p != ':') return fail();
        ++p;
        mode_ = Mode::kValue;
        break;
      }

      case Mode::kAfterValue: {
        while (p < end && IsSpace(*p)) ++p;
        if (p == end) return;
        const char c = *p;
        if (c == ',') {
          ++p;
          mode_ = InObject() ? Mode::kKey : Mode::kValue;
        } else if (c == '}' || c == ']') {
          ++p;
          if (!Close(c)) return fail();
        } else {
          return fail();
        }
        break;
      }

      case Mode::kString: {
        while (p < end) {
          if (!readingKey_) p = text.End(p);
          if (p == end) return;
          const auto c = static_cast<unsigned char>(*p);
          if (c == '"') {
            ++p;
            // Most of a connections list is "name":"text" pairs, one after
            // another: the usual next strings are started here, without a
            // round through the states between them.
            if (!stringIsKey_) {
              mode_ = Mode::kAfterValue;
              // An object or list often ends with its last text.
              while (p < end && (*p == '}' || *p == ']')) {
                if (!Close(*p++)) return fail();
                if (mode_ == Mode::kDone) return;
              }
              if (p + 1 < end && *p == ',' && p[1] == '"') {
                ++p;
                startString(InObject());
                continue;
              }
            } else {
              mode_ = Mode::kColon;
              if (readingKey_) {
                const std::string_view key(key_, keyLen_ <= sizeof key_ ? keyLen_ : 0);
                if (json::EqualFoldAscii(key, "uploadTotal")) {
                  total_ = &totals_.UploadTotal;
                } else if (json::EqualFoldAscii(key, "downloadTotal")) {
                  total_ = &totals_.DownloadTotal;
                } else {
                  total_ = nullptr;
                }
              }
              if (p < end && *p == ':') {
                ++p;
                mode_ = Mode::kValue;
                if (p < end && *p == '"' && total_ == nullptr) {
                  startString(false);
                  continue;
                }
              }
            }
            break;
          }
          if (c == '\\') {
            ++p;
            mode_ = Mode::kEscape;
            break;
          }
          if (c < 0x20) return fail();
          if (c >= 0x80) {
            // The lead byte sets the length and the smallest code point that
            // length may carry (anything less is an overlong form).
            if ((c & 0xE0) == 0xC0) {
              need_ = 1, cp_ = c & 0x1Fu, cpMin_ = 0x80;
            } else if ((c & 0xF0) == 0xE0) {
              need_ = 2, cp_ = c & 0x0Fu, cpMin_ = 0x800;
            } else if ((c & 0xF8) == 0xF0) {
              need_ = 3, cp_ = c & 0x07u, cpMin_ = 0x10000;
            } else {
              return fail();
            }
            if (readingKey_) KeyByte(static_cast<char>(c));
            ++p;
            mode_ = Mode::kUtf8;
            break;
          }
          if (readingKey_) KeyByte(static_cast<char>(c));
          ++p;
        }
        break;
      }

      case Mode::kUtf8: {
        const auto d = static_cast<unsigned char>(*p);
        if ((d & 0xC0) != 0x80) return fail();
        if (readingKey_) KeyByte(static_cast<char>(d));
        ++p;
        cp_ = (cp_ << 6) | (d & 0x3Fu);
        if (--need_ == 0) {
          if (cp_ < cpMin_ || cp_ > 0x10FFFF || (cp_ >= 0xD800 && cp_ <= 0xDFFF)) return fail();
          mode_ = Mode::kString;
        }
        break;
      }

      case Mode::kEscape: {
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
            ++p;
            cp_ = 0;
            need_ = 4;
            high_ = 0;
            mode_ = Mode::kHex;
            continue;
          default:
            return fail();
        }
        ++p;
        if (readingKey_) KeyByte(plain);
        mode_ = Mode::kString;
        break;
      }

      case Mode::kHex: {
        const int v = HexValue(*p);
        if (v < 0) return fail();
        ++p;
        cp_ = (cp_ << 4) | static_cast<std::uint32_t>(v);
        if (--need_ != 0) break;
        if (high_ != 0) {
          if (cp_ < 0xDC00 || cp_ > 0xDFFF) return fail();
          cp_ = 0x10000 + ((high_ - 0xD800) << 10) + (cp_ - 0xDC00);
          high_ = 0;
        } else if (cp_ >= 0xD800 && cp_ <= 0xDBFF) {
          high_ = cp_;
          mode_ = Mode::kLowBackslash;
          break;
        } else if (cp_ >= 0xDC00 && cp_ <= 0xDFFF) {
          return fail();
        }
        if (readingKey_) KeyCodePoint(cp_);
        mode_ = Mode::kString;
        break;
      }

      case Mode::kLowBackslash:
      case Mode::kLowU: {
        const bool backslash = mode_ == Mode::kLowBackslash;
        if (*p != (backslash ? '\\' : 'u')) return fail();
        ++p;
        if (backslash) {
          mode_ = Mode::kLowU;
        } else {
          cp_ = 0;
          need_ = 4;
          mode_ = Mode::kHex;
        }
        break;
      }

      case Mode::kLiteral: {
        while (p < end && literal_[literalAt_] != '\0') {
          if (*p != literal_[literalAt_]) return fail();
          ++p;
          ++literalAt_;
        }
        if (literal_[literalAt_] != '\0') return;
        if (depth_ == 0) {
          mode_ = Mode::kDone;  // a null answer: no totals
          return;
        }
        // A null total leaves what an earlier duplicate set.
        total_ = nullptr;
        mode_ = Mode::kAfterValue;
        break;
      }

      case Mode::kMinus: {
        const char c = *p;
        if (!IsDigit(c)) return fail();
        ++p;
        digit(c);
        mode_ = c == '0' ? Mode::kZero : Mode::kInt;
        break;
      }

      case Mode::kInt:
        while (p < end && IsDigit(*p)) digit(*p++);
        if (p == end) return;
        [[fallthrough]];
      case Mode::kZero: {
        const char c = *p;
        if (c == '.' || c == 'e' || c == 'E') {
          // A total must be a whole number written as one.
          if (total_ != nullptr) return fail();
          ++p;
          mode_ = c == '.' ? Mode::kDot : Mode::kExp;
        } else if (!EndNumber()) {
          return fail();
        }
        break;
      }

      case Mode::kDot:
      case Mode::kExpSign:
        if (!IsDigit(*p)) return fail();
        ++p;
        mode_ = mode_ == Mode::kDot ? Mode::kFrac : Mode::kExpDigits;
        break;

      case Mode::kFrac:
        while (p < end && IsDigit(*p)) ++p;
        if (p == end) return;
        if (*p == 'e' || *p == 'E') {
          ++p;
          mode_ = Mode::kExp;
        } else {
          (void)EndNumber();
        }
        break;

      case Mode::kExp: {
        const char c = *p;
        if (c == '+' || c == '-') {
          ++p;
          mode_ = Mode::kExpSign;
        } else if (IsDigit(c)) {
          ++p;
          mode_ = Mode::kExpDigits;
        } else {
          return fail();
        }
        break;
      }

      case Mode::kExpDigits:
        while (p < end && IsDigit(*p)) ++p;
        if (p == end) return;
        (void)EndNumber();
        break;

      case Mode::kDone:
      case Mode::kFailed:
        return;
    }
  }
}

}  // namespace kestrelon::engine
