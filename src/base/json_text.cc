#include "base/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace kestrelon::json {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789abcdef";

// One step of UTF-8 decoding. A well-formed sequence gives its length; an
// ill-formed one gives the length of its maximal subpart (the longest prefix
// that could still have begun a valid sequence, at least one byte), so each
// such subpart becomes exactly one U+FFFD.
struct Step {
  std::size_t length;
  bool valid;
};

Step NextSequence(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  if (c < 0x80) return {1, true};
  std::size_t trailing;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    trailing = 1;
  } else if (c == 0xE0) {
    trailing = 2;
    lo = 0xA0;  // no overlong forms
  } else if (c == 0xED) {
    trailing = 2;
    hi = 0x9F;  // no surrogates
  } else if (c >= 0xE1 && c <= 0xEF) {
    trailing = 2;
  } else if (c == 0xF0) {
    trailing = 3;
    lo = 0x90;  // no overlong forms
  } else if (c >= 0xF1 && c <= 0xF3) {
    trailing = 3;
  } else if (c == 0xF4) {
    trailing = 3;
    hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= trailing; ++i) {
    if (p + i >= end) return {i, false};
    const unsigned b = p[i];
    if (b < lo || b > hi) return {i, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {trailing + 1, true};
}

// For each ASCII byte: 0 when it is written as is inside a quoted string,
// otherwise the character after the backslash ('u' for a \u00xx escape).
constexpr std::array<char, 128> MakeEscapeTable() {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  // Kept out of raw form so the text can sit inside HTML without harm.
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}
constexpr std::array<char, 128> kEscape = MakeEscapeTable();

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const unsigned char* run = begin;  // start of bytes not yet copied
  const unsigned char* p = begin;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), p - run); };
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      const char e = kEscape[c];
      if (e == 0) {
        ++p;
        continue;
      }
      flush();
      out.push_back('\\');
      out.push_back(e);
      if (e == 'u') {
        out.append("00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      run = ++p;
      continue;
    }
    const Step s = NextSequence(p, end);
    if (!s.valid) {
      flush();
      out.append(kReplacement);
      run = p += s.length;
    } else if (c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 end a line in JavaScript source.
      flush();
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      run = p += s.length;
    } else {
      p += s.length;
    }
  }
  flush();
  out.push_back('"');
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

std::string ToValidUtf8(std::string_view text) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const unsigned char* p = begin;
  // Most text is valid: find the first fault before copying anything.
  Step s{0, true};
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    s = NextSequence(p, end);
    if (!s.valid) break;
    p += s.length;
  }
  if (p == end) return std::string(text);

  std::string out;
  out.reserve(text.size() + 16);
  out.append(text.data(), p - begin);
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    s = NextSequence(p, end);
    if (s.valid) {
      out.append(reinterpret_cast<const char*>(p), s.length);
    } else {
      out.append(kReplacement);
    }
    p += s.length;
  }
  return out;
}

void AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Negative zero is written as 0, the same as the integer literal -0 reads.
  if (value == 0) {
    out.push_back('0');
    return;
  }
  // The shortest digits that read back as the same double, in scientific
  // form: [-]d[.ddd]e±XX.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (r.ec != std::errc()) {
    out.append("null");
    return;
  }
  const std::string_view sci(buf, r.ptr - buf);
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const std::string_view expText = sci.substr(e + 1);  // sign and digits
  const double magnitude = std::fabs(value);

  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.append(mantissa);
    out.push_back('e');
    out.push_back(expText[0]);
    std::string_view digits = expText.substr(1);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
    return;
  }

  int exponent = 0;
  std::from_chars(expText.data() + (expText[0] == '+' ? 1 : 0), expText.data() + expText.size(),
                  exponent);
  if (mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  digits.push_back(mantissa[0]);
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // after "d."
  const int count = static_cast<int>(digits.size());
  if (exponent >= count - 1) {
    // Whole: the shortest digits, then zeros up to the decimal point.
    out.append(digits);
    out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
  } else if (exponent >= 0) {
    out.append(digits, 0, exponent + 1);
    out.push_back('.');
    out.append(digits, exponent + 1);
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  }
}

std::string FormatNumber(double value) {
  std::string out;
  AppendNumber(out, value);
  return out;
}

}  // namespace kestrelon::json
