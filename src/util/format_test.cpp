/*
 * Holds the number formatting to its promise of writing what a C++ stream writes. Two helpers
 * produce the stream's text as the reference, and the tests compare it with the appended text for
 * chosen edge values and for random bit patterns. The sign of negative zero and the token check
 * are tested against literal results instead.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>

namespace korvane {
namespace {

std::string streamFixed(double v, int decimals) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(decimals) << v;
  return s.str();
}

std::string streamDefault(float v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// At 3 decimals -0.0004999 rounds to "-0.000", at 5 to "-0.00050", so one value covers both a
// vanishing and a surviving fraction.
TEST(Format, FixedMatchesStreamOnEdgeValues) {
  const double values[] = {0.0,     -0.0,     1.0,       0.5,        -0.0001,    -0.0004999,
                           0.00005, 0.000015, 0.000025,  123456.7,   -12345.678, 1e20,
                           -1e-300, 2.5e-6,   0.1234549, 0.99999951, 1.0 / 3.0};
  for (double v : values) {
    for (int decimals : {3, 5}) {
      std::string ours;
      appendFixed(ours, v, decimals);
      EXPECT_EQ(ours, streamFixed(v, decimals)) << v;
    }
  }
}

TEST(Format, FixedKeepsSignOfNegativeZero) {
  std::string s;
  appendFixed(s, -0.0, 3);
  EXPECT_EQ(s, "-0.000");
  s.clear();
  appendFixed(s, -0.0001f, 3);
  EXPECT_EQ(s, "-0.000");
}

// The values surround the switches of notation: 0.0001 stays fixed but 0.00009 becomes "9e-05",
// and 999999.5 rounds up to a seventh digit and so becomes "1e+06".
TEST(Format, GeneralMatchesStreamOnEdgeValues) {
  const float values[] = {0.0f,
                          -0.0f,
                          1.0f,
                          0.5f,
                          1234567.0f,
                          123456.0f,
                          999999.5f,
                          0.0001f,
                          0.00009f,
                          1e-5f,
                          -2.5e-7f,
                          3.4e38f,
                          1.1754944e-38f,
                          660.80304f,
                          0.99999994f,
                          -0.123456789f,
                          std::numeric_limits<float>::denorm_min()};
  for (float v : values) {
    std::string ours;
    appendGeneral(ours, v);
    EXPECT_EQ(ours, streamDefault(v)) << v;
  }
}

TEST(Format, RandomValuesMatchStream) {
  // The fixed seed repeats the same values on each run with the same library, so a mismatch can be
  // reproduced.
  std::mt19937 rng(7);
  std::uniform_int_distribution<unsigned> bits;
  for (int i = 0; i < 20000; ++i) {
    unsigned u = bits(rng);
    float f;
    static_assert(sizeof f == sizeof u);
    std::memcpy(&f, &u, sizeof f);
    // Random bits with every exponent bit set, about 1 pattern in 256, are an infinity or a NaN
    // and are skipped.
    if (!std::isfinite(f)) continue;
    std::string g;
    appendGeneral(g, f);
    ASSERT_EQ(g, streamDefault(f));
    // Larger magnitudes are compared in general notation only.
    if (std::fabs(f) < 1e12f) {
      std::string x;
      appendFixed(x, f, 3);
      ASSERT_EQ(x, streamFixed(f, 3));
    }
  }
}

TEST(Format, PlainDecimalAcceptsOnlySignDigitsPointAndExponent) {
  const struct {
    const char* token;
    bool plain;
  } cases[] = {
      {"1", true},    {"-0.5", true},   {"+.5e-3", true}, {"3.", true},  {"", false},
      {"-", false},   {".", false},     {"e5", false},    {"1e", false}, {"nan", false},
      {"inf", false}, {"0x1p3", false}, {"1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPlainDecimal(c.token), c.plain) << "'" << c.token << "'";
}

}  // namespace
}  // namespace korvane
