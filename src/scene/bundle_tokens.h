#pragma once

// The token walk of the bundle reader, shared by the reading of the whole file
// (bundle_parse.cpp) and the rest of the reader (bundle_reader.cpp): every error
// line names the file, the line and the field.

#include <charconv>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.h"
#include "util/format.h"

namespace korvane::bundle_text {

inline bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A token as it may appear in an error line: printable, and short.
std::string quoted(std::string_view token);

// Whether a well-formed decimal float token that is not zero has a magnitude
// below 1: the power of ten of its leading digit plus its exponent is negative.
bool belowOne(std::string_view token);

struct Tokens;

// The part of a bundle file in memory: bytes come in from `source` as the reading
// needs them and are dropped once read, so a large file is never held whole. The
// tokens see data up to just after its last blank (all of it once the source is
// spent), so no token is ever cut at the border.
struct TextWindow {
  // Fills up to `size` bytes at `into`; 0 at the end of the input. Throws Error.
  std::function<std::size_t(char* into, std::size_t size)> source;
  std::size_t readSize = 1 << 22;  // bytes asked of the source at a time
  std::string data;                // bytes read and not yet dropped
  std::size_t dropped = 0;         // bytes of the input before data
  bool ended = false;              // the source is spent

  // Reads one more piece. Returns false when the source is spent.
  bool readMore();
  // Where the tokens' view of data ends.
  std::size_t viewEnd() const;
  // Drops the bytes before tokens.pos and points tokens.text at the view of data.
  void rebase(Tokens& tokens);
  // Rebases, then reads until the view holds `bytes` after tokens.pos or the input ends.
  void fill(Tokens& tokens, std::size_t bytes);
  // Rebases, then reads until the view grows. Returns false at the end of the input.
  bool extend(Tokens& tokens);
};

// Walks the numbers of a bundle file, keeping the line for error messages.
struct Tokens {
  std::string_view text;
  const std::string& name;
  std::size_t pos = 0;
  long line = 1;
  TextWindow* window = nullptr;  // set when text is a window on a larger input

  // Brings in more of the input when the view is used up.
  bool more() { return window != nullptr && window->extend(*this); }

  // Skips blanks; whether the input ends there.
  bool atEnd() {
    for (;;) {
      while (pos < text.size() && isBlank(text[pos])) {
        if (text[pos] == '\n') ++line;
        ++pos;
      }
      if (pos < text.size() || !more()) return pos == text.size();
    }
  }

  // The next token, or an empty view at the end of the text.
  std::string_view next() {
    const long before = line;
    // At the end, blame the line the text stops on, not the one after its last line feed.
    if (atEnd()) line = before;
    const std::size_t start = pos;
    while (pos < text.size() && !isBlank(text[pos])) ++pos;
    return text.substr(start, pos - start);
  }

  [[noreturn]] void fail(const std::string& place, const std::string& what) const {
    throw Error(name + ": line " + std::to_string(line) + ": " + place + ": " + what);
  }

  std::string_view expect(const std::string& place, const char* field) {
    const std::string_view token = next();
    if (token.empty()) fail(place, std::string("file ends before its ") + field);
    return token;
  }

  int readInt(const std::string& place, const char* field) {
    const std::string_view token = expect(place, field);
    const std::size_t signLength = token[0] == '+' || token[0] == '-' ? 1 : 0;
    bool digits = signLength < token.size();
    for (std::size_t k = signLength; k < token.size(); ++k) digits = digits && isDigit(token[k]);
    if (!digits) {
      fail(place, std::string("expected an integer for its ") + field + ", found " + quoted(token));
    }
    // from_chars takes a "-" but no "+".
    const char* first = token.data() + (token[0] == '+' ? 1 : 0);
    int value = 0;
    const auto res = std::from_chars(first, token.data() + token.size(), value);
    if (res.ec != std::errc() || res.ptr != token.data() + token.size()) {
      fail(place, std::string("its ") + field + " " + quoted(token) + " is out of range");
    }
    return value;
  }

  float readFloat(const std::string& place, const char* field) {
    const std::string_view token = expect(place, field);
    if (!isPlainDecimal(token)) {
      fail(place, std::string("expected a number for its ") + field + ", found " + quoted(token));
    }
    const char* first = token.data() + (token[0] == '+' ? 1 : 0);
    float value = 0.0f;
    const auto res = std::from_chars(first, token.data() + token.size(), value);
    if (res.ec == std::errc::result_out_of_range && belowOne(token)) {
      // Too small for a float: the nearest one is zero, with the sign as written.
      return token[0] == '-' ? -0.0f : 0.0f;
    }
    if (res.ec != std::errc() || res.ptr != token.data() + token.size()) {
      fail(place, std::string("its ") + field + " " + quoted(token) +
                      " is out of the single-precision range");
    }
    return value;
  }
};

}  // namespace korvane::bundle_text
