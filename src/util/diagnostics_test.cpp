/*
 * Compares the exact text that the three printing functions leave in a string stream, so a changed
 * prefix, a lost line feed or an extra line fails a test.
 */
#include "util/diagnostics.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korvane {
namespace {

TEST(Diagnostics, EveryLineGetsThePrefix) {
  struct Case {
    const char* text;
    const char* printed;
  };
  // A line feed at the end closes the last line and starts no further one, while the empty line in
  // the middle still prints as the bare prefix.
  const Case cases[] = {
      {"clusters         0\noverlap cameras  0\n",
       "korvane: clusters         0\nkorvane: overlap cameras  0\n"},
      {"no final line feed", "korvane: no final line feed\n"},
      {"a\n\nb\n", "korvane: a\nkorvane: \nkorvane: b\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    printDiagnostics(err, c.text);
    EXPECT_EQ(err.str(), c.printed) << c.text;
  }
}

TEST(Diagnostics, WarningsAndErrorsAreOneLineEach) {
  std::ostringstream err;
  printWarning(err, "list.txt: cannot read image list");
  printError(err, "b.out: line 2: no camera");
  EXPECT_EQ(err.str(),
            "korvane: warning: list.txt: cannot read image list\n"
            "korvane: b.out: line 2: no camera\n");
}

}  // namespace
}  // namespace korvane
