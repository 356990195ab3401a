#include "repair/number_text.h"

#include <charconv>
#include <system_error>

#include "repair/text_utils.h"
#include "runtime/json/json_canonical.h"

namespace {

// True when the whole text has the shape of a JSON number.
bool is_number_shape(const std::string& text) {
  size_t i = 0, n = text.size();
  if (i < n && text[i] == '-') ++i;
  size_t digits = i;
  while (i < n && is_ascii_digit(text[i])) ++i;
  if (i == digits) return false;
  if (i < n && text[i] == '.') {
    size_t fraction = ++i;
    while (i < n && is_ascii_digit(text[i])) ++i;
    if (i == fraction) return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent = i;
    while (i < n && is_ascii_digit(text[i])) ++i;
    if (i == exponent) return false;
  }
  return i == n;
}

}  // namespace

bool parse_number_text(const std::string& text, double& value) {
  value = 0;
  if (!is_number_shape(text)) return false;
  bool overflow = false;
  value = read_decimal_prefix(text, overflow);
  return true;
}

std::string format_one_decimal(double value) {
  // Room for the widest fixed text of a double: a sign, 309 integer digits,
  // the '.' and one decimal.
  char buffer[330];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  if (result.ec != std::errc()) return std::string();
  return std::string(buffer, result.ptr);
}
