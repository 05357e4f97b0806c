/*
 * Appends numbers, colours and escaped names to a string the caller owns, so a document grows in
 * one buffer. appendText copies its text unescaped; a raw name has to pass through appendXmlText
 * first, and escaping it twice would show the entities.
 */
#include "report/svg_text.h"

#include "util/format.h"

namespace korvane {

void appendHex(std::string& out, const Rgb& colour) {
  out += '#';
  for (const std::uint8_t c : colour) appendHexByte(out, c);
}

void appendPx(std::string& out, double value) { appendFixed(out, value, 2); }

void appendAttribute(std::string& out, const char* name, double value) {
  out += ' ';
  out += name;
  out += "=\"";
  appendPx(out, value);
  out += '"';
}

void appendXmlText(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          // Tabs and line breaks are control characters here as well and become "?".
          out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence. Continuation bytes, 0xc0, 0xc1 and bytes
    // above 0xf4 cannot start one and get 0.
    const std::size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                               : c >= 0xe0 && c <= 0xef ? 3
                               : c >= 0xf0 && c <= 0xf4 ? 4
                                                        : 0;
    // A sequence cut off by the end of the text is invalid; testing this first keeps the loop
    // inside the text.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    if (valid && length >= 3) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      // Overlong forms, UTF-16 surrogates and code points beyond U+10FFFF.
      if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) ||
          (c == 0xf4 && c1 >= 0x90)) {
        valid = false;
      }
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += '?';
      // Only one byte is skipped, so reading resumes at the next: 0xe2 followed by "A" gives "?A".
      ++i;
    }
  }
}

void appendCount(std::string& out, std::size_t count, const char* one, const char* many) {
  appendInt(out, static_cast<long long>(count));
  out += count == 1 ? one : many;
}

void appendText(std::string& s, double x, double y, std::string_view text, bool grey) {
  s += "<text";
  appendAttribute(s, "x", x);
  appendAttribute(s, "y", y);
  s += grey ? " fill=\"#555\">" : ">";
  s += text;
  s += "</text>\n";
}

}  // namespace korvane
