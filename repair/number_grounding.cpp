/*
 * Decides whether a number from a call is backed by the user's words. Value and text are first
 * brought to one form, without trailing decimal zeros, then searched as digits, as digits without
 * thousands commas, and last as number words. The search accepts a hit only where it is not part
 * of a longer number. A looser check asks just for a digit or a quantity word.
 */
#include "repair/number_grounding.h"

#include "repair/text_utils.h"
#include "repair/word_lists.h"
#include "runtime/json/json_text.h"

namespace {

// The text with the trailing zeros of each decimal number's fraction
// removed, as strip_trailing_zeros does to a value: a run of digits and dots
// that is digits, one '.', digits. Runs with more dots (versions, addresses,
// dates) are kept as they are.
std::string strip_decimal_zeros(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (!is_ascii_digit(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i, dots = 0;
    while (j < n && (is_ascii_digit(text[j]) || text[j] == '.')) dots += text[j++] == '.';
    std::string run = text.substr(i, j - i);
    // A run starts with a digit, so one dot that is not last means digits on both sides: "21.50"
    // gives "21.5", while "21." ending a sentence and "1.2.30" stay.
    if (dots == 1 && run.back() != '.') run = strip_trailing_zeros(run);
    out += run;
    i = j;
  }
  return out;
}

// The text without each ',' that follows a digit and comes before three
// digits; `removed` tells whether any was left out.
std::string drop_thousands_commas(const std::string& text, bool& removed) {
  std::string out;
  out.reserve(text.size());
  removed = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Looks at the input, not at the output so far, so both commas of "1,000,000" go; "1, 2" keeps
    // its comma.
    if (text[i] == ',' && i > 0 && is_ascii_digit(text[i - 1]) && i + 3 < text.size() &&
        is_ascii_digit(text[i + 1]) && is_ascii_digit(text[i + 2]) && is_ascii_digit(text[i + 3])) {
      removed = true;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string strip_trailing_zeros(const std::string& text) {
  // Without this test "100" would shrink to "1".
  if (text.find('.') == std::string::npos) return text;
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '0') --end;
  if (end > 0 && text[end - 1] == '.') --end;
  return text.substr(0, end);
}

bool find_standalone_number(const std::string& number, const std::string& text) {
  if (number.empty()) return false;
  size_t from = 0;
  while (true) {
    size_t at = text.find(number, from);
    if (at == std::string::npos) return false;
    size_t end = at + number.size();
    bool rejected = false;
    if (at > 0) {
      char before = text[at - 1];
      // Rejects the "5" in "15" and in "2.5", but accepts it in ".5", where no digit stands before
      // the dot.
      rejected =
          is_ascii_digit(before) || (before == '.' && at >= 2 && is_ascii_digit(text[at - 2]));
    }
    if (!rejected && end < text.size()) {
      char after = text[end];
      // A dot counts only with a digit behind it, so "5." at the end of a sentence still matches
      // 5.
      rejected = is_ascii_digit(after) ||
                 (after == '.' && end + 1 < text.size() && is_ascii_digit(text[end + 1]));
    }
    if (!rejected) return true;
    // Moves on past the rejected hit; the number is not empty here, so the loop always advances.
    from = end;
  }
}

bool is_number_grounded(const std::string& text, const std::string& value) {
  const std::string v = strip_trailing_zeros(squash_text(value));
  if (v.empty()) return true;
  const std::string normal = strip_decimal_zeros(text);
  // Searched with the commas still in place first, so 200 is found in "1,200"; 1200 needs the
  // second search below.
  if (find_standalone_number(v, normal)) return true;
  if (!normal.empty()) {
    bool removed = false;
    std::string plain = drop_thousands_commas(normal, removed);
    if (removed && find_standalone_number(v, plain)) return true;
  }
  for (uint32_t i = 0; i < number_word_pairs.pair_count(); ++i) {
    WordPair pair = number_word_pairs.pair(i);
    // The key is compared with the stripped value, so "12.0" also meets the key "12". A word that
    // is not found does not end the loop, since a later pair may have the same key.
    if (v == pair.key && text.find(pair.value) != std::string::npos) return true;
  }
  return false;
}

bool has_quantity_word(const RepairContext& context) {
  for (const std::string& word : split_words(context.utterance))
    if (in_word_list(quantity_words, to_lower_copy(word))) return true;
  return false;
}

bool has_number_evidence(const std::string& text, const RepairContext& context) {
  // One digit settles it; otherwise the answer rests on the utterance alone, whatever `text`
  // holds.
  for (char c : text)
    if (is_ascii_digit(c)) return true;
  return has_quantity_word(context);
}
