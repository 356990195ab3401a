/*
 * These tests cover deciding whether a number in a call was really said by the user. The value is
 * reduced to a plain form and then looked for in the squashed user text, as digits or as a number
 * word. The smaller helpers for trailing zeros and for finding a number that stands alone are
 * tested first, since grounding depends on the same rules. The last test covers the weaker
 * question of whether the text hints at any quantity at all.
 */
#include <gtest/gtest.h>

#include <string>

#include "repair/number_grounding.h"
#include "runtime/json/json_text.h"

namespace {

TEST(StripTrailingZeros, OnlyTextsWithAPoint) {
  // Zeros are cut only after a point, so 100 keeps its value while 21.0 becomes 21. A point left
  // at the end goes as well.
  const std::pair<std::string, std::string> cases[] = {
      {"21.50", "21.5"}, {"21.0", "21"},      {"7.", "7"},      {"100", "100"}, {"0.0", "0"},
      {"-3.000", "-3"},  {"2.0e10", "2.0e1"}, {"2e10", "2e10"}, {"", ""},       {".0", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_trailing_zeros(in), out) << in;
}

TEST(FindStandaloneNumber, NeighbouringDigitsAndPoints) {
  struct Case {
    const char* number;
    const char* text;
    bool found;
  };
  // A point belongs to the number only with a digit on its other side. So 5 is found in "take5."
  // and "v.5" but not in "5.5". A rejected spot does not end the search: in "33or3" the last 3 is
  // found.
  const Case cases[] = {
      {"5", "set2.5then25", false}, {"5", "take5.", true},  {"5", "5.5", false},
      {"5", "v.5", true},           {"5", ".5", true},      {"3", "33or333", false},
      {"3", "33or3", true},         {"12", "a12b", true},   {"7", "", false},
      {"", "anything", false},      {"2.5", "x2.5.", true}, {"2.5", "2.55", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_standalone_number(c.number, c.text), c.found) << c.number << " in " << c.text;
}

TEST(NumberGrounding, DigitsCommasAndWords) {
  struct Case {
    const char* said;  // the user's words, squashed as the callers do
    const char* value;
    bool grounded;
  };
  // A comma counts as a thousands mark when at least three digits follow. So 1,2345 is read as
  // 12345, 1,0000 is not 1000, and 1,00 is not 100. Squashing removes blanks, which is why "5 10"
  // no longer contains a separate 5.
  const Case cases[] = {
      {"Send 1,000 dollars", "1000", true},
      {"send 1000 dollars", "1000", true},
      {"add 1,0000", "1000", false},
      {"a 1,2345 b", "12345", true},
      {"a 1,000,000 b", "1000000", true},
      {"a 1,00 b", "100", false},
      {"set 2.5", "5", false},
      {"set 2.5", "2.5", true},
      {"set 21.5", "21.50", true},
      {"set 21", "21.0", true},
      {"a couple of things", "2", true},
      {"a dozen eggs", "12", true},
      {"halfway", "0.5", true},
      {"halfway", "0.50", true},
      {"someone", "1", true},  // the word search ignores word boundaries
      {"5 10", "5", false},    // squashed to "510"
      {"", "7", false},
      {"zero", "0.00", true},
      {"three", "3.0", true},
      {"three", "4", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_number_grounded(squash_text(c.said), c.value), c.grounded)
        << c.value << " in " << c.said;
}

// The value is normalised the way the text is: squashing drops the user's
// '-', so the value's '-' goes too, and a decimal the user wrote with
// trailing zeros loses them as the value does.
TEST(NumberGrounding, NegativesAndTrailingZerosTheUserSaid) {
  struct Case {
    const char* said;
    const char* value;
    bool grounded;
  };
  // Dropping the sign does not loosen the digit rule: -5 is still not found in -15, because a 1
  // stands before the 5. Commas and trailing zeros combine, so 1,234.50 supports 1234.5.
  const Case cases[] = {
      {"set the offset to -5", "-5", true},
      {"set the offset to -5", "5", true},
      {"lower it by -2.50 degrees", "-2.5", true},
      {"move to -12.75", "-12.75", true},
      {"set it to -15", "-5", false},
      {"the price is 12.50", "12.5", true},
      {"the price is 12.50", "12.50", true},
      {"the price is 12.50", "12.500", true},
      {"the price is 12.50", "12.05", false},
      {"it costs 1,234.50", "1234.5", true},
      {"set it to 21.0", "21", true},
      {"set it to 100.00", "100", true},
      {"version 1.2.0 please", "1.2", false},  // not one decimal number: kept as it is
      {"exponent 1E5", "1e5", true},
      {"exponent 1e5", "1E5", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_number_grounded(squash_text(c.said), c.value), c.grounded)
        << c.value << " in " << c.said;
}

TEST(NumberEvidence, DigitsAnywhereOrAQuantityWord) {
  RepairContext context;
  context.utterance = "Set it to MAX";
  // The word is matched in any case but only as a whole, so "maximal" below does not count as
  // "max".
  EXPECT_TRUE(has_quantity_word(context));
  EXPECT_TRUE(has_number_evidence("", context));
  context.utterance = "make it maximal";
  EXPECT_FALSE(has_quantity_word(context));
  EXPECT_FALSE(has_number_evidence("makeitmaximal", context));
  // The digit comes from an earlier line of the text and not from the utterance, and it is enough
  // by itself.
  EXPECT_TRUE(has_number_evidence("earlier4\nmakeitmaximal", context));
  context.utterance = "for the next week, please";
  EXPECT_TRUE(has_quantity_word(context));
  context.utterance = "";
  EXPECT_FALSE(has_quantity_word(context));
}

}  // namespace
