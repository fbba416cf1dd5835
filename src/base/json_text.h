// Writing JSON text byte for byte the way stored files and the engine's
// configuration need it. The one place where strings are escaped.
#pragma once

#include <string>
#include <string_view>

namespace kestrelon::json {

// Appends `text` as a quoted JSON string: \" \\ \b \f \n \r \t, other control
// characters as \u00xx (lower-case hex), < > & as \u003c \u003e \u0026,
// U+2028/U+2029 as \u2028/\u2029, everything else as UTF-8. Invalid UTF-8
// comes out as U+FFFD (one per maximal invalid subsequence).
void AppendQuoted(std::string& out, std::string_view text);
std::string Quoted(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD, so that text received
// from outside can be handed to a strict parser. Valid input is returned as is.
std::string ToValidUtf8(std::string_view text);

// Shortest decimal form of a finite double: integral values as plain digits
// (1.0 -> "1"), exponent form with explicit sign for magnitudes >= 1e21 or
// < 1e-6 (1e+21, 1e-7). Whole values beyond 2^53 are the shortest digits
// padded with zeros (2^66 -> 73786976294838210000); negative zero is "0".
// NaN and infinities have no JSON form and come out as "null".
std::string FormatNumber(double value);
void AppendNumber(std::string& out, double value);

}  // namespace kestrelon::json
