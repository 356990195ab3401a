// Decimal integers in options and request fields: atoi's reading without
// its undefined overflow, and the strict forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/decimal_text.h"

namespace {

// Reading stops at the first character that cannot extend the number, and a sign must touch its
// digits, so "- 5" gives 0.
TEST(DecimalText, LeadingIntReadsAsAtoiAndSaturates) {
  const std::pair<std::string, int32_t> cases[] = {
      {"64", 64}, {"  -12abc", -12}, {"+7", 7}, {"\t\n 3", 3}, {"abc", 0}, {"", 0}, {"\"64\"", 0},
      {"- 5", 0}, {"2147483647", 2147483647}, {"2147483648", 2147483647},
      {"99999999999999999999", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"-99999999999999999999", -2147483647 - 1},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(read_leading_int(text), value) << text;
}

TEST(DecimalText, WholeIntAndPlainDecimalRefuseAnythingElse) {
  int32_t v = 0;
  EXPECT_TRUE(parse_whole_int("2", v));
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(parse_whole_int(" -3", v));
  EXPECT_EQ(v, -3);
  EXPECT_TRUE(parse_whole_int("-2147483648", v));
  // Written as a subtraction because 2147483648 does not fit in an int before the minus applies.
  EXPECT_EQ(v, -2147483647 - 1);
  // Leading space is accepted but trailing space is not. 4294967298 is 2^32 + 2, which would pass
  // as 2 if cut to 32 bits before the range check.
  for (const char* bad : {"", " ", "3x", "3 ", "x3", "+", "2147483648", "4294967298", "-2147483649"})
    EXPECT_FALSE(parse_whole_int(bad, v)) << bad;

  uint64_t u = 0;
  EXPECT_TRUE(parse_plain_decimal("0012", u));
  EXPECT_EQ(u, 12u);
  EXPECT_TRUE(parse_plain_decimal("18446744073709551615", u));
  EXPECT_EQ(u, UINT64_MAX);
  // One past the maximum still succeeds and saturates, whereas parse_whole_int refuses values out
  // of range.
  EXPECT_TRUE(parse_plain_decimal("18446744073709551616", u));
  EXPECT_EQ(u, UINT64_MAX);
  for (const char* bad : {"", "+1", "-1", " 1", "1 ", "1.0"}) EXPECT_FALSE(parse_plain_decimal(bad, u)) << bad;
}

}  // namespace
