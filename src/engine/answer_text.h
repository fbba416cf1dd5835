// The token scanning that the counters answer's stream reader shares between
// its state machine and the fast path in front of it. Internal to the
// stream reader.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrelon::engine::answer_text {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the integer part of a number at p (-?(0|[1-9][0-9]*)), or
// nullptr where no number starts. It may be end itself.
inline const char* IntegerEnd(const char* p, const char* end) {
  if (*p == '-' && ++p == end) return end;
  if (*p == '0') return p + 1;
  if (*p < '1' || *p > '9') return nullptr;
  while (p < end && IsDigit(*p)) ++p;
  return p;
}

inline bool IsSpecial(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

#if defined(__SSE2__)
// One bit per byte of the 64 at p: set where the byte ends a run of plain
// string text (see PlainTextEnd).
inline std::uint64_t SpecialBits(const char* p) {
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
inline const char* PlainTextEnd(const char* p, const char* end) {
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

}  // namespace kestrelon::engine::answer_text
