/*
 * Converts a number argument when the user gave it in the other temperature unit. The parameter's
 * key and description decide which unit is wanted, and mentions_temperature_unit must then find
 * the same number in the utterance followed by the opposite unit. Without that proof the number's
 * text is returned as it came.
 */
#include "repair/temperature.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "repair/byte_search.h"
#include "repair/number_grounding.h"
#include "repair/number_text.h"
#include "repair/text_utils.h"

namespace {

bool ends_with(const std::string& text, const char* suffix) {
  const std::string s(suffix);
  return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Length of the literal when `text` holds it at `at`, else 0.
size_t literal_at(const std::string& text, size_t at, const char* literal) {
  const size_t n = std::char_traits<char>::length(literal);
  // `at` may equal the text's size, which gives 0, but must not exceed it, or compare throws.
  return text.compare(at, n, literal) == 0 ? n : 0;
}

size_t skip_blanks(const std::string& text, size_t at) {
  while (at < text.size() && text[at] == ' ') ++at;
  return at;
}

// The value rounded half away from zero, clamped to the signed 64-bit range.
std::string integer_text(double value) {
  const double r = std::round(value);
  // The bounds are tested as doubles before the cast, since casting an out-of-range double is
  // undefined. The lowest int64_t is exactly representable, hence "<" there.
  if (r >= 9223372036854775808.0) return std::to_string(std::numeric_limits<int64_t>::max());
  if (r < -9223372036854775808.0) return std::to_string(std::numeric_limits<int64_t>::min());
  return std::to_string(int64_t(r));
}

}  // namespace

bool mentions_temperature_unit(const RepairContext& context, const std::string& number,
                               bool fahrenheit) {
  static const char* const kFahrenheit[] = {"f", "fahrenheit", nullptr};
  static const char* const kCelsius[] = {"c", "celsius", "centigrade", nullptr};
  if (number.empty()) return false;
  const std::string u = to_lower_copy(context.utterance);
  for (uint64_t p = find_bytes(u, number); p != kBytesNotFound;
       p = find_bytes(u, number, p + number.size())) {
    // Skips a match inside a longer number, such as "5" in "25" or "1.5".
    if (p > 0 && (is_ascii_digit(u[p - 1]) || u[p - 1] == '.')) continue;
    size_t q = skip_blanks(u, p + number.size());
    size_t unit = literal_at(u, q, "\xC2\xB0");
    // The plural is tried first; matching "degree" in "degrees f" would leave an "s" that hides
    // the unit.
    if (unit == 0) unit = literal_at(u, q, "degrees");
    if (unit == 0) unit = literal_at(u, q, "degree");
    if (unit > 0) q = skip_blanks(u, q + unit);
    // Twelve bytes hold the longest unit word, ten letters, and the byte after it that the
    // boundary test reads.
    const std::string window = u.substr(q, 12);
    for (const char* const* word = fahrenheit ? kFahrenheit : kCelsius; *word; ++word) {
      const size_t n = std::char_traits<char>::length(*word);
      if (window.compare(0, n, *word) != 0) continue;
      // "20 cups" fails here, and "20 celsius" fails for "c" but passes for "celsius".
      if (window.size() == n || !(is_ascii_letter(window[n]) || is_ascii_digit(window[n])))
        return true;
    }
  }
  return false;
}

std::string convert_temperature_value(const JsonMember& member, const std::string& description,
                                      const std::string& number_text,
                                      const RepairContext& context) {
  const std::string k = to_lower_copy(member.key);
  const std::string d = to_lower_copy(description);
  const bool fahrenheit_param =
      ends_with(k, "_f") || contains(k, "fahrenheit") || contains(d, "fahrenheit");
  const bool celsius_param = ends_with(k, "_c") || contains(k, "celsius") || contains(d, "celsius");
  // Equal flags mean that neither unit or both are named, so no direction can be chosen.
  if (fahrenheit_param == celsius_param) return number_text;
  double x = 0;
  if (!parse_number_text(number_text, x)) return number_text;
  const std::string s = strip_trailing_zeros(number_text);
  const bool integral = s.find('.') == std::string::npos;
  // A Fahrenheit parameter needs the number in Celsius, and the reverse.
  if (!mentions_temperature_unit(context, s, celsius_param)) return number_text;
  // Two roundings, a product and then a sum: never one fused step.
  const double converted = fahrenheit_param ? x * 1.8 + 32.0
                                            : x * 0.5555555555555556 + (-17.77777777777778);
  // NaN must be caught before integer_text, whose range tests it would slip through. For a
  // Fahrenheit parameter, "20" said as Celsius becomes 20 * 1.8 + 32, written "68".
  if (std::isnan(converted)) return number_text;
  if (integral) return integer_text(converted);
  // With one decimal an infinity would be written "inf", no JSON number.
  if (std::isinf(converted)) return number_text;
  return format_one_decimal(converted).substr(0, 31);
}
