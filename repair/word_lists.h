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

// The lists in table order; the comment names the readers.
inline constexpr WordList relative_clause_replacements{0, 20};  // place values (pairs)
inline constexpr WordList power_on_phrases{20, 8};              // action families: power
inline constexpr WordList power_off_phrases{28, 8};
inline constexpr WordList power_keys{36, 6};
inline constexpr WordList power_on_values{42, 3};
inline constexpr WordList power_off_values{45, 3};
inline constexpr WordList open_keys{48, 3};          // action families: open
inline constexpr WordList level_up_phrases{51, 16};  // action families: level
inline constexpr WordList level_down_phrases{67, 17};
inline constexpr WordList level_up_values{84, 14};
inline constexpr WordList level_down_values{98, 14};
inline constexpr WordList resume_synonyms{112, 6};  // argument polarity
inline constexpr WordList stop_synonyms{118, 3};
inline constexpr WordList category_key_words{121, 13};    // ungrounded enum choice
inline constexpr WordList device_command_words{134, 19};  // ungrounded required text
inline constexpr WordList calendar_unit_words{153, 34};   // place values
inline constexpr WordList quantity_words{187, 92};        // number grounding
inline constexpr WordList mime_extension_pairs{279, 92};  // MIME types (pairs)
inline constexpr WordList non_place_key_words{371, 12};   // place values
inline constexpr WordList phrase_terminators{383, 19};
inline constexpr WordList street_words{402, 23};
inline constexpr WordList address_connectors{425, 32};
inline constexpr WordList venue_words{457, 60};
inline constexpr WordList number_word_pairs{517, 78};  // number grounding (pairs)
inline constexpr WordList filler_words{595, 49};       // device target phrase
inline constexpr WordList action_verbs{644, 24};
inline constexpr WordList pickup_keys{668, 21};  // route endpoints
inline constexpr WordList destination_keys{689, 23};
inline constexpr WordList place_phrase_stop_words{712, 25};
inline constexpr WordList non_place_verbs{737, 53};
inline constexpr WordList exclusion_cues{790, 10};  // excluded and negated calls
inline constexpr WordList clause_delimiters{800, 12};
inline constexpr WordList negation_cues{812, 11};
inline constexpr WordList reporting_verbs{823, 9};
inline constexpr WordList turn_negation_cues{832, 10};  // the turn's negation test
