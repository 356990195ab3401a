#include "repair/place_values.h"

#include "repair/byte_search.h"
#include "repair/word_lists.h"

namespace {

const std::string kNoWord;

// A first byte that is an ASCII capital, a digit or 0x80 and above.
bool is_capitalised(const std::string& text) {
  if (text.empty()) return false;
  uint8_t c = uint8_t(text[0]);
  return (c >= 'A' && c <= 'Z') || is_ascii_digit(char(c)) || c >= 0x80;
}

// The lower-cased word i, or the empty word beyond the last one.
const std::string& word_at(const UtteranceWords& words, uint64_t i) {
  return i < words.words.size() ? words.words[i] : kNoWord;
}

// What separates token i from token i + 1 (i + 1 below the token count).
std::string gap_after(const UtteranceWords& words, uint64_t i) {
  const uint64_t from = words.tokens[i].end;
  return words.text.substr(from, words.tokens[i + 1].begin - from);
}

bool ends_sentence(const std::string& gap) {
  return gap.find_first_of(".!?;") != std::string::npos;
}

bool is_map_word(const std::string& word) { return word == "map" || word == "maps"; }

bool is_inner_filler_word(const std::string& word) {
  return word_in_set(
      word, {"a",       "an", "the", "in",  "at", "on", "of", "is",  "near", "that", "which",
             "located", "de", "del", "des", "du", "el", "la", "las", "le",   "les",  "los"});
}

bool is_trailing_stop_word(const std::string& word) {
  return word_in_set(word, {"in", "at", "on", "near", "a", "an", "the", "is", "and", "of", "by",
                            "to", "or", "for", "with", "located", "which", "that"});
}

// The length of the curly quote mark (U+2018, U+2019, U+201C, U+201D) at
// offset i, or 0.
uint64_t curly_quote_at(const std::string& text, uint64_t i) {
  if (i + 3 > text.size() || uint8_t(text[i]) != 0xE2 || uint8_t(text[i + 1]) != 0x80) return 0;
  uint8_t c = uint8_t(text[i + 2]);
  return c == 0x98 || c == 0x99 || c == 0x9C || c == 0x9D ? 3 : 0;
}

// A gap with a closing mark in it: an apostrophe, a double quote, U+2019
// or U+201D.
bool has_closing_quote(const std::string& gap) {
  return gap.find_first_of("'\"") != std::string::npos || contains_bytes(gap, "\xE2\x80\x99") ||
         contains_bytes(gap, "\xE2\x80\x9D");
}

// Nothing but apostrophes, double quotes and curly quote marks (or nothing).
bool only_quote_marks(const std::string& text) {
  for (uint64_t i = 0; i < text.size();) {
    if (text[i] == '\'' || text[i] == '"') {
      ++i;
    } else if (uint64_t len = curly_quote_at(text, i)) {
      i += len;
    } else {
      return false;
    }
  }
  return true;
}

// Whether the character at offset k can continue a word: an ASCII letter
// or digit, or a non-ASCII character other than U+00A0..U+00BF and
// U+2000..U+207F (a sequence cut off by the end of the text counts).
bool continues_word(const std::string& text, uint64_t k) {
  if (k >= text.size()) return false;
  uint8_t c = uint8_t(text[k]);
  if (c < 0x80) return is_ascii_letter(char(c)) || is_ascii_digit(char(c));
  if (c == 0xC2 && k + 1 < text.size()) {
    uint8_t next = uint8_t(text[k + 1]);
    return next < 0xA0 || next > 0xBF;
  }
  if (c == 0xE2 && k + 2 < text.size()) {
    uint8_t next = uint8_t(text[k + 1]);
    return next != 0x80 && next != 0x81;
  }
  return true;
}

// The text without quote marks; an apostrophe between a word byte and a
// word character stays ("Joe's").
std::string drop_quote_marks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (uint64_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      ++i;
    } else if (uint64_t len = curly_quote_at(text, i)) {
      i += len;
    } else if (c == '\'') {
      const bool inside = i > 0 &&
                          (is_ascii_letter(text[i - 1]) || is_ascii_digit(text[i - 1]) ||
                           uint8_t(text[i - 1]) >= 0x80) &&
                          continues_word(text, i + 1);
      if (inside) out.push_back(c);
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Every hit of `pattern` in the lower-cased text replaced by `replacement`,
// the search going on after each inserted replacement.
std::string replace_clause(const std::string& text, const std::string& pattern,
                           const std::string& replacement) {
  const std::string lower = to_lower_copy(text);
  std::string out;
  uint64_t from = 0;
  for (uint64_t hit; (hit = find_bytes(lower, pattern, from)) != kBytesNotFound;) {
    out.append(text, from, hit - from);
    out += replacement;
    from = hit + pattern.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The text with `pattern` removed until none is left, both sides closing
// up after each removal. The patterns used here have no border (no proper
// prefix that is also a suffix), so the order of the removals does not
// change the result, and one pass with a stack of kept bytes gives what
// searching again from the start after each removal gives.
std::string remove_repeatedly(const std::string& text, const std::string& pattern) {
  const uint64_t m = pattern.size();
  const std::vector<uint64_t> border = pattern_borders(pattern);
  std::string out;
  std::vector<uint64_t> matched_after;  // pattern bytes matched at the end of out[0..k]
  for (char c : text) {
    uint64_t matched = matched_after.empty() ? 0 : matched_after.back();
    while (matched > 0 && c != pattern[matched]) matched = border[matched - 1];
    if (c == pattern[matched]) ++matched;
    out.push_back(c);
    matched_after.push_back(matched);
    if (matched == m) {
      out.resize(out.size() - m);
      matched_after.resize(matched_after.size() - m);
    }
  }
  return out;
}

// The first start whose walk takes every value word in order, skipping
// the inner filler words of the utterance that do not match: its first
// and last tokens. The walks from all starts run side by side; two walks
// that wait for the same value word at the same token have the same
// future, so only the earlier one is kept, and at most one walk per value
// word is alive.
bool locate_value(const UtteranceWords& words, const std::vector<std::string>& value_words,
                  uint64_t& first, uint64_t& last) {
  struct Walk {
    uint64_t start;
    uint64_t next;  // the value word it waits for
  };
  const uint64_t n = words.words.size(), m = value_words.size();
  std::vector<Walk> alive, kept;  // ascending starts, descending `next`
  bool found = false;
  for (uint64_t c = 0; c < n; ++c) {
    if (found && alive.empty()) break;
    const std::string& word = words.words[c];
    const bool filler = is_inner_filler_word(word);
    kept.clear();
    for (Walk walk : alive) {
      if (word == value_words[walk.next]) {
        if (++walk.next == m) {
          // Walks after this one started later.
          first = walk.start;
          last = c;
          found = true;
          break;
        }
      } else if (!filler) {
        continue;
      }
      if (kept.empty() || kept.back().next != walk.next) kept.push_back(walk);
    }
    if (!found && word == value_words[0]) {
      if (m == 1) {
        first = last = c;
        found = true;
      } else if (kept.empty() || kept.back().next != 1) {
        kept.push_back(Walk{c, 1});
      }
    }
    alive.swap(kept);
  }
  return found;
}

}  // namespace

UtteranceWords make_utterance_words(const std::string& text) {
  UtteranceWords words;
  words.text = text;
  words.tokens = tokenize_with_offsets(text);
  words.words.reserve(words.tokens.size());
  for (const Token& t : words.tokens) words.words.push_back(to_lower_copy(t.text));
  return words;
}

bool is_place_preposition(const std::string& word) {
  return word_in_set(word, {"at", "in", "on", "near"});
}

bool is_relative_word(const std::string& word) {
  return word_in_set(word, {"is", "which", "that", "located"});
}

bool is_calendar_or_unit_word(const std::string& word) {
  return in_word_list(calendar_unit_words, word);
}

bool is_place_word(const std::string& word) {
  return word_in_set(
      word, {"room", "location", "place", "venue", "area", "zone", "city", "site", "region"});
}

bool is_location_param_name(const std::string& key) {
  return word_in_set(key, {"location", "address", "destination", "place", "venue", "where"});
}

bool mentions_location_intent(const std::string& text) {
  std::string rest = remove_repeatedly(to_lower_copy(text), "email address");
  rest = remove_repeatedly(rest, "e-mail address");
  for (const Token& t : tokenize_with_offsets(rest))
    if (word_in_set(t.text, {"location", "address", "place", "map", "maps", "navigate",
                             "directions", "venue", "geo"}))
      return true;
  return false;
}

bool is_location_like_key(const std::string& key, const std::string& description,
                          const std::string& tool_context) {
  const std::string k = to_lower_copy(key);
  for (const char* word : non_place_key_words)
    if (k.find(word) != std::string::npos) return false;
  if (k.size() >= 2 && k.compare(k.size() - 2, 2, "id") == 0) return false;
  if (k == "query")
    return mentions_location_intent(description) || mentions_location_intent(tool_context);
  return is_location_param_name(k) || mentions_location_intent(description);
}

bool is_location_like_key(const JsonMember& member, const std::string& description,
                          const std::string& tool_context) {
  return is_location_like_key(member.key, description, tool_context);
}

bool is_year_or_clock_token(const std::string& t) {
  if (t.size() == 4 && is_ascii_digit(t[0]) && is_ascii_digit(t[1]) && is_ascii_digit(t[2]) &&
      is_ascii_digit(t[3]) && (t.compare(0, 2, "19") == 0 || t.compare(0, 2, "20") == 0))
    return true;
  if (t.empty() || !is_ascii_digit(t[0])) return false;
  uint64_t k = 1;
  if (k < t.size() && is_ascii_digit(t[k])) ++k;
  const std::string rest = to_lower_copy(t.substr(k, 2));
  return rest == "am" || rest == "pm" || (!rest.empty() && rest[0] == ':');
}

bool ends_place_phrase(const UtteranceWords& words, uint64_t i) {
  if (i + 1 >= words.words.size()) return true;
  if (ends_sentence(gap_after(words, i))) return true;
  const std::string& next = words.words[i + 1];
  if (in_word_list(phrase_terminators, next)) return true;
  if (next != "on") return false;
  const std::string& w2 = word_at(words, i + 2);
  const std::string& w3 = word_at(words, i + 3);
  return is_map_word(w2) || (w2 == "the" && is_map_word(w3)) || (w2 == "a" && w3 == "map");
}

uint64_t extend_address_phrase(const UtteranceWords& words, uint64_t start, bool& street,
                               bool& comma_part, uint64_t& taken) {
  street = comma_part = false;
  taken = 0;
  uint64_t idx = start;
  while (idx + 1 < words.words.size()) {
    const std::string gap = gap_after(words, idx);
    if (ends_sentence(gap)) break;
    const std::string& w = words.words[idx + 1];
    if (in_word_list(phrase_terminators, w)) break;
    const std::string t = trim_chars(gap, " \t\n");
    const bool comma_step = t == ",";
    if (!comma_step && !t.empty()) break;
    const std::string& text = words.tokens[idx + 1].text;
    const bool is_street = in_word_list(street_words, w);
    const bool take = (is_capitalised(text) && !is_calendar_or_unit_word(w) &&
                       (text.size() > 1 || is_ascii_digit(text[0]))) ||
                      is_street || (in_word_list(address_connectors, w) && taken >= 1);
    if (!take) break;
    if (is_street) street = true;
    if (comma_step && is_capitalised(text)) comma_part = true;
    ++taken;
    ++idx;
  }
  return idx;
}

std::string clean_location_value(const std::string& value) {
  std::string text = " " + drop_quote_marks(value) + " ";
  for (uint32_t p = 0; p < relative_clause_replacements.pair_count(); ++p) {
    const WordPair pair = relative_clause_replacements.pair(p);
    text = replace_clause(text, pair.key, pair.value);
  }
  std::vector<std::string> words = split_whitespace(text);
  auto bare = [](const std::string& word) { return trim_chars(word, ",."); };
  const uint64_t n = words.size();
  if (n >= 3) {
    const std::string a = to_lower_copy(bare(words[n - 3]));
    const std::string b = to_lower_copy(bare(words[n - 2]));
    const std::string c = to_lower_copy(bare(words[n - 1]));
    if (a == "on" && (b == "a" || b == "the") && is_map_word(c)) words.resize(n - 3);
  }
  while (!words.empty() && is_trailing_stop_word(bare(words.back()))) words.pop_back();
  return trim_chars(join_words(words), " ,.;:!?");
}

std::string extend_to_full_span(const std::string& value, const RepairContext& context) {
  const std::vector<Token> value_tokens = tokenize_with_offsets(value);
  if (value_tokens.empty()) return value;
  const UtteranceWords words = make_utterance_words(context.utterance);
  const uint64_t n = words.tokens.size();
  // Each value word takes one token of the utterance.
  if (value_tokens.size() > n) return value;
  std::vector<std::string> value_words;
  for (const Token& t : value_tokens) value_words.push_back(to_lower_copy(t.text));

  uint64_t first = 0, e = 0;
  if (!locate_value(words, value_words, first, e)) return value;

  bool quote_seen = false;
  while (!ends_place_phrase(words, e)) {
    const std::string gap = gap_after(words, e);
    if (has_closing_quote(gap)) quote_seen = true;
    const std::string t = trim_chars(gap, " \t\n");
    const std::string& w = words.words[e + 1];
    const std::string& next_text = words.tokens[e + 1].text;

    if (t == ",") {
      if (!is_capitalised(next_text) || is_calendar_or_unit_word(w) || next_text.size() <= 1) break;
      ++e;
      // The words of this comma part, up to a year or a clock time.
      while (e + 1 < n && trim_chars(gap_after(words, e), " \t\n").empty() &&
             is_capitalised(words.tokens[e + 1].text) &&
             !is_calendar_or_unit_word(words.words[e + 1]) &&
             !is_year_or_clock_token(words.tokens[e + 1].text) && !ends_place_phrase(words, e))
        ++e;
      continue;
    }
    if (is_place_preposition(w)) {
      const std::string& s = e + 2 < n ? words.tokens[e + 2].text : kNoWord;
      if (s.empty() || is_year_or_clock_token(s) || is_calendar_or_unit_word(to_lower_copy(s)))
        break;
      bool street = false, comma_part = false;
      uint64_t taken = 0;
      const uint64_t last = extend_address_phrase(words, e + 1, street, comma_part, taken);
      const bool number = is_ascii_digit(s[0]);
      if (taken == 0 || (taken == 1 && number)) break;
      // A lone word, a house number, a street or a comma part make an
      // address; two capitalised words alone ("in New York") do not.
      if (taken == 1 || number || street || comma_part) {
        e = last;
        continue;
      }
      break;
    }
    if (is_relative_word(w)) {
      const std::string& w2 = word_at(words, e + 2);
      const std::string& w3 = word_at(words, e + 3);
      if (w2 == "located" || is_place_preposition(w2) || (w2 == "is" && is_place_preposition(w3))) {
        ++e;
        continue;
      }
      break;
    }
    // A venue word after a closing quote: "Blue Door" Bakery.
    if (quote_seen && only_quote_marks(t) && in_word_list(venue_words, w)) {
      ++e;
      continue;
    }
    break;
  }

  const uint64_t from = words.tokens[first].begin;
  const std::string cleaned =
      clean_location_value(context.utterance.substr(from, words.tokens[e].end - from));
  return cleaned.empty() ? value : cleaned;
}
