/*
 * Converts numbers with std::to_chars in a stack buffer and appends the part written to the
 * caller's string, so no stream or locale takes part. The caller's text is never cleared, so one
 * line can be built from several calls. The token check stands apart: it scans once from left to
 * right and computes no value.
 */
#include "util/format.h"

#include <charconv>
#include <system_error>

namespace korvane {

void appendFixed(std::string& out, double value, int decimals) {
  // A sign and the point next to those digits leave 89 characters, so `decimals` must not exceed
  // 89 for the largest values.
  char buf[400];  // the widest double in fixed notation has 309 integer digits
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  out.append(buf, res.ptr);
}

void appendGeneral(std::string& out, double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
  out.append(buf, res.ptr);
}

void appendInt(std::string& out, long long value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void appendUnsigned(std::string& out, unsigned long long value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

bool isPlainDecimal(std::string_view token) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t k = 0;
  if (k < token.size() && (token[k] == '+' || token[k] == '-')) ++k;
  std::size_t mantissaDigits = 0;
  while (k < token.size() && isDigit(token[k])) ++k, ++mantissaDigits;
  if (k < token.size() && token[k] == '.') {
    ++k;
    while (k < token.size() && isDigit(token[k])) ++k, ++mantissaDigits;
  }
  // Digits on both sides of the point count together, so "3." and ".5" go on while "." and "e5"
  // fail here.
  if (mantissaDigits == 0) return false;
  if (k < token.size() && (token[k] == 'e' || token[k] == 'E')) {
    ++k;
    if (k < token.size() && (token[k] == '+' || token[k] == '-')) ++k;
    const std::size_t expStart = k;
    while (k < token.size() && isDigit(token[k])) ++k;
    if (k == expStart) return false;
  }
  return k == token.size();
}

}  // namespace korvane
