#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "repair/place_values.h"
#include "repair/repair_context.h"

namespace {

std::string extended(const std::string& value, const std::string& utterance) {
  RepairContext context;
  context.utterance = utterance;
  return extend_to_full_span(value, context);
}

TEST(ExtendToFullSpan, PlacePhrasesOfTheUtterance) {
  struct Case {
    const char* value;
    const char* utterance;
    const char* out;
  };
  const Case cases[] = {
      {"Paris", "Book a table in Paris, France tomorrow", "Paris, France"},
      {"Paris", "Weather in Paris, May 5", "Paris"},
      {"Rome", "Show Rome, Italy on the map", "Rome, Italy"},
      {"Blue Door",
       "Find \xE2\x80\x9C"
       "Blue Door\xE2\x80\x9D Bakery on the map",
       "Blue Door Bakery"},
      {"Cafe", "Meet at the Cafe in Paris", "Cafe in Paris"},
      {"Cafe", "Meet at the Cafe in New York", "Cafe"},
      {"Cafe", "Meet at the Cafe in New York, USA", "Cafe in New York, USA"},
      {"Joe", "Lunch at Joe at 5pm", "Joe"},
      {"Baker", "Drive to Baker at 221B Baker Street", "Baker at 221B Baker Street"},
      {"Office", "Drive to the Office which is in Berlin", "Office in Berlin"},
      {"Office", "Drive to the Office which is located in Berlin", "Office"},
      {"Office", "Drive to the Office located in Berlin please", "Office in Berlin"},
      {"Cafe Paris", "Dinner at Cafe de Paris", "Cafe de Paris"},
      {"Museum", "the Museum, 1970", "Museum, 1970"},
      {"Museum", "the Museum, Rome 1970", "Museum, Rome"},
      // The user's own writing of the matched words, even without extension.
      {"paris france", "Fly to Paris, France.", "Paris, France"},
      // A sentence end stops the phrase; a number alone after "at" does not
      // make an address.
      {"Cafe", "Meet at the Cafe. In Paris", "Cafe"},
      {"Joe", "Meet at Joe at 5", "Joe"},
      {"Cafe", "Meet at the Cafe on Main Street", "Cafe on Main Street"},
      // A straight quote before the venue word counts as well; without a
      // quote the venue word is not taken.
      {"Blue Door", "Find \"Blue Door\" Bakery", "Blue Door Bakery"},
      {"Blue Door", "Find Blue Door Bakery", "Blue Door"},
  };
  for (const Case& c : cases) EXPECT_EQ(extended(c.value, c.utterance), c.out) << c.utterance;
}

TEST(ExtendToFullSpan, ValueStaysWhenNothingApplies) {
  const std::pair<const char*, const char*> cases[] = {
      {"Louvre", "Show me Paris"},              // a word missing from the input
      {"France Paris", "Paris, France"},        // words in another order
      {"...", "Paris ..."},                     // no word characters
      {"the", "the"},                           // the span cleans to nothing
      {"Paris", ""},                            // empty utterance
      {"Paris France Europe", "Paris France"},  // longer than the utterance
      {"", "Paris"},
      {" \xC2\xA0 ", "Paris"},
  };
  for (const auto& [value, utterance] : cases)
    EXPECT_EQ(extended(value, utterance), value) << utterance;
}

TEST(ExtendToFullSpan, FirstSuccessfulStartWins) {
  // The first "cafe" fails (a word that is neither the next value word nor
  // a filler follows it); the second succeeds across filler words.
  EXPECT_EQ(extended("cafe paris", "Cafe Rouge or Cafe de la Paris"), "Cafe de la Paris");
  // Two starts alive together: the earlier one wins, though the later
  // finishes first.
  EXPECT_EQ(extended("the x", "the the the x"), "the the the x");
  EXPECT_EQ(extended("cafe", "cafe and Cafe"), "cafe");
}

// The value located as the rule reads: each start tried in turn, each walk
// on its own.
bool reference_locate(const std::vector<std::string>& words, const std::vector<std::string>& value,
                      uint64_t& first, uint64_t& last) {
  const auto filler = [](const std::string& w) { return w == "the" || w == "of" || w == "la"; };
  for (uint64_t s = 0; s < words.size(); ++s) {
    if (words[s] != value[0]) continue;
    uint64_t c = s, j = 0;
    while (true) {
      if (j == value.size()) {
        first = s;
        last = c - 1;
        return true;
      }
      if (c == words.size()) break;
      if (words[c] == value[j]) {
        ++c;
        ++j;
      } else if (filler(words[c])) {
        ++c;
      } else {
        break;
      }
    }
  }
  return false;
}

TEST(ExtendToFullSpan, LocatesAsTheWalkFromEachStartDoes) {
  // Words that the extension never takes, so the result is the located
  // span itself, cleaned.
  const char* const alphabet[] = {"the", "of", "la", "x", "y", "X"};
  std::mt19937 rng(130);
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::string> words, lower, value;
    std::string utterance;
    for (uint32_t k = rng() % 14; k > 0; --k) {
      words.push_back(alphabet[rng() % 6]);
      lower.push_back(words.back() == "X" ? "x" : words.back());
      utterance += (utterance.empty() ? "" : " ") + words.back();
    }
    std::string value_text;
    for (uint32_t k = 1 + rng() % 4; k > 0; --k) {
      value.push_back(alphabet[rng() % 5]);
      value_text += (value_text.empty() ? "" : " ") + value.back();
    }
    std::string expected = value_text;
    uint64_t first = 0, last = 0;
    if (reference_locate(lower, value, first, last)) {
      std::string span;
      for (uint64_t i = first; i <= last; ++i) span += (i > first ? " " : "") + words[i];
      const std::string cleaned = clean_location_value(span);
      if (!cleaned.empty()) expected = cleaned;
    }
    ASSERT_EQ(extended(value_text, utterance), expected) << value_text << " / " << utterance;
  }
}

