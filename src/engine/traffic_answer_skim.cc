// The fast path in front of the counters answer's state machine. Inside the
// connections list no total can be, and nearly everything is short names,
// short texts, integers and brackets; and the connections, written alike, are
// compared with the first one and read only where they differ from it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "engine/answer_text.h"
#include "engine/traffic_answer.h"

namespace kestrelon::engine {
namespace {

using answer_text::IntegerEnd;
using answer_text::IsDigit;
using answer_text::IsSpace;
using answer_text::PlainTextEnd;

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

// Kept out of the flattened fast path: it runs once a shape.
[[gnu::noinline]] void TrafficAnswerStream::LearnShape(const char* const begin, const char* const end) {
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

const char* TrafficAnswerStream::ScalarEnd(Gap gap, const char* q, const char* const end, bool& shortOfChunk) {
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
}

TrafficAnswerStream::Fit TrafficAnswerStream::FitShape(const char*& object, const char* const end) const {
  // q stands at offset t of the shape's text, at the start of exact text.
  const char* q = object;
  std::size_t t = 0, piece = 0;
  for (;;) {
    const std::size_t rest = shapeSize_ - t;
    const std::ptrdiff_t room = end - 16 - q;
    if (room <= 0) return Fit::kShort;
    const std::size_t n = rest < static_cast<std::size_t>(room) ? rest : static_cast<std::size_t>(room);
    const std::size_t same = SameBytes(q, shapeText_ + t, n);
    if (same == rest) {
      object = q + rest;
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
    const char* const after = ScalarEnd(g.gap, scalar, end, shortOfChunk);
    if (after == nullptr) return shortOfChunk ? Fit::kShort : Fit::kDiffers;
    q = after;
    piece = gap + 1;
    t = shape_[piece].at;
  }
}

const char* TrafficAnswerStream::PassOverByShape(const char* const p, const char* const end) {
  // A list whose objects differ from the shape too often stops trying it.
  if (shapeMisses_ > 8 + shapeHits_ / 4) return nullptr;
  if (shapePieces_ == 0) {
    shapeDepth_ = depth_;
    LearnShape(p, end);
    if (shapePieces_ == 0) ++shapeMisses_;
    return nullptr;
  }
  if (depth_ != shapeDepth_) return nullptr;
  const char* q = p;
  const Fit fit = FitShape(q, end);
  if (fit == Fit::kWhole) {
    ++shapeHits_;
    return q;
  }
  if (fit == Fit::kDiffers) {
    // Lists change shape now and then: this object may be the first of many
    // like it.
    ++shapeMisses_;
    LearnShape(p, end);
  }
  return nullptr;
}

// The state is kept in locals and passed by jumps, which is what makes this
// path fast (the same as a loop over a switch ran about a tenth slower on the
// traffic bench); at anything else (white space, a literal, a fraction, an
// escape, a multi-byte character, an error, the last 64 bytes of the chunk)
// the state machine takes over at the token where it starts, in the state it
// would itself be in there, and decides. Flattened, as the state machine is.
[[gnu::flatten]] const char* TrafficAnswerStream::Skim(const char* p, const char* const end,
                                                      answer_text::PlainTextScanner& text) {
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
    default: return p;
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
  if (p < limit && *p == '{') {
    if (const char* const q = PassOverByShape(p, end)) {
      p = q;
      goto after;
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
    // An escape, a multi-byte character or an error: carried on inside the
    // string by the state machine.
    stringIsKey_ = key;
    readingKey_ = false;
    keyLen_ = 0;
    mode_ = Mode::kString;
    return q;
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
  if (depth_ < 2) return p;  // Close() has set the state
  goto after;
out:
  mode_ = m;
  return p;
}

}  // namespace kestrelon::engine
