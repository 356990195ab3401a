// The built-in English word lists that drive the repair and the turn's
// negation test: one read-only table of 842 entries holding 35 lists back to
// back. A list is a run of the table, given by its first entry and its
// count, and is read from its first entry to its last; a pair list stores
// each pair as two entries, the key and then its value.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t kWordListEntryCount = 842;
extern const char* const word_lists[kWordListEntryCount];

struct WordPair {
  const char* key;
  const char* value;
};

struct WordList {
  uint32_t first;  // index of the list's first entry in word_lists
  uint32_t count;  // entries; twice the pairs for a pair list

  const char* const* begin() const { return word_lists + first; }
  const char* const* end() const { return word_lists + first + count; }
  const char* operator[](uint32_t i) const { return word_lists[first + i]; }
  uint32_t pair_count() const { return count / 2; }
  WordPair pair(uint32_t i) const {
    return {word_lists[first + 2 * i], word_lists[first + 2 * i + 1]};
  }
};

// True when `word` equals one entry of the list byte for byte.
bool in_word_list(const WordList& list, const std::string& word);

// The lists, in table order, grouped by their readers.

// Place values: relative clauses replaced in a place (pairs: clause, replacement).
inline constexpr WordList relative_clause_replacements{0, 20};

// Action families: the power, open and level families.
inline constexpr WordList power_on_phrases{20, 8};
inline constexpr WordList power_off_phrases{28, 8};
inline constexpr WordList power_keys{36, 6};
inline constexpr WordList power_on_values{42, 3};
inline constexpr WordList power_off_values{45, 3};
inline constexpr WordList open_keys{48, 3};
inline constexpr WordList level_up_phrases{51, 16};
inline constexpr WordList level_down_phrases{67, 17};
inline constexpr WordList level_up_values{84, 14};
inline constexpr WordList level_down_values{98, 14};

// Argument polarity: synonyms of "resume" and "stop".
inline constexpr WordList resume_synonyms{112, 6};
inline constexpr WordList stop_synonyms{118, 3};

// Ungrounded enum choices and required text.
inline constexpr WordList category_key_words{121, 13};
inline constexpr WordList device_command_words{134, 19};

// Place values: calendar and unit words.
inline constexpr WordList calendar_unit_words{153, 34};

// Number grounding: quantity words.
inline constexpr WordList quantity_words{187, 92};

// MIME types (pairs: extension, MIME type).
inline constexpr WordList mime_extension_pairs{279, 92};

// Place values: keys, phrase ends, streets, connectors and venues.
inline constexpr WordList non_place_key_words{371, 12};
inline constexpr WordList phrase_terminators{383, 19};
inline constexpr WordList street_words{402, 23};
inline constexpr WordList address_connectors{425, 32};
inline constexpr WordList venue_words{457, 60};

// Number grounding (pairs: digits, number word).
inline constexpr WordList number_word_pairs{517, 78};

// Device target phrase.
inline constexpr WordList filler_words{595, 49};
inline constexpr WordList action_verbs{644, 24};

// Route endpoints.
inline constexpr WordList pickup_keys{668, 21};
inline constexpr WordList destination_keys{689, 23};
inline constexpr WordList place_phrase_stop_words{712, 25};
inline constexpr WordList non_place_verbs{737, 53};

// Excluded, negated and reported calls.
inline constexpr WordList exclusion_cues{790, 10};
inline constexpr WordList clause_delimiters{800, 12};
inline constexpr WordList negation_cues{812, 11};
inline constexpr WordList reporting_verbs{823, 9};

// The turn's negation test (read by the session runtime).
inline constexpr WordList turn_negation_cues{832, 10};
