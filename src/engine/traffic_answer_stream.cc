// The counters answer read as it arrives. A state machine over the bytes:
// whatever state a chunk ends in, the next chunk carries on from it, so a
// chunk may end inside a string, an escape, a character, a number or a
// literal. Strings make up most of a connections list; where the processor
// allows, the bytes that can end one are found a 64-byte block at a time;
// inside the list the usual tokens are read by a faster loop in front of the
// state machine; and the connections, written alike, are compared with the
// first one and read only where they differ from it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_read.h"
#include "base/text.h"
#include "engine/traffic_answer.h"

namespace kestrelon::engine {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the integer part of a number at p (-?(0|[1-9][0-9]*)), or
// nullptr where no number starts. It may be end itself.
const char* IntegerEnd(const char* p, const char* end) {
  if (*p == '-' && ++p == end) return end;
  if (*p == '0') return p + 1;
  if (*p < '1' || *p > '9') return nullptr;
  while (p < end && IsDigit(*p)) ++p;
  return p;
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

// How many of the n bytes at p are those at t, counted from the start. Both
// may be read 16 bytes past the n: the caller keeps that much of the chunk
// ahead, and the shape's text has that much room after it.
std::size_t SameBytes(const char* p, const char* t, std::size_t n) {
#if defined(__SSE2__)
  for (std::size_t at = 0; at < n; at += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at));
    const auto differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xFFFFu;
    if (differ != 0) {
      const std::size_t same = at + static_cast<std::size_t>(__builtin_ctz(differ));
      return same < n ? same : n;
    }
  }
  return n;
#else
  std::size_t same = 0;
  while (same < n && p[same] == t[same]) ++same;
  return same;
#endif
}

}  // namespace

