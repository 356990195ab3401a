/*
 * Reads decimal integers whose digits may run past the result type, capping during accumulation so
 * that no step overflows. The two signed readers skip leading blanks and share read_signed_digits,
 * which moves their position forward; one clamps what it got, the other insists on digits and on
 * having used up the text. The unsigned reader saturates by its own test.
 */
#include "app/decimal_text.h"

#include <algorithm>
#include <limits>

namespace {

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leading_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An optional sign and the digits after it, from `at` on. The magnitude
// stops growing at 2^32, so a value outside the 32-bit range stays outside
// it; `digits` counts the digits read.
int64_t read_signed_digits(std::string_view text, size_t& at, size_t& digits) {
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // The cap keeps the next step in range too: 2^32 * 10 + 9 is far below the int64_t maximum.
  constexpr int64_t cap = int64_t(1) << 32;
  int64_t magnitude = 0;
  digits = 0;
  for (; at < text.size() && is_digit(text[at]); ++at, ++digits)
    magnitude = std::min(cap, magnitude * 10 + (text[at] - '0'));
  return negative ? -magnitude : magnitude;
}

}  // namespace

int32_t read_leading_int(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && is_leading_blank(text[at])) ++at;
  size_t digits = 0;
  return int32_t(std::clamp(read_signed_digits(text, at, digits), kInt32Min, kInt32Max));
}

bool parse_whole_int(std::string_view text, int32_t& value) {
  size_t at = 0;
  while (at < text.size() && is_leading_blank(text[at])) ++at;
  size_t digits = 0;
  const int64_t v = read_signed_digits(text, at, digits);
  // The caller's value is written only after this test. "12 " fails because reading stops at
  // position 2 of 3.
  if (digits == 0 || at != text.size() || v < kInt32Min || v > kInt32Max) return false;
  value = int32_t(v);
  return true;
}

bool parse_plain_decimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    const uint64_t d = uint64_t(c - '0');
    // Dividing first tests the bound without overflowing. Once v is the maximum, each later digit
    // keeps it there.
    v = v > (max - d) / 10 ? max : v * 10 + d;
  }
  value = v;
  return true;
}
