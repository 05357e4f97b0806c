#pragma once

// Module util: the pieces every other module shares — errors (Error for the
// user, InternalError for broken invariants), the one path of the "korvane: "
// lines (diagnostics.h), number formatting, atomic output files and their names,
// parallel loops, scratch pools, BLAS threads, and the test support. It depends
// on no other module (the test support names records of scene/ and clustering/
// but links nothing above util/).

#include <stdexcept>
#include <string>
#include <string_view>

#include "util/format.h"

namespace korvane {

// The one error that ends a run. Its message is a single line that names the
// file or option and what is wrong; main prints it after "korvane: " and exits 1.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A broken invariant of korvane itself (a caller's bug, never bad input). main
// prints it as "korvane: internal error: <what>" and exits 1.
struct InternalError : std::logic_error {
  using std::logic_error::logic_error;
};

// A path or word from the command line made fit for a one-line message: control
// characters (a line feed in a file name) become \xNN, everything else is kept.
inline std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      appendHexByte(out, u);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace korvane
