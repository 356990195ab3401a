#include "repair/call_exclusion.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "repair/byte_search.h"
#include "repair/call_members.h"
#include "repair/text_utils.h"
#include "repair/word_lists.h"
#include "runtime/json/json_text.h"

namespace {

// The positions, in order, at which a clause delimiter begins in the text:
// found in one pass, so that the clause after any position ends at the
// first of them at or after it.
std::vector<uint64_t> delimiter_starts(const std::string& text) {
  std::vector<uint64_t> starts;
  for (uint64_t i = 0; i < text.size(); ++i) {
    for (const char* d : clause_delimiters) {
      if (text[i] == d[0] && text.compare(i, std::char_traits<char>::length(d), d) == 0) {
        starts.push_back(i);
        break;
      }
    }
  }
  return starts;
}

// The first delimiter position at or after `from`, or the text's size.
uint64_t next_delimiter(const std::vector<uint64_t>& starts, uint64_t from, uint64_t size) {
  auto it = std::lower_bound(starts.begin(), starts.end(), from);
  return it == starts.end() ? size : *it;
}

// Removes the marked items, or reports when every item is marked.
bool finish_marked(JsonValue& calls, const std::vector<bool>& marked) {
  const size_t k = size_t(std::count(marked.begin(), marked.end(), true));
  if (k == 0) return false;
  if (k == calls.items.size()) return true;
  std::vector<JsonValue> kept;
  for (size_t i = 0; i < calls.items.size(); ++i)
    if (!marked[i]) kept.push_back(std::move(calls.items[i]));
  calls.items = std::move(kept);
  return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The item after an exclusion cue: up to 4 words of the clause [begin, end)
// of T, leading articles passed over, each trimmed of punctuation, joined.
std::string excluded_item(const std::string& t, uint64_t begin, uint64_t end) {
  std::string item;
  int taken = 0;
  uint64_t i = begin;
  while (i < end && taken < 4) {
    while (i < end && is_blank(t[i])) ++i;
    if (i >= end) break;
    uint64_t j = i;
    while (j < end && !is_blank(t[j])) ++j;
    const std::string word = t.substr(i, j - i);
    i = j;
    if (taken == 0 && (word == "the" || word == "my" || word == "a" || word == "an")) continue;
    item += trim_chars(word, "!,.:;?");
    ++taken;
  }
  return item;
}

bool call_is_excluded(const JsonValue& call, const std::vector<std::string>& items) {
  const JsonValue* arguments = call_arguments(call);
  if (!arguments) return false;
  for (const JsonMember& m : arguments->members) {
    if (m.value.kind != kJsonString) continue;
    if (split_whitespace(m.value.text).size() > 4) continue;
    const std::string v = squash_text(m.value.text);
    if (v.size() <= 2) continue;
    for (const std::string& item : items)
      if (contains_bytes(item, v) || contains_bytes(v, item)) return true;
  }
  return false;
}

// The lower-cased utterance with what the negation scope test asks of it,
// prepared once: where its clauses end, whether words follow a position,
// and its squashed form with the squashed offset of every position.
struct NegationText {
  std::string lowered;
  std::vector<uint64_t> delimiters;
  bool has_word_byte = false;
  uint64_t last_word_byte = 0;  // the last ASCII letter or digit
  std::string squashed;
  std::vector<uint64_t> squashed_at;  // squashed bytes before each position (size + 1 entries)

  explicit NegationText(const std::string& text) : lowered(text) {
    delimiters = delimiter_starts(lowered);
    squashed_at.reserve(lowered.size() + 1);
    for (uint64_t i = 0; i < lowered.size(); ++i) {
      const char c = lowered[i];
      if (is_ascii_letter(c) || is_ascii_digit(c)) {
        has_word_byte = true;
        last_word_byte = i;
      }
      squashed_at.push_back(squashed.size());
      if (c != ' ' && c != '-' && c != '_') squashed.push_back(ascii_lower(c));
    }
    squashed_at.push_back(squashed.size());
  }
};

// Every offset at which the pattern (not empty) begins in the text, in
// order, found in one pass over the text.
std::vector<uint64_t> all_occurrences(const std::string& text, const std::string& pattern) {
  std::vector<uint64_t> at;
  const std::vector<uint64_t> border = pattern_borders(pattern);
  const uint64_t m = pattern.size();
  for (uint64_t i = 0, matched = 0; i < text.size(); ++i) {
    while (matched > 0 && text[i] != pattern[matched]) matched = border[matched - 1];
    if (text[i] == pattern[matched]) ++matched;
    if (matched == m) {
      at.push_back(i + 1 - m);
      matched = border[m - 1];
    }
  }
  return at;
}

// The squashed argument values of one call that the scope test looks for,
// with every place at which each occurs in the squashed utterance.
struct CallValues {
  std::vector<std::string> values;
  std::vector<std::vector<uint64_t>> places;

  CallValues(const NegationText& text, const JsonValue& call) {
    const JsonValue* arguments = call_arguments(call);
    if (!arguments) return;
    for (const JsonMember& m : arguments->members) {
      if (m.value.kind != kJsonNumber && m.value.kind != kJsonString) continue;
      std::string v = squash_text(m.value.text);
      if (v.size() < 2) continue;
      places.push_back(all_occurrences(text.squashed, v));
      values.push_back(std::move(v));
    }
  }

  // True when some value lies wholly inside [begin, end) of the squashed text.
  bool any_within(uint64_t begin, uint64_t end) const {
    for (size_t i = 0; i < values.size(); ++i) {
      auto it = std::lower_bound(places[i].begin(), places[i].end(), begin);
      if (it != places[i].end() && *it + values[i].size() <= end) return true;
    }
    return false;
  }
};

bool scoped_elsewhere(const NegationText& text, uint64_t position, const CallValues& values) {
  const uint64_t d = next_delimiter(text.delimiters, position, text.lowered.size());
  if (d >= text.lowered.size()) return false;
  if (!text.has_word_byte || text.last_word_byte < d) return false;
  // A call without arguments, or with none long enough to test, is not
  // elsewhere.
  if (values.values.empty()) return false;
  return !values.any_within(text.squashed_at[position], text.squashed_at[d]);
}

bool call_negated(const NegationText& text, const JsonValue& call) {
  const JsonMember* name = call_name(call);
  if (!name) return false;
  const std::vector<std::string> words = split_identifier_words(name->value.text);
  if (words.empty()) return false;
  const std::string t = " " + text.lowered + " ";
  std::optional<CallValues> values;  // built when first asked for
  for (const std::string& w : words) {
    for (const char* cue : negation_cues) {
      const std::string probe = std::string(" ") + cue + " ";
      for (size_t at = t.find(probe); at != std::string::npos; at = t.find(probe, at + probe.size())) {
        const uint64_t h = at + probe.size();
        if (is_idiom_after_negation(t, h)) continue;
        uint64_t starts[3] = {h, std::string::npos, std::string::npos};
        const size_t first_blank = t.find(' ', h);
        if (first_blank != std::string::npos) {
          starts[1] = first_blank + 1;
          const size_t second_blank = t.find(' ', first_blank + 1);
          if (second_blank != std::string::npos) starts[2] = second_blank + 1;
        }
        for (uint64_t start : starts) {
          if (start == std::string::npos || t.compare(start, w.size(), w) != 0) continue;
          if (!values) values.emplace(text, call);
          if (!scoped_elsewhere(text, start - 1, *values)) return true;
          break;
        }
      }
    }
  }
  return false;
}

}  // namespace

bool drop_excluded_calls(JsonValue& calls, const RepairContext& context) {
  if (calls.kind != kJsonArray) return false;
  const std::string t = " " + to_lower_copy(context.utterance) + " ";
  const std::vector<uint64_t> delimiters = delimiter_starts(t);
  std::vector<std::string> items;
  for (const char* cue : exclusion_cues) {
    const std::string probe = std::string(" ") + cue + " ";
    for (size_t at = t.find(probe); at != std::string::npos; at = t.find(probe, at + probe.size())) {
      const uint64_t s = at + probe.size();
      std::string item = excluded_item(t, s, next_delimiter(delimiters, s, t.size()));
      // A cue followed only by punctuation leaves an empty item, which every
      // value would contain.
      if (!item.empty()) items.push_back(std::move(item));
    }
  }
  if (items.empty() || calls.items.empty()) return false;
  std::vector<bool> marked;
  for (const JsonValue& call : calls.items) marked.push_back(call_is_excluded(call, items));
  return finish_marked(calls, marked);
}

bool drop_negated_calls(JsonValue& calls, const RepairContext& context) {
  if (calls.kind != kJsonArray) return false;
  const NegationText text(to_lower_copy(context.utterance));
  std::vector<bool> marked;
  for (const JsonValue& call : calls.items) marked.push_back(call_negated(text, call));
  return finish_marked(calls, marked);
}

bool is_call_negated(const std::string& lowered_utterance, const JsonValue& call) {
  return call_negated(NegationText(lowered_utterance), call);
}

bool is_idiom_after_negation(const std::string& text, uint64_t position) {
  static const char* const kIdioms[] = {"forget", "hesitate", "worry", "mind", "disturb"};
  if (position > text.size()) return false;
  for (const char* idiom : kIdioms)
    if (text.compare(position, std::char_traits<char>::length(idiom), idiom) == 0) return true;
  return false;
}

bool negation_scoped_elsewhere(const std::string& lowered_utterance, uint64_t position,
                               const JsonValue& call) {
  const NegationText text(lowered_utterance);
  if (position > text.lowered.size()) return false;
  return scoped_elsewhere(text, position, CallValues(text, call));
}

bool has_reported_speech(const RepairContext& context) {
  const std::string l = to_lower_copy(context.utterance);
  const uint64_t n = l.size();
  for (const char* verb : reporting_verbs) {
    const size_t length = std::char_traits<char>::length(verb);
    for (size_t at = l.find(verb); at != std::string::npos; at = l.find(verb, at + length)) {
      const uint64_t e = at + length;
      for (uint64_t i = e; i < n && i < e + 40; ++i) {
        const uint8_t c = uint8_t(l[i]);
        if (c == '\'' || c == '"') return true;
        if (c == 0xE2 && i + 2 < n && uint8_t(l[i + 1]) == 0x80 &&
            (uint8_t(l[i + 2]) == 0x9C || uint8_t(l[i + 2]) == 0x98))
          return true;
      }
    }
  }
  return false;
}
