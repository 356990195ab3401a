/*
 * Compares phone numbers by their digits alone while keeping the user's own writing for the
 * result. A value must first pass the key and shape tests. The utterance is then cut into
 * candidate stretches, and two passes over them look for a fuller number and then for the same
 * digits in another form. Any failed test hands the value back untouched.
 */
#include "repair/phone_numbers.h"

#include <cstring>

#include "repair/byte_search.h"
#include "repair/text_utils.h"

namespace {

std::string digit_string(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (is_ascii_digit(c)) digits.push_back(c);
  return digits;
}

// strchr also finds the terminator of the set, so without the first test a NUL byte would count as
// a member.
bool in_bytes(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// A phone number as a value may be written: an optional '+' or '(', a
// digit, then digits, blanks, apostrophes, parentheses, hyphens and full
// stops.
bool has_phone_shape(const std::string& value) {
  uint64_t i = value.empty() || (value[0] != '+' && value[0] != '(') ? 0 : 1;
  if (i >= value.size() || !is_ascii_digit(value[i])) return false;
  for (; i < value.size(); ++i)
    if (!in_bytes(value[i], "0123456789 '()-.")) return false;
  return true;
}

}  // namespace

bool is_phone_key(const std::string& key) {
  const std::string k = to_lower_copy(key);
  for (const char* word : {"phone", "mobile", "tel", "number", "fax"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

std::vector<std::string> find_phone_numbers(const std::string& text) {
  std::vector<std::string> numbers;
  const uint64_t n = text.size();
  uint64_t i = 0;
  while (i < n) {
    if (text[i] != '(' && text[i] != '+' && !is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    uint64_t j = i + (text[i] == '+' ? 1 : 0);
    if (j < n && text[j] == '(') ++j;
    if (j >= n || !is_ascii_digit(text[j])) {
      // Moves past the sign, or past both in "+(", so the scan advances even when no digit
      // follows.
      i = j > i + 1 ? j : i + 1;
      continue;
    }
    uint64_t k = j;
    while (k < n && in_bytes(text[k], "0123456789 ()-.")) ++k;
    while (!is_ascii_digit(text[k - 1])) --k;  // text[j] is a digit
    const std::string stretch = text.substr(i, k - i);
    // Six bare digits are too short, but "123 456" passes with seven bytes and six digits.
    if (stretch.size() > 6 && digit_string(stretch).size() >= 6) numbers.push_back(stretch);
    i = k;
  }
  return numbers;
}

std::string restore_phone_number(const JsonMember& member, const std::string& value,
                                 const RepairContext& context) {
  const std::string trimmed = trim_chars(value, " \t");
  if (trimmed.empty() || !is_phone_key(member.key)) return value;
  const std::string digits = digit_string(value);
  if (digits.empty() || !has_phone_shape(trimmed)) return value;

  const std::vector<std::string> candidates = find_phone_numbers(context.utterance);
  const std::string* longer = nullptr;
  uint64_t longer_digits = 0;
  for (const std::string& candidate : candidates) {
    const std::string d = digit_string(candidate);
    // Value "555 0123" has digits 5550123, which lie inside 12125550123 from "+1 (212) 555-0123",
    // so that stretch is returned. The strict comparison with longer_digits keeps the earlier of
    // two equally long candidates.
    if (d.size() > digits.size() && d.size() > longer_digits && contains_bytes(d, digits)) {
      longer = &candidate;
      longer_digits = d.size();
    }
  }
  if (longer) return *longer;
  for (const std::string& candidate : candidates)
    if (candidate != value && digit_string(candidate) == digits) return candidate;
  return value;
}
