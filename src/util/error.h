#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

// The one error that ends a run. Its message is a single line that names the
// file or option and what is wrong; main prints it after "korvane: " and exits 1.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A path or word from the command line made fit for a one-line message: control
// characters (a line feed in a file name) become \xNN, everything else is kept.
inline std::string printable(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace korvane
