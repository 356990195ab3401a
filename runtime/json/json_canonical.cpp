/*
 * Rewrites a JSON value as canonical text in one pass, without building a tree.
 * canonicalize_at_depth picks a branch by the first byte and recurses through the array and object
 * routines, which share one cursor into the input and one output string that is only appended to.
 * Strings are decoded and escaped again, numbers go through canonical_json_number, and object
 * members keep their order and any repeated keys. On failure the output may hold a partial value,
 * so a caller must discard it.
 */
#include "runtime/json/json_canonical.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "runtime/json/json_value.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A number token ends at the first byte outside this set, such as a comma, a bracket or a blank.
bool is_number_byte(char c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

void skip_blanks(const std::string& text, uint64_t& pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
}

bool starts_with_at(const std::string& text, uint64_t pos, const char* literal) {
  size_t n = std::strlen(literal);
  // The position is checked first because the unsigned subtraction would wrap if it lay past the
  // end.
  return pos <= text.size() && text.size() - pos >= n && text.compare(pos, n, literal) == 0;
}

}  // namespace

// Finds the longest decimal prefix by hand and converts just that range; text after it is ignored,
// and a token without digits gives 0. The sign is handled apart because std::from_chars refuses a
// leading plus.
double read_decimal_prefix(const std::string& token, bool& overflow) {
  overflow = false;
  const char* s = token.data();
  const char* end = s + token.size();
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-')) {
    negative = *s == '-';
    ++s;
  }
  const char* p = s;
  // Counts all mantissa digits, those before the point, and the index of the first nonzero one, or
  // -1 if there is none. For 0.05 these are 3, 1 and 2.
  int64_t digits = 0, int_digits = 0, first_nonzero = -1;
  while (p < end && is_digit(*p)) {
    if (first_nonzero < 0 && *p != '0') first_nonzero = digits;
    ++p, ++digits, ++int_digits;
  }
  if (p < end && *p == '.') {
    ++p;
    while (p < end && is_digit(*p)) {
      if (first_nonzero < 0 && *p != '0') first_nonzero = digits;
      ++p, ++digits;
    }
  }
  if (digits == 0) return 0.0;
  int64_t exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    bool exp_negative = false;
    if (q < end && (*q == '+' || *q == '-')) {
      exp_negative = *q == '-';
      ++q;
    }
    // The exponent belongs to the prefix only if a digit follows: "2e+" leaves p before the e and
    // reads as 2.
    if (q < end && is_digit(*q)) {
      while (q < end && is_digit(*q)) {
        // The value stops growing at a billion or more, so a long exponent cannot overflow the
        // integer, while its remaining digits are still consumed.
        if (exponent < 1000000000) exponent = exponent * 10 + (*q - '0');
        ++q;
      }
      if (exp_negative) exponent = -exponent;
      p = q;
    }
  }
  double value = 0.0;
  auto result = std::from_chars(s, p, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range either way: the decimal exponent of the leading digit
    // tells an overflow (to infinity) from an underflow (to zero).
    int64_t lead = first_nonzero < 0 ? -1 : int_digits - 1 - first_nonzero + exponent;
    // For 1e400 the lead is 1 - 1 - 0 + 400 = 400, an overflow; for 0.001e-400 it is 1 - 1 - 3 -
    // 400 = -403, which becomes zero.
    if (lead > 0) {
      overflow = true;
      value = HUGE_VAL;
    } else {
      value = 0.0;
    }
  } else if (result.ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

namespace {

std::string format_double(double v, std::chars_format format, int precision) {
  char buffer[128];
  // std::to_chars writes no terminating null, so the string is built from the end pointer it
  // returns.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v, format, precision);
  if (result.ec != std::errc()) return std::string();
  return std::string(buffer, result.ptr);
}

std::string canonical_float(const std::string& token) {
  bool overflow = false;
  double v = read_decimal_prefix(token, overflow);
  // A value past the double range has no finite canonical form: the token
  // is kept as it was written.
  if (overflow || !std::isfinite(v)) return token;

  // Looks for the fewest significant digits that read back as the same double. Seventeen are
  // enough for any double, so that is the fallback when 1 to 16 fail. For "0.10" one digit already
  // works.
  int precision = 17;
  for (int p = 1; p <= 16; ++p) {
    std::string g = format_double(v, std::chars_format::general, p);
    double back = 0.0;
    auto result = std::from_chars(g.data(), g.data() + g.size(), back, std::chars_format::general);
    if (result.ec == std::errc() && back == v) {
      precision = p;
      break;
    }
  }
  // Scientific precision counts the digits after the point, hence one less than the significant
  // digits.
  std::string s = format_double(v, std::chars_format::scientific, precision - 1);
  bool negative = !s.empty() && s[0] == '-';
  size_t e_at = s.find('e');
  if (e_at == std::string::npos) return token;  // cannot happen for finite values
  int exponent = 0;
  // std::from_chars accepts a minus but not a plus, so only the plus is skipped.
  std::from_chars(s.data() + e_at + 1 + (s[e_at + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  // Keeps the bare digits without point or trailing zeros, but leaves at least one, so that zero
  // still yields "0".
  std::string digits;
  for (size_t i = 0; i < e_at; ++i)
    if (is_digit(s[i])) digits.push_back(s[i]);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = int(digits.size());

  std::string out;
  if (negative) out.push_back('-');
  // Exponents from -4 to 15 are written in plain notation, and the digit count decides where the
  // point falls. Digits 15 with exponent 3 give 1500.0, digits 5 with exponent -2 give 0.05, and
  // digits 125 with exponent 1 give 12.5.
  if (exponent >= -4 && exponent <= 15) {
    if (exponent >= n - 1) {
      out += digits;
      out.append(size_t(exponent - n + 1), '0');
      out += ".0";
    } else if (exponent < 0) {
      out += "0.";
      out.append(size_t(-exponent - 1), '0');
      out += digits;
    } else {
      out.append(digits, 0, size_t(exponent + 1));
      out.push_back('.');
      out.append(digits, size_t(exponent + 1), std::string::npos);
    }
  } else {
    out.push_back(digits[0]);
    if (n >= 2) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    char tail[16];
    // The exponent has a sign and at least two digits, as in 1e+16 or 1.5e-07.
    std::snprintf(tail, sizeof tail, "e%+03d", exponent);  // integer only: locale-free
    out += tail;
  }
  return out;
}

bool canonicalize_at_depth(const std::string& text, uint64_t& pos, std::string& out, int depth);

bool canonicalize_array(const std::string& text, uint64_t& pos, std::string& out, int depth) {
  out.push_back('[');
  ++pos;
  skip_blanks(text, pos);
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
    out.push_back(']');
    return true;
  }
  for (;;) {
    // A value is required after each comma, so "[1,]" fails here when the bracket is found in its
    // place.
    if (!canonicalize_at_depth(text, pos, out, depth + 1)) return false;
    skip_blanks(text, pos);
    if (pos >= text.size()) return false;
    char c = text[pos];
    if (c == ',') {
      ++pos;
      out.push_back(',');
      continue;
    }
    if (c == ']') {
      ++pos;
      out.push_back(']');
      return true;
    }
    return false;
  }
}

bool canonicalize_object(const std::string& text, uint64_t& pos, std::string& out, int depth) {
  out.push_back('{');
  ++pos;
  skip_blanks(text, pos);
  if (pos < text.size() && text[pos] == '}') {
    ++pos;
    out.push_back('}');
    return true;
  }
  std::string key;
  for (;;) {
    skip_blanks(text, pos);
    // The literal parser appends to its output, so the previous member's key must be cleared
    // first.
    key.clear();
    if (!parse_json_string_literal(text, pos, key)) return false;
    write_canonical_json_string(out, key);
    skip_blanks(text, pos);
    if (pos >= text.size() || text[pos] != ':') return false;
    ++pos;
    out.push_back(':');
    if (!canonicalize_at_depth(text, pos, out, depth + 1)) return false;
    skip_blanks(text, pos);
    if (pos >= text.size()) return false;
    char c = text[pos];
    if (c == '}') {
      ++pos;
      out.push_back('}');
      return true;
    }
    if (c == ',') {
      ++pos;
      out.push_back(',');
      continue;
    }
    return false;
  }
}

// `depth` counts the containers enclosing the value at `pos`; past the
// parser's limit the value is refused, which also bounds the recursion.
bool canonicalize_at_depth(const std::string& text, uint64_t& pos, std::string& out, int depth) {
  skip_blanks(text, pos);
  if (pos >= text.size()) return false;
  // The outermost value has depth 0, and a scalar inside three nested arrays has depth 3. Scalars
  // are held to the limit too.
  if (depth > kJsonMaxDepth) return false;
  char c = text[pos];
  if (c == '[') return canonicalize_array(text, pos, out, depth);
  if (c == '{') return canonicalize_object(text, pos, out, depth);
  if (c == '"') {
    std::string bytes;
    if (!parse_json_string_literal(text, pos, bytes)) return false;
    write_canonical_json_string(out, bytes);
    return true;
  }
  if (c == 'I' || c == 'N' || c == 'f' || c == 'n' || c == 't' ||
      (c == '-' && starts_with_at(text, pos, "-Infinity"))) {
    static const char* const kLiterals[] = {"true", "false", "null", "NaN", "Infinity", "-Infinity"};
    for (const char* literal : kLiterals) {
      // What follows the literal is not examined here: in "[truex]" the array routine fails on the
      // x, while after an outermost value the rest is left to the caller.
      if (starts_with_at(text, pos, literal)) {
        out += literal;
        pos += std::strlen(literal);
        return true;
      }
    }
    return false;
  }
  uint64_t start = pos;
  uint64_t p = pos;
  if (p < text.size() && text[p] == '-') ++p;
  while (p < text.size() && is_number_byte(text[p])) ++p;
  // No byte was taken, so the character cannot start any value.
  if (p == start) return false;
  pos = p;
  out += canonical_json_number(text.substr(start, p - start));
  return true;
}

}  // namespace

// The spelling decides the kind: a point or an exponent sends the token through a double, while a
// plain integer keeps its digits and loses no precision however long it is. Thus 1 and 1.0 stay
// distinct.
std::string canonical_json_number(const std::string& token) {
  if (token.find_first_of(".eE") != std::string::npos) return canonical_float(token);
  size_t first = token.find_first_not_of('-');
  // Nothing but zeros after the minus, as in "-0" or "000", becomes a single "0".
  if (first != std::string::npos && token.find_first_not_of('0', first) == std::string::npos)
    return "0";
  return token;
}

bool canonicalize_json_value(const std::string& text, uint64_t& position, std::string& out) {
  return canonicalize_at_depth(text, position, out, 0);
}

// Moves the position only on success, to just past the closing quote. Decoded bytes are appended
// to the output, where they remain even if a later escape fails. Unescaped bytes are copied as
// they are.
bool parse_json_string_literal(const std::string& text, uint64_t& position, std::string& out) {
  uint64_t p = position;
  const uint64_t n = text.size();
  if (p >= n || text[p] != '"') return false;
  ++p;
  while (p < n) {
    char c = text[p];
    if (c == '"') {
      position = p + 1;
      return true;
    }
    if (c != '\\') {
      out.push_back(c);
      ++p;
      continue;
    }
    if (p + 1 >= n) return false;
    char e = text[p + 1];
    switch (e) {
      // Here continue resumes the outer loop; only the u case breaks out of the switch to reach
      // the hex decoding below.
      case '"': case '/': case '\\': out.push_back(e); p += 2; continue;
      case 'b': out.push_back('\b'); p += 2; continue;
      case 'f': out.push_back('\f'); p += 2; continue;
      case 'n': out.push_back('\n'); p += 2; continue;
      case 'r': out.push_back('\r'); p += 2; continue;
      case 't': out.push_back('\t'); p += 2; continue;
      case 'u': break;
      default: return false;
    }
    int32_t unit = parse_hex4(text, p + 2);
    if (unit < 0) return false;
    p += 6;
    uint32_t cp = uint32_t(unit);
    // A high surrogate joins a low one that follows directly: D83D and DE00 give 0x10000 + 0xF400
    // + 0x200 = 0x1F600. Without a matching low half it is passed on alone, and the next escape is
    // read in its own round.
    if (unit >= 0xD800 && unit <= 0xDBFF && p + 1 < n && text[p] == '\\' && text[p + 1] == 'u') {
      int32_t low = parse_hex4(text, p + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
        p += 6;
      }
    }
    append_utf8(out, cp);
  }
  // The text ended before a closing quote.
  return false;
}

void write_canonical_json_string(std::string& out, const std::string& bytes) {
  write_json_string(out, bytes);
}
