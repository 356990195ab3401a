/*
 * Brings free-text values closer to what the user typed. The pipeline chains the steps for strings
 * without enum: quoted span first, then letter case, then the initial capital, each taking the
 * previous result. They share no state and return the value unchanged when their conditions fail.
 */
#include "repair/span_case.h"

#include "repair/byte_search.h"
#include "repair/device_target.h"
#include "repair/text_utils.h"

namespace {

// Trimmed for comparison only; the span returned loses just ",; " at its ends and so keeps a final
// "." or "?".
const char* const kPassageEnds = " \t\n.,!?:;";

uint64_t count_capitals(const std::string& text) {
  uint64_t count = 0;
  for (char c : text) count += c >= 'A' && c <= 'Z';
  return count;
}

}  // namespace

std::string align_with_quoted_span(const std::string& value,
                                   const std::vector<std::string>& quoted_spans) {
  if (trim_chars(value, " \t").empty()) return value;
  // The same passage spelled differently.
  const std::string key = to_lower_copy(trim_chars(value, kPassageEnds));
  for (const std::string& span : quoted_spans)
    if (to_lower_copy(trim_chars(span, kPassageEnds)) == key && span != value)
      return trim_chars(span, ",; ");
  // A clipped beginning of a passage.
  std::string prefix = to_lower_copy(value);
  while (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == '.')) prefix.pop_back();
  // "Meet me at noon" has 15 bytes, so a span must have 24 to 30: "Meet me at noon by the gate",
  // with 27, replaces it.
  for (const std::string& span : quoted_spans)
    if (span.size() > value.size() + 8 && span.size() <= 2 * value.size() &&
        to_lower_copy(span.substr(0, prefix.size())) == prefix)
      return trim_chars(span, ",; ");
  return value;
}

std::string restore_letter_case(const std::string& value, const RepairContext& context,
                                const std::string& description) {
  if (value.size() < 4) return value;
  bool letter = false, lower = false, upper = false, blank_or_at = false;
  for (char c : value) {
    letter = letter || is_ascii_letter(c);
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
    blank_or_at = blank_or_at || c == ' ' || c == '@';
  }
  // A single word in one case, such as "paris", stops here, while "new york" goes on because of
  // its blank.
  if (!letter || !(blank_or_at || (lower && upper))) return value;
  if (!description.empty() && contains_bytes(description, value)) return value;
  // The offset is found in a lower-cased copy but used on the original, so to_lower_copy must keep
  // byte positions.
  const uint64_t at = find_bytes(to_lower_copy(context.utterance), to_lower_copy(value));
  if (at == kBytesNotFound) return value;
  const std::string candidate = context.utterance.substr(at, value.size());
  return candidate != value && count_capitals(candidate) > count_capitals(value) ? candidate
                                                                                 : value;
}

std::string capitalize_title_value(const JsonMember& member, const std::string& value) {
  if (value.empty() || value[0] < 'a' || value[0] > 'z' ||
      !is_message_param(to_lower_copy(member.key)))
    return value;
  std::string out = value;
  out[0] = char(out[0] - 'a' + 'A');
  return out;
}

bool key_contains(const JsonMember& member, const char* word) {
  if (!word || !*word) return true;
  return to_lower_copy(member.key).find(word) != std::string::npos;
}
