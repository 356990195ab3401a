#include "repair/person_names.h"

#include <cstdint>
#include <vector>

#include "repair/text_utils.h"

namespace {

using Words = std::vector<std::string>;

bool is_honorific_word(const std::string& word) {
  return word_in_set(word, {"dr", "dr.", "mr", "mr.", "mrs", "mrs.", "ms", "ms.", "miss", "prof",
                            "prof.", "sir", "madam", "mx", "mx."});
}

// An ASCII capital or any byte of 0x80 and above.
bool starts_like_a_name(const std::string& text) {
  if (text.empty()) return false;
  unsigned char c = uint8_t(text[0]);
  return (c >= 'A' && c <= 'Z') || c >= 0x80;
}

// Nothing but blanks, tabs and line feeds between two neighbouring tokens.
bool adjacent(const std::string& text, const Token& left, const Token& right) {
  return trim_chars(text.substr(left.end, right.begin - left.end), " \t\n").empty();
}

// The index of the first token equal to `word` (any letter case) that a
// usable name follows directly, or -1: the other half of a name that the
// user wrote after the known one.
int64_t find_following_name(const std::string& text, const std::vector<Token>& tokens,
                            const std::string& word) {
  const std::string wanted = to_lower_copy(word);
  for (uint64_t j = 0; j + 1 < tokens.size(); ++j) {
    const Token& next = tokens[j + 1];
    if (to_lower_copy(tokens[j].text) == wanted && starts_like_a_name(next.text) &&
        !is_contact_filler_word(to_lower_copy(next.text)) && adjacent(text, tokens[j], next))
      return int64_t(j);
  }
  return -1;
}

// The index of the first token equal to `word` (any letter case) that a
// usable name directly precedes, or -1.
int64_t find_preceding_name(const std::string& text, const std::vector<Token>& tokens,
                            const std::string& word) {
  const std::string wanted = to_lower_copy(word);
  for (uint64_t i = 1; i < tokens.size(); ++i) {
    const Token& before = tokens[i - 1];
    const std::string before_lower = to_lower_copy(before.text);
    if (to_lower_copy(tokens[i].text) == wanted && starts_like_a_name(before.text) &&
        !is_honorific_word(before_lower) && !is_name_context_word(before_lower) &&
        adjacent(text, before, tokens[i]))
      return int64_t(i);
  }
  return -1;
}

// True when `part` equals the first (or, with `at_end`, the last) words of
// `whole` one by one.
bool matches_edge_words(const Words& part, const Words& whole, bool at_end) {
  if (part.size() > whole.size()) return false;
  const uint64_t offset = at_end ? whole.size() - part.size() : 0;
  for (uint64_t k = 0; k < part.size(); ++k)
    if (part[k] != whole[offset + k]) return false;
  return true;
}

}  // namespace

bool is_first_name_param(const std::string& key) {
  return word_in_set(key,
                     {"first", "forename", "firstname", "givenname", "first_name", "given_name"});
}

bool is_last_name_param(const std::string& key) {
  return word_in_set(key,
                     {"last", "surname", "lastname", "last_name", "familyname", "family_name"});
}

bool is_name_context_word(const std::string& word) {
  return word_in_set(word, {"save", "contact", "create", "please", "named", "add", "for", "the",
                            "new", "my", "call", "name"});
}

bool is_contact_filler_word(const std::string& word) {
  return word_in_set(word, {"i", "as", "to", "his", "her", "and", "the", "with", "their", "phone",
                            "email", "please"});
}

std::string strip_honorifics(const std::string& text) {
  Words words = split_whitespace(text);
  uint64_t first = 0;
  while (first < words.size() && is_honorific_word(to_lower_copy(words[first]))) ++first;
  return join_words(Words(words.begin() + int64_t(first), words.end()));
}

std::string strip_possessive(const std::string& word) {
  const uint64_t n = word.size();
  if (n > 2 && word.compare(n - 2, 2, "'s") == 0) return word.substr(0, n - 2);
  if (n > 4 && word.compare(n - 4, 4, "\xE2\x80\x99s") == 0) return word.substr(0, n - 4);
  return word;
}

bool any_name_word(const std::string& name, NameWordTest test) {
  std::string word;
  for (char c : name + "_") {
    if (c == ' ' || c == '-' || c == '_') {
      if (!word.empty() && test(word)) return true;
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return false;
}

void split_person_name_args(JsonValue& arguments, const RepairContext& context) {
  JsonValue* first = nullptr;
  JsonValue* last = nullptr;
  for (JsonMember& m : arguments.members) {
    const std::string key = to_lower_copy(m.key);
    if (!first && is_first_name_param(key)) first = &m.value;
    if (!last && is_last_name_param(key)) last = &m.value;
  }
  if (!first && !last) return;
  if ((first && first->kind != kJsonString) || (last && last->kind != kJsonString)) return;

  const std::string first_in = first ? first->text : std::string();
  const std::string last_in = last ? last->text : std::string();
  Words first_words = split_whitespace(strip_honorifics(trim_chars(first_in, " \t")));
  Words last_words = split_whitespace(strip_honorifics(trim_chars(last_in, " \t")));

  const std::string& text = context.utterance;
  if (last_words.size() >= 2 &&
      (first_words.empty() || matches_edge_words(first_words, last_words, false))) {
    // The whole name in the last name (and its beginning in the first).
    first_words = {last_words.front()};
    last_words.erase(last_words.begin());
  } else if (first_words.size() >= 2 &&
             (last_words.empty() || matches_edge_words(last_words, first_words, true))) {
    // The whole name in the first name (and its end in the last).
    last_words.assign(first_words.begin() + 1, first_words.end());
    first_words.resize(1);
  } else if (last_words.size() == 1 && first_words.empty()) {
    std::vector<Token> tokens = tokenize_with_offsets(text);
    if (tokens.size() >= 2) {
      int64_t i = find_preceding_name(text, tokens, last_words[0]);
      if (i >= 0) {
        first_words = {tokens[uint64_t(i) - 1].text};
      } else {
        // The user wrote the known half first: it is the first name.
        int64_t j = find_following_name(text, tokens, last_words[0]);
        if (j >= 0) {
          first_words = last_words;
          last_words = {strip_possessive(tokens[uint64_t(j) + 1].text)};
        }
      }
    }
  } else if (first_words.size() == 1 && last_words.empty()) {
    std::vector<Token> tokens = tokenize_with_offsets(text);
    if (tokens.size() >= 2) {
      int64_t j = find_following_name(text, tokens, first_words[0]);
      if (j >= 0) last_words = {strip_possessive(tokens[uint64_t(j) + 1].text)};
    }
  }

  if (first) {
    std::string joined = join_words(first_words);
    if (joined != first_in) first->text = joined;
  }
  if (last) {
    std::string joined = join_words(last_words);
    if (joined != last_in) last->text = joined;
  }
}
