/*
 * Checks how a string argument gets back the spelling the user chose. One function aligns the
 * value with quoted passages, another takes capitals from the whole utterance, and a third
 * capitalizes the first letter under certain keys. The functions are tested apart and share no
 * state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair/repair_context.h"
#include "repair/span_case.h"
#include "runtime/json/json_value.h"

namespace {

using Spans = std::vector<std::string>;

TEST(QuotedSpanAlignment, SamePassageOrClippedBeginning) {
  struct Case {
    const char* value;
    Spans spans;
    const char* out;
  };
  // A span replaces the value when they differ in case or end punctuation. A clipped value is
  // completed only within limits: " the staff now" adds 14 bytes and is taken, " the design group"
  // adds 17 and is not, and the short " the st" is refused too. In the row with two spans the
  // later one decides, after losing its punctuation.
  const Case cases[] = {
      {"jazz", {"Jazz"}, "Jazz"},
      {"Jazz", {"Jazz"}, "Jazz"},
      {"lunch.", {"Lunch"}, "Lunch"},
      {"Meeting with", {"Meeting with the design group"}, "Meeting with"},
      {"Meeting with", {"Meeting with the staff"}, "Meeting with the staff"},
      {"Meeting with", {"Meeting with the st"}, "Meeting with"},
      {"meeting with. ", {"Meeting with the staff now"}, "Meeting with the staff now"},
      {"  ", {"  "}, "  "},
      {"", {"x"}, ""},
      {"Jazz", {"Jazz", ", jazz;"}, "jazz"},
      {"x", {}, "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(align_with_quoted_span(c.value, c.spans), c.out) << c.value;
}

std::string recased(const std::string& value, const std::string& utterance,
                    const std::string& description = "") {
  RepairContext context;
  context.utterance = utterance;
  return restore_letter_case(value, context, description);
}

TEST(LetterCase, TheUtterancesCapitals) {
  struct Case {
    const char* value;
    const char* utterance;
    const char* description;
    const char* out;
  };
  // A lone word such as "paris" keeps its case, but the mail address is restored. Values that
  // already have capitals stay, and so does a spelling that the description itself shows. The
  // shortest values are left alone: "a c" has three bytes and stays, "ab c" has four and changes.
  const Case cases[] = {
      {"new york", "fly to New York", "", "New York"},
      {"New York", "fly to new york", "", "New York"},
      {"paris", "fly to Paris", "", "paris"},
      {"NASA", "visit Nasa", "", "NASA"},
      {"john.smith@example.com", "mail John.Smith@Example.com", "", "John.Smith@Example.com"},
      {"new york", "fly to New York", "e.g. new york", "new york"},
      {"new york", "fly to New York", "New York", "New York"},
      {"ab c", "AB C", "", "AB C"},
      {"a c", "A C", "", "a c"},
      {"new york", "", "", "new york"},
      {"new york city", "fly to New York", "", "new york city"},
      {"caf\xC3\xA9 bar", "Caf\xC3\xA9 Bar", "", "Caf\xC3\xA9 Bar"},
      {"123 456", "123 456", "", "123 456"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(recased(c.value, c.utterance, c.description), c.out) << c.value;
}

TEST(TitleValue, InitialCapitalForMessageKeys) {
  const auto capitalized = [](const char* key, const char* value) {
    JsonMember member;
    member.key = key;
    return capitalize_title_value(member, value);
  };
  // The whole key must match, ignoring case, so "email_subject" doesn't count as a subject. A
  // value that starts with a digit comes back unchanged.
  EXPECT_EQ(capitalized("title", "weekly sync"), "Weekly sync");
  EXPECT_EQ(capitalized("title", "2 pm review"), "2 pm review");
  EXPECT_EQ(capitalized("Subject", "hello"), "Hello");
  EXPECT_EQ(capitalized("email_subject", "hello"), "hello");
  EXPECT_EQ(capitalized("note", ""), "");

  JsonMember member;
  // Here a match anywhere in the key is enough, unlike the whole-key rule for titles.
  for (const char* key : {"email", "Email", "recipient_mail", "mailbox"}) {
    member.key = key;
    EXPECT_TRUE(key_contains(member, "mail")) << key;
  }
  member.key = "address";
  EXPECT_FALSE(key_contains(member, "mail"));
  EXPECT_TRUE(key_contains(member, ""));
}

}  // namespace