TEST(ExtendToFullSpan, BytesAboveAsciiAreWordBytes) {
  EXPECT_EQ(extended("Café", "Coffee at Café Zürich"), "Café");
  EXPECT_EQ(extended("café", "Rendez-vous au Café, Genève"), "Café, Genève");
  // Cut-off and invalid sequences are taken as they are; nothing is read
  // past the end.
  EXPECT_EQ(extended("a\xE2", "x a\xE2"), "a\xE2");
  EXPECT_EQ(extended("Paris", "in Paris, \xFF\xFE"), "Paris, \xFF\xFE");
}

TEST(CleanLocationValue, QuotesClausesMapAndTrailingWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"\xE2\x80\x9C"
       "Blue Door\xE2\x80\x9D Bakery",
       "Blue Door Bakery"},
      {"Joe's Diner which is located at Main St.", "Joe's Diner Main St"},
      {"Tower on the map", "Tower"},
      {"Main St., in", "Main St"},
      {"the Cafe, In", "the Cafe, In"},
      {"'Rome'", "Rome"},
      {"Joe\xE2\x80\x99s", "Joes"},
      {"Cafe is located at Main", "Cafe at Main"},
      {"Tower on a maps", "Tower"},
      {"on the map", ""},
      {"a the of", ""},
      {"", ""},
      // An apostrophe before a no-break space or a dash is no word's.
      {"Joe'\xC2\xA0x", "Joe\xC2\xA0x"},
      {"Joe'\xE2\x80\x94", "Joe\xE2\x80\x94"},
      {"Jo'\xC3\xA9", "Jo'\xC3\xA9"},
      {"Jo'\xC2", "Jo'\xC2"},
      {"5'6", "5'6"},
      {"x 'y", "x y"},
      // The search goes on after each replacement, so a clause whose
      // leading blank a replacement took stays.
      {"A located located located B", "A located B"},
      {"A which is which is B", "A which is B"},
  };
  for (const auto& [value, out] : cases) EXPECT_EQ(clean_location_value(value), out) << value;
}