void TrafficAnswerStream::LearnShape(const char* const begin, const char* const end) {
  // The object is read here before the state machine has checked it. That
  // is safe: an object that is not JSON fails the answer when the state
  // machine reaches it, before any later object could be compared with it;
  // and in an object that is JSON every text, number and word is told apart
  // by its first byte.
  shapePieces_ = 0;
  std::size_t pieces = 0;
  const char* exact = begin;  // the start of the exact text after the last scalar
  auto scalar = [&](const char* from, const char* to, Gap gap) {
    if (pieces == kShapePieces - 1) return false;
    shape_[pieces++] = {static_cast<std::uint16_t>(exact - begin), static_cast<std::uint16_t>(from - exact),
                        static_cast<std::uint16_t>(to - from), gap};
    exact = to;
    return true;
  };
  const char* const last = begin + std::min<std::ptrdiff_t>(end - begin, kShapeText);
  int depth = 0;
  for (const char* p = begin; p < last;) {
    switch (*p) {
      case '{':
      case '[':
        ++depth;
        ++p;
        break;
      case '}':
      case ']':
        ++p;
        if (--depth == 0) {
          shape_[pieces++] = {static_cast<std::uint16_t>(exact - begin), static_cast<std::uint16_t>(p - exact), 0,
                              Gap::kEnd};
          shapeSize_ = static_cast<std::uint16_t>(p - begin);
          std::memcpy(shapeText_, begin, shapeSize_);
          shapePieces_ = static_cast<std::uint8_t>(pieces);
          return;
        }
        break;
      case '"': {
        const char* close = p + 1;
        while (close < last && *close != '"') close += *close == '\\' ? 2 : 1;
        const char* next = close + 1;
        while (next < last && IsSpace(*next)) ++next;
        if (next >= last) return;
        if (*next == ':') {
          // A member name is part of the shape.
          p = next + 1;
          break;
        }
        if (!scalar(p + 1, close, Gap::kText)) return;
        p = close + 1;
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        const char* q = p;
        while (q < last && *q >= 'a' && *q <= 'z') ++q;
        if (!scalar(p, q, Gap::kWord)) return;
        p = q;
        break;
      }
      default:
        if (*p == '-' || IsDigit(*p)) {
          const char* q = p;
          while (q < last && (IsDigit(*q) || *q == '-' || *q == '+' || *q == '.' || *q == 'e' || *q == 'E')) ++q;
          if (!scalar(p, q, Gap::kNumber)) return;
          p = q;
        } else {
          ++p;  // white space, commas and colons are exact text
        }
    }
  }
}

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

  // Where the scalar of `gap` that starts at q ends, or nullptr where it is
  // not one that can stand there or the chunk may end first.
  auto scalarEnd = [&](Gap gap, const char* q, bool& shortOfChunk) -> const char* {
    const char* const limit = end - 64;
    shortOfChunk = true;
    if (q > limit) return nullptr;
    switch (gap) {
      case Gap::kText:
        for (;;) {
          q = PlainTextEnd(q, end);
          if (q > limit) return nullptr;
          shortOfChunk = false;
          if (*q == '"') return q;
          if (static_cast<unsigned char>(*q) >= 0x80) {
            const std::size_t n = text::Utf8Length(std::string_view(q, 4));
            if (n == 0) return nullptr;
            q += n;
            shortOfChunk = true;
            continue;
          }
          // A control byte is the state machine's to refuse.
          if (*q != '\\') return nullptr;
          switch (q[1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
              q += 2;
              break;
            case 'u': {
              int cp = 0;
              for (int k = 2; k < 6; ++k) {
                const int v = text::HexValue(q[k]);
                if (v < 0) return nullptr;
                cp = cp * 16 + v;
              }
              // Surrogates come in pairs, which the state machine checks.
              if (cp >= 0xD800 && cp <= 0xDFFF) return nullptr;
              q += 6;
              break;
            }
            default:
              return nullptr;
          }
          shortOfChunk = true;
        }
      case Gap::kNumber:
        q = IntegerEnd(q, end);
        if (q == nullptr) {
          shortOfChunk = false;
          return nullptr;
        }
        if (q < end && *q == '.') {
          if (++q == end) return nullptr;
          if (!IsDigit(*q)) break;
          while (q < end && IsDigit(*q)) ++q;
        }
        if (q < end && (*q == 'e' || *q == 'E')) {
          if (++q < end && (*q == '+' || *q == '-')) ++q;
          if (q == end) return nullptr;
          if (!IsDigit(*q)) break;
          while (q < end && IsDigit(*q)) ++q;
        }
        if (q == end) return nullptr;
        shortOfChunk = false;
        return q;
      case Gap::kWord:
        shortOfChunk = false;
        if (std::memcmp(q, "true", 4) == 0 || std::memcmp(q, "null", 4) == 0) return q + 4;
        if (std::memcmp(q, "false", 5) == 0) return q + 5;
        return nullptr;
      case Gap::kEnd:
        break;
    }
    shortOfChunk = false;
    return nullptr;
  };
  // Whether the object at q is the kept shape with a well-formed scalar
  // wherever it differs from it; q is moved past it when it is.
  enum class Fit : std::uint8_t { kWhole, kDiffers, kShort };
  auto fitShape = [&](const char*& q) {
    // q stands at offset t of the shape's text, at the start of exact text.
    std::size_t t = 0, piece = 0;
    for (;;) {
      const std::size_t rest = shapeSize_ - t;
      const std::ptrdiff_t room = end - 16 - q;
      if (room <= 0) return Fit::kShort;
      const std::size_t n = rest < static_cast<std::size_t>(room) ? rest : static_cast<std::size_t>(room);
      const std::size_t same = SameBytes(q, shapeText_ + t, n);
      if (same == rest) {
        q += rest;
        return Fit::kWhole;
      }
      if (same == n) return Fit::kShort;
      // The first byte that differs, and the piece whose exact text or
      // scalar it falls in.
      const std::size_t at = t + same;
      while (piece + 1 < shapePieces_ && shape_[piece + 1].at <= at) ++piece;
      const ShapePiece& in = shape_[piece];
      std::size_t gap = piece;
      if (at < in.at + in.size) {
        // In exact text. At its first byte the scalar before it may just be
        // longer; anywhere else, or right after a scalar read on its own,
        // the object is not of this shape.
        if (at != in.at || at == t || piece == 0) return Fit::kDiffers;
        gap = piece - 1;
      }
      const ShapePiece& g = shape_[gap];
      bool shortOfChunk = false;
      const char* const scalar = q + (g.at + g.size - t);
      const char* const after = scalarEnd(g.gap, scalar, shortOfChunk);
      if (after == nullptr) return shortOfChunk ? Fit::kShort : Fit::kDiffers;
      q = after;
      piece = gap + 1;
      t = shape_[piece].at;
    }
  };
  // A list whose objects differ from the shape too often stops trying it.
  auto shapeWorthTrying = [&] { return shapeMisses_ <= 8 + shapeHits_ / 4; };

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
      case Mode::kValue:
        if (!InObject()) goto element;
        goto value;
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
  element:
    m = Mode::kValue;
    if (p < limit && *p == '{' && shapeWorthTrying()) {
      if (shapePieces_ == 0) {
        shapeDepth_ = depth_;
        LearnShape(p, end);
        if (shapePieces_ == 0) ++shapeMisses_;
      } else if (depth_ == shapeDepth_) {
        const char* q = p;
        const Fit fit = fitShape(q);
        if (fit == Fit::kWhole) {
          ++shapeHits_;
          p = q;
          goto after;
        }
        if (fit == Fit::kDiffers) {
          // Lists change shape now and then: this object may be the first
          // of many like it.
          ++shapeMisses_;
          LearnShape(p, end);
        }
      }
    }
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
        const char* const q = IntegerEnd(p, end);
        if (q == nullptr || q == end || IsDigit(*q) || *q == '.' || *q == 'e' || *q == 'E') goto out;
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
      goto element;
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
            const auto lead = text::ReadUtf8Lead(c);
            if (!lead) return fail();
            need_ = static_cast<std::uint8_t>(lead->follow), cp_ = lead->bits, cpMin_ = lead->least;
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
          if (!text::Utf8CodePointStands(cp_, cpMin_)) return fail();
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
        const int v = text::HexValue(*p);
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
