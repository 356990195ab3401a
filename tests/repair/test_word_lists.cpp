/*
 * Pins the contents and layout of the shared word table, in which each list is a window, given by
 * a first index and a count, into one array of C strings. The first test walks the windows end to
 * end, the next two read entries back singly or as key and value, and the last checks how exact a
 * lookup is. An entry inserted into the table shifts the start of every later list, and the
 * expected numbers must move with it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "repair/word_lists.h"

namespace {

// Copies the entries into strings so that comparisons look at characters; two vectors of const
// char* would compare addresses.
std::vector<std::string> entries(const WordList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// Each start is the sum of the counts before it (0 + 20 = 20, 20 + 8 = 28, up to 832 + 10 = 842),
// so the rows leave no gap and no overlap.
TEST(WordLists, PlaceCountAndEndsOfEveryList) {
  struct Case {
    const char* name;
    WordList list;
    uint32_t first;
    // Counted in strings, so a pair list has twice its number of pairs: 92 for the 46 pairs of
    // mime_extension_pairs.
    uint32_t count;
    const char* first_entry;
    const char* last_entry;
  };
  const Case cases[] = {
      {"relative_clause_replacements", relative_clause_replacements, 0, 20, " which is located at ", " "},
      {"power_on_phrases", power_on_phrases, 20, 8, "turn on", "back on"},
      {"power_off_phrases", power_off_phrases, 28, 8, "turn off", "back off"},
      {"power_keys", power_keys, 36, 6, "state", "status"},
      {"power_on_values", power_on_values, 42, 3, "on", "enabled"},
      {"power_off_values", power_off_values, 45, 3, "off", "disabled"},
      {"open_keys", open_keys, 48, 3, "open", "state"},
      {"level_up_phrases", level_up_phrases, 51, 16, "increase", "more"},
      {"level_down_phrases", level_down_phrases, 67, 17, "decrease", "soften"},
      {"level_up_values", level_up_values, 84, 14, "increase", "bright"},
      {"level_down_values", level_down_values, 98, 14, "decrease", "dim"},
      {"resume_synonyms", resume_synonyms, 112, 6, "resume", "go on"},
      {"stop_synonyms", stop_synonyms, 118, 3, "stop", "cancel"},
      {"category_key_words", category_key_words, 121, 13, "category", "level"},
      {"device_command_words", device_command_words, 134, 19, "on", "lower"},
      {"calendar_unit_words", calendar_unit_words, 153, 34, "january", "pm"},
      {"quantity_words", quantity_words, 187, 92, "zero", "empty"},
      {"mime_extension_pairs", mime_extension_pairs, 279, 92, "csv", "text/vcard"},
      {"non_place_key_words", non_place_key_words, 371, 12, "mail", "category"},
      {"phrase_terminators", phrase_terminators, 383, 19, "and", "maps"},
      {"street_words", street_words, 402, 23, "street", "avenida"},
      {"address_connectors", address_connectors, 425, 32, "de", "apt"},
      {"venue_words", venue_words, 457, 60, "bakery", "deli"},
      {"number_word_pairs", number_word_pairs, 517, 78, "0", "quarter"},
      {"filler_words", filler_words, 595, 49, "can", "thank"},
      {"action_verbs", action_verbs, 644, 24, "turn", "on"},
      {"pickup_keys", pickup_keys, 668, 21, "pickup", "start_place"},
      {"destination_keys", destination_keys, 689, 23, "destination", "end_place"},
      {"place_phrase_stop_words", place_phrase_stop_words, 712, 25, "to", "dropping"},
      {"non_place_verbs", non_place_verbs, 737, 53, "get", "drop"},
      {"exclusion_cues", exclusion_cues, 790, 10, "except for", "skip"},
      {"clause_delimiters", clause_delimiters, 800, 12, ",", " rather"},
      {"negation_cues", negation_cues, 812, 11, "don't", "no need"},
      {"reporting_verbs", reporting_verbs, 823, 9, "texted", "told me"},
      {"turn_negation_cues", turn_negation_cues, 832, 10, "don't", "make sure not"},
  };
  ASSERT_EQ(std::size(cases), 35u);
  uint32_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.list.first, c.first);
    EXPECT_EQ(c.list.count, c.count);
    EXPECT_STREQ(*c.list.begin(), c.first_entry);
    // end() points one past the last entry, so the step back needs a list with at least one entry;
    // the shortest here have three.
    EXPECT_STREQ(*(c.list.end() - 1), c.last_entry);
    total += c.list.count;
  }
  EXPECT_EQ(total, 842u);
  EXPECT_EQ(kWordListEntryCount, 842u);
  for (const char* entry : word_lists) ASSERT_NE(entry, nullptr);
}

TEST(WordLists, EntriesKeepTheirOrderBlanksAndDuplicates) {
  EXPECT_EQ(entries(negation_cues),
            (std::vector<std::string>{"don't", "do not", "dont", "never", "no longer", "must not",
                                      "mustn't", "shouldn't", "should not", "make sure not",
                                      "no need"}));
  // Unlike negation_cues, this list stores "dont " with a trailing blank, and the comparison fails
  // if that blank is trimmed.
  EXPECT_EQ(entries(turn_negation_cues),
            (std::vector<std::string>{"don't", "dont ", "do not", "never", "no longer", "must not",
                                      "mustn't", "shouldn't", "should not", "make sure not"}));
  // The blanks belong to the entries: " instead" and " rather" have one in front only, the other
  // words have one on both sides.
  EXPECT_EQ(entries(clause_delimiters),
            (std::vector<std::string>{",", ".", ";", "!", "?", " and ", " but ", " then ",
                                      " instead", " just ", " only ", " rather"}));
  // "would" is stored twice.
  EXPECT_STREQ(filler_words[2], "would");
  // The index counts from the start of the list, so this is entry 595 + 15 = 610 of the shared
  // array.
  EXPECT_STREQ(filler_words[15], "would");
}

// Pair i takes entries 2i and 2i + 1, so pair 38 of number_word_pairs is entries 76 and 77, the
// last two of its 78.
TEST(WordLists, PairListsReadAsKeyThenValue) {
  ASSERT_EQ(relative_clause_replacements.pair_count(), 10u);
  for (uint32_t i = 0; i < 10; ++i) {
    WordPair p = relative_clause_replacements.pair(i);
    SCOPED_TRACE(p.key);
    EXPECT_EQ(p.key[0], ' ');
    EXPECT_EQ(p.key[std::strlen(p.key) - 1], ' ');
    // One key keeps its "at"; the other nine shrink to a single blank, which still separates the
    // words on either side.
    EXPECT_STREQ(p.value, std::strcmp(p.key, " is located at ") == 0 ? " at " : " ");
  }
  ASSERT_EQ(mime_extension_pairs.pair_count(), 46u);
  EXPECT_STREQ(mime_extension_pairs.pair(14).key, "docx");
  EXPECT_STREQ(mime_extension_pairs.pair(14).value,
               "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  ASSERT_EQ(number_word_pairs.pair_count(), 39u);
  std::vector<std::string> twos;
  for (uint32_t i = 0; i < number_word_pairs.pair_count(); ++i)
    if (std::strcmp(number_word_pairs.pair(i).key, "2") == 0)
      twos.push_back(number_word_pairs.pair(i).value);
  EXPECT_EQ(twos, (std::vector<std::string>{"two", "couple", "double", "twice"}));
  EXPECT_STREQ(number_word_pairs.pair(38).key, "0.25");
  EXPECT_STREQ(number_word_pairs.pair(38).value, "quarter");
}

TEST(WordLists, MembershipIsWholeAndExact) {
  EXPECT_TRUE(in_word_list(quantity_words, "max"));
  EXPECT_FALSE(in_word_list(quantity_words, "MAX"));
  EXPECT_FALSE(in_word_list(quantity_words, "maxi"));
  EXPECT_FALSE(in_word_list(quantity_words, "ma"));
  // The stored entry ends in a blank, so the lookup finds it only with that blank.
  EXPECT_TRUE(in_word_list(turn_negation_cues, "dont "));
  EXPECT_FALSE(in_word_list(turn_negation_cues, "dont"));
  EXPECT_FALSE(in_word_list(stop_synonyms, ""));
  // A list ends where the next begins: "stop" opens stop_synonyms, which
  // follows resume_synonyms.
  EXPECT_FALSE(in_word_list(resume_synonyms, "stop"));
}

}  // namespace
