/*
 * Number parsing and one-decimal formatting are compared here with strtod and printf. The parser
 * must take the whole text or refuse it, and out-of-range values still count as parsed. The
 * formatter is compared with printf on chosen values and on many generated ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "repair/number_text.h"

namespace {

// Test processes run in the "C" locale, so the C library is the reference.
TEST(NumberText, ParsesWholeJsonNumbersAsStrtod) {
  // Leading zeros are accepted, although JSON itself does not allow them. The last two entries lie
  // at the smallest and largest magnitudes a double can hold.
  const char* valid[] = {"22",
                         "-0",
                         "21.5",
                         "0.1",
                         "2.5e-3",
                         "1E5",
                         "1e+2",
                         "007",
                         "123456789012345678901234567890",
                         "4.9406564584124654e-324",
                         "1.7976931348623157e308"};
  for (const char* text : valid) {
    double v = -1;
    ASSERT_TRUE(parse_number_text(text, v)) << text;
    double expected = std::strtod(text, nullptr);
    EXPECT_EQ(v, expected) << text;
    // -0.0 == 0.0 is true, so only the sign bit shows whether the minus of "-0" was kept.
    EXPECT_EQ(std::signbit(v), std::signbit(expected)) << text;
  }
  struct Range {
    const char* text;
    double value;
  };
  // Overflow gives infinity and underflow gives zero, each with the sign of the text, and both
  // report success.
  const Range ranges[] = {{"1e999", HUGE_VAL},
                          {"-1e999", -HUGE_VAL},
                          {"1e-999", 0.0},
                          {"-1e-999", -0.0},
                          {"0e999", 0.0}};
  for (const Range& r : ranges) {
    double v = 1;
    ASSERT_TRUE(parse_number_text(r.text, v)) << r.text;
    EXPECT_EQ(v, r.value) << r.text;
    EXPECT_EQ(std::signbit(v), std::signbit(r.value)) << r.text;
  }
  const char* invalid[] = {"",   "-",    "1.",  ".5",  "1e",  "1e+",   "+1", " 1",
                           "1 ", "0x10", "inf", "nan", "1,5", "1.5.2", "--1"};
  for (const char* text : invalid) {
    // Starting from 5 shows that a failed parse sets the output to zero and does not leave the old
    // value.
    double v = 5;
    EXPECT_FALSE(parse_number_text(text, v)) << text;
    EXPECT_EQ(v, 0.0) << text;
  }
}

TEST(NumberText, OneDecimalAsPrintfWritesIt) {
  // 0.25 is stored exactly and lies halfway between two results, so it tests the rounding rule;
  // 0.35 is not exact and only looks like a tie.
  std::vector<double> values = {
      0.0,   -0.0,        0.05,  0.25,   0.35,     71.6,     -17.77777777777778,
      72.05, 1e15 + 0.25, 1e300, -1e308, HUGE_VAL, -HUGE_VAL};
  // The fixed seed gives the same generator sequence in every run, so a failure can be repeated.
  std::mt19937_64 rng(15);
  std::uniform_real_distribution<double> wide(-1e6, 1e6);
  for (int k = 0; k < 20000; ++k) values.push_back(wide(rng));
  // Multiples of 1/4096 are exact in binary, so this range contains true ties such as 1024/4096 =
  // 0.25.
  for (int k = 0; k < 2000; ++k) values.push_back(std::ldexp(double(rng() % 4096), -12));
  // The longest finite value, -1e308, needs 309 digits plus sign, point, one decimal and the
  // terminator, 313 bytes in all.
  char buffer[400];
  for (double v : values) {
    std::snprintf(buffer, sizeof buffer, "%.1f", v);
    ASSERT_EQ(format_one_decimal(v), buffer) << v;
  }
}

}  // namespace
