// Text helpers for input typed by users or sent by peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelon::text {

// Removes Unicode white space from both ends: ASCII space, tab, line ends,
// \v, \f, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Invalid UTF-8 is not white space.
std::string_view TrimSpace(std::string_view s);

// The first `max` characters (code points) of UTF-8 text, never cutting one
// in half; shorter text unchanged.
std::string_view CutToCharacters(std::string_view s, std::size_t max);

// Percent-encodes one URL path segment: everything but unreserved characters
// (A-Z a-z 0-9 - . _ ~) and the sub-delimiters that are safe in a segment
// ($ & + , ; = : @) is written as %XX, so "/", "?", "#" and "%" never change
// the path's structure.
std::string EscapePathSegment(std::string_view s);

// Percent-encodes a query value (space as "+").
std::string EscapeQueryValue(std::string_view s);

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a UTF-8 lead byte begins: how many continuation bytes follow it, its
// share of the code point, and the smallest code point that a character of
// that length may carry (anything less is an overlong form). nullopt for a
// byte that begins no character of two bytes or more.
struct Utf8Lead {
  int follow;
  std::uint32_t bits;
  std::uint32_t least;
};
constexpr std::optional<Utf8Lead> ReadUtf8Lead(unsigned char c) {
  if ((c & 0xE0) == 0xC0) return Utf8Lead{1, c & 0x1Fu, 0x80};
  if ((c & 0xF0) == 0xE0) return Utf8Lead{2, c & 0x0Fu, 0x800};
  if ((c & 0xF8) == 0xF0) return Utf8Lead{3, c & 0x07u, 0x10000};
  return std::nullopt;
}

// Whether a decoded code point may stand in UTF-8: not overlong, not a
// surrogate, not past U+10FFFF.
constexpr bool Utf8CodePointStands(std::uint32_t cp, std::uint32_t least) {
  return cp >= least && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// The length of the well-formed UTF-8 character that starts s (1 for
// ASCII), or 0 where none does.
constexpr std::size_t Utf8Length(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  const auto lead = ReadUtf8Lead(c);
  if (!lead || s.size() <= static_cast<std::size_t>(lead->follow)) return 0;
  std::uint32_t cp = lead->bits;
  for (int k = 1; k <= lead->follow; ++k) {
    const auto d = static_cast<unsigned char>(s[static_cast<std::size_t>(k)]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3Fu);
  }
  return Utf8CodePointStands(cp, lead->least) ? static_cast<std::size_t>(lead->follow) + 1 : 0;
}

}  // namespace kestrelon::text
