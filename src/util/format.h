#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// Number formatting for the text outputs. Every function appends to `out` the exact
// text that a C++ output stream would write, at a fraction of its cost.

// Fixed notation with `decimals` digits after the point, rounded to nearest from the
// exact binary value (std::fixed with that precision). Negative zero and negatives
// that round to zero keep their "-".
void appendFixed(std::string& out, double value, int decimals);

// The default stream conversion: general notation with 6 significant digits,
// trailing zeros removed (1.0 gives "1", -0.0 gives "-0", 1e-5 gives "1e-05").
void appendGeneral(std::string& out, double value);

// A decimal integer.
void appendInt(std::string& out, long long value);

// A decimal unsigned integer.
void appendUnsigned(std::string& out, unsigned long long value);

// Two lowercase hexadecimal digits of `byte`, as in "\\x0a" or "#ff8000".
inline void appendHexByte(std::string& out, unsigned char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 15];
}

// Pads `out` with blanks so that the text appended since position `fieldStart`
// fills at least `width` characters (left adjustment).
inline void padField(std::string& out, std::size_t fieldStart, std::size_t width) {
  const std::size_t used = out.size() - fieldStart;
  if (used < width) out.append(width - used, ' ');
}

// True when `token` is a plain decimal number: an optional sign, digits with an
// optional point and fraction (at least one digit in all), and an optional
// exponent with at least one digit. Rejects "nan", "inf", hexadecimal forms and
// anything after the number, so readers can name the faulty token themselves.
bool isPlainDecimal(std::string_view token);

}  // namespace korvane