TEST(LocationLikeKey, KeysDescriptionsAndToolContext) {
  struct Case {
    const char* key;
    const char* description;
    const char* tool_context;
    bool out;
  };
  const Case cases[] = {
      {"location", "", "", true},
      {"Destination", "Anything", "", true},
      {"where", "", "", true},
      {"email", "The location", "", false},
      {"site_url", "Location of the site", "", false},
      {"place_id", "The place", "", false},
      {"unit", "Map unit", "", false},
      {"city", "Pickup location", "", true},
      {"city", "Where to pick up", "", false},
      {"pickup_location", "Pickup location", "", true},
      {"pickup_location", "Where to pick up", "", false},
      {"query", "", "find_place Search places on the map", true},
      {"query", "What to search", "web_search Search the web", false},
      {"query", "A place to look up", "", true},
      {"city", "Shown in maps", "map", true},
      {"venue_name", "", "map", false},
      {"recipient", "The user's email address", "", false},
      {"recipient", "The user's e-mail address", "", false},
      {"recipient", "Mapping of locations", "", false},
      {"target", "emailemail address address", "", false},
      {"target", "email address or street address", "", true},
      {"id", "", "", false},
      {"d", "location", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_location_like_key(c.key, c.description, c.tool_context), c.out)
        << c.key << " / " << c.description;
}

TEST(PlaceWordTests, YearsClocksAndWordSets) {
  const std::pair<const char*, bool> clock[] = {
      {"1970", true},  {"2025", true},   {"7pm", true},   {"10AM", true},   {"12:30", true},
      {"4096", false}, {"123pm", false}, {"", false},     {"pm", false},    {"1", false},
      {"1:", true},    {"19", false},    {"2100", false}, {"20255", false}, {"5p", false},
  };
  for (const auto& [token, out] : clock) EXPECT_EQ(is_year_or_clock_token(token), out) << token;

  EXPECT_TRUE(is_calendar_or_unit_word("may"));
  EXPECT_FALSE(is_calendar_or_unit_word("May"));
  EXPECT_FALSE(is_calendar_or_unit_word("may "));
  EXPECT_TRUE(is_calendar_or_unit_word("fahrenheit"));
  EXPECT_TRUE(is_place_word("city"));
  EXPECT_FALSE(is_place_word("City"));
  EXPECT_FALSE(is_place_word("cities"));
  EXPECT_TRUE(is_place_preposition("near"));
  EXPECT_FALSE(is_place_preposition("to"));
  EXPECT_TRUE(is_relative_word("located"));
  EXPECT_TRUE(is_location_param_name("venue"));
  EXPECT_FALSE(is_location_param_name("Venue"));
}

TEST(PlacePhrase, EndsAndAddressRuns) {
  const UtteranceWords words =
      make_utterance_words("at 12 Rue de la Paix, Paris and then on a map");
  // Tokens: at 12 Rue de la Paix Paris and then on a map
  bool street = false, comma_part = false;
  uint64_t taken = 0;
  EXPECT_EQ(extend_address_phrase(words, 0, street, comma_part, taken), 6u);
  EXPECT_TRUE(street);
  EXPECT_TRUE(comma_part);
  EXPECT_EQ(taken, 6u);
  EXPECT_TRUE(ends_place_phrase(words, 6));  // "and" follows
  EXPECT_FALSE(ends_place_phrase(words, 4));
  EXPECT_TRUE(ends_place_phrase(words, 8));   // "on a map" follows
  EXPECT_TRUE(ends_place_phrase(words, 11));  // the last token
  EXPECT_TRUE(ends_place_phrase(words, 50));

  // A connector never starts an address; flags are cleared on entry.
  const UtteranceWords lower = make_utterance_words("in the park");
  street = comma_part = true;
  taken = 9;
  EXPECT_EQ(extend_address_phrase(lower, 0, street, comma_part, taken), 0u);
  EXPECT_FALSE(street || comma_part);
  EXPECT_EQ(taken, 0u);
  EXPECT_TRUE(ends_place_phrase(make_utterance_words("Tower on maps"), 0));
  EXPECT_FALSE(ends_place_phrase(make_utterance_words("Tower on a maps"), 0));
}

}  // namespace
