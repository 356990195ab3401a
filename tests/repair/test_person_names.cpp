/*
 * Checks how a pair of name arguments is cleaned, split and completed, by comparing the JSON
 * object before and after the pass. The first table works almost wholly with empty utterances, so
 * its changes come from the two halves themselves; the second lets the utterance supply a missing
 * half. The last test calls the word helpers directly and records the words one of them visits in
 * a list shared at file level, which has to be cleared before each use.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair/person_names.h"
#include "repair/repair_context.h"
#include "runtime/json/json_value.h"

namespace {

std::vector<std::string> seen_words;

// Answering false for each word keeps the search going to the end, so the list shows the complete
// split and its order.
bool record_word(const std::string& word) {
  seen_words.push_back(word);
  return false;
}

std::string split_names(const std::string& arguments, const std::string& utterance) {
  RepairContext context;
  context.utterance = utterance;
  JsonValue value = parse_json_text(arguments);
  split_person_name_args(value, context);
  std::string out;
  write_json(out, value);
  return out;
}

// Serves both tables of the splitting pass; the last field is the whole object expected, unchanged
// members included.
struct Case {
  const char* arguments;
  const char* utterance;
  const char* out;
};

// A repeated part is removed only where it belongs: "John Smith" before "Smith" loses its tail,
// but "Smith John" keeps its leading "Smith". The comparison respects case, so "john" beside "John
// Smith" changes nothing. When the other key is absent, the surplus word is dropped and no key is
// added for it. An ordinary last name of two words, "van Dyke", only has its spaces collapsed.
TEST(PersonNames, CleaningAndDoubledNames) {
  const Case cases[] = {
      {R"({"first_name":"Dr. John","last_name":"Smith"})", "",
       R"({"first_name":"John","last_name":"Smith"})"},
      {R"({"first_name":"Ann","last_name":"Prof. Dr. Smith"})", "",
       R"({"first_name":"Ann","last_name":"Smith"})"},
      // A title after the name is no leading title: it stays, and as a
      // second word it moves like any other.
      {R"({"first_name":"Smith Dr.","last_name":"Jones"})", "",
       R"({"first_name":"Smith Dr.","last_name":"Jones"})"},
      {R"({"first_name":"Smith Dr."})", "", R"({"first_name":"Smith"})"},
      {R"({"first_name":"Smith Dr.","last_name":""})", "",
       R"({"first_name":"Smith","last_name":"Dr."})"},
      {R"({"first_name":"Mr.","last_name":"Smith"})", "Call Mr Smith",
       R"({"first_name":"","last_name":"Smith"})"},
      {R"({"first_name":"John","last_name":"John Smith"})", "",
       R"({"first_name":"John","last_name":"Smith"})"},
      {R"({"first_name":"","last_name":"John Smith"})", "",
       R"({"first_name":"John","last_name":"Smith"})"},
      {R"({"first_name":"Mary Ann","last_name":"Mary Ann Lee"})", "",
       R"({"first_name":"Mary","last_name":"Ann Lee"})"},
      {R"({"first_name":"John Smith","last_name":"Smith"})", "",
       R"({"first_name":"John","last_name":"Smith"})"},
      {R"({"first_name":"John Paul Smith","last_name":"Paul Smith"})", "",
       R"({"first_name":"John","last_name":"Paul Smith"})"},
      {R"({"first_name":"Smith John","last_name":"Smith"})", "",
       R"({"first_name":"Smith John","last_name":"Smith"})"},
      {R"({"last_name":"John Smith"})", "", R"({"last_name":"Smith"})"},
      {R"({"first_name":"John Smith"})", "", R"({"first_name":"John"})"},
      {R"({"first_name":"john","last_name":"John Smith"})", "",
       R"({"first_name":"john","last_name":"John Smith"})"},
      {R"({"first_name":"  John \t","last_name":"van   Dyke"})", "",
       R"({"first_name":"John","last_name":"van Dyke"})"},
      // Keys are matched lower-cased; only the first of each kind counts.
      {R"({"First_Name":" A","FIRSTNAME":" B","GivenName":" C"})", "",
       R"({"First_Name":"A","FIRSTNAME":" B","GivenName":" C"})"},
      {R"({"fname":" A","first-name":" B","name":" C","full_name":" D"})", "",
       R"({"fname":" A","first-name":" B","name":" C","full_name":" D"})"},
      // A half that is not a string stops the pass.
      {R"({"first_name":5,"last_name":" Smith "})", "",
       R"({"first_name":5,"last_name":" Smith "})"},
      {R"({"first_name":null,"last_name":" Smith "})", "",
       R"({"first_name":null,"last_name":" Smith "})"},
      {R"({"other":1})", "", R"({"other":1})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(split_names(c.arguments, c.utterance), c.out) << c.arguments;
}

TEST(PersonNames, MissingHalfFromTheUtterance) {
  // These two serve as input and as expected result, so a row that repeats the name states that
  // nothing usable was found.
  const char* const john = R"({"first_name":"John","last_name":""})";
  const char* const smith = R"({"first_name":"","last_name":"Smith"})";
  // The neighbour must look like a name: "and" is lower-case, a comma breaks the link, and "Phone"
  // or "Call" is refused despite its capital. The known half is matched without regard to case,
  // and the found half keeps the user's spelling, so "JOHN SMITH" gives "SMITH". A "John" sitting
  // in last_name moves to first_name when the utterance shows that Smith follows it.
  const Case cases[] = {
      {john, "Add John Smith to my contacts", R"({"first_name":"John","last_name":"Smith"})"},
      {john, "text John and Mary", john},
      {john, "John, Smith", john},
      {john, "update John Smith's number", R"({"first_name":"John","last_name":"Smith"})"},
      {john, "update John Smith\xE2\x80\x99s number",
       R"({"first_name":"John","last_name":"Smith"})"},
      {john, "JOHN SMITH", R"({"first_name":"John","last_name":"SMITH"})"},
      {john, "Email John Phone", john},
      {john, "john", john},
      {john, "", john},
      {smith, "Call John Smith", R"({"first_name":"John","last_name":"Smith"})"},
      {smith, "Call Smith now", smith},
      {smith, "call \xC3\x89mile Smith",
       "{\"first_name\":\"\xC3\x89mile\",\"last_name\":\"Smith\"}"},
      {R"({"first_name":"","last_name":"John"})", "Add John Smith",
       R"({"first_name":"John","last_name":"Smith"})"},
      // A name found for an absent argument is not added.
      {R"({"first_name":"John"})", "John Smith", R"({"first_name":"John"})"},
      {R"({"last_name":"Smith"})", "Call John Smith", R"({"last_name":"Smith"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(split_names(c.arguments, c.utterance), c.out) << c.utterance;
}

TEST(PersonNames, WordHelpers) {
  // Both the plain and the three-byte typographic apostrophe count. A bare ending stays, as
  // nothing would be left of the word, and so does an upper-case "'S".
  const std::pair<const char*, const char*> possessives[] = {
      {"'s", "'s"},
      {"\xE2\x80\x99s", "\xE2\x80\x99s"},
      {"Chris's", "Chris"},
      {"Smith\xE2\x80\x99s", "Smith"},
      {"JAMES'S", "JAMES'S"},
      {"x's", "x"},
      {"", ""},
  };
  for (const auto& [word, out] : possessives) EXPECT_EQ(strip_possessive(word), out) << word;

  // Titles are removed from the front, with or without a point, until another word appears; the
  // "Dr." after the name therefore stays.
  EXPECT_EQ(strip_honorifics("Mr. Mrs Dr. John Dr."), "John Dr.");
  // Nothing but a title leaves an empty string, without the blanks around it.
  EXPECT_EQ(strip_honorifics(" Dr.  "), "");

  // Underscores, hyphens and spaces separate words, and runs of them yield no empty word. A point
  // or an inner capital does not separate.
  const std::pair<const char*, std::vector<std::string>> names[] = {
      {"contact_first-name", {"contact", "first", "name"}},
      {"__name__", {"name"}},
      {"firstName", {"firstName"}},
      {"a b.c", {"a", "b.c"}},
      {"", {}},
  };
  for (const auto& [name, words] : names) {
    // The list outlives the iteration, so words of the previous name would otherwise be compared
    // as well.
    seen_words.clear();
    EXPECT_FALSE(any_name_word(name, record_word));
    EXPECT_EQ(seen_words, words) << name;
  }
  // The first word, "my", is refused and the second accepted, so one match is enough.
  EXPECT_TRUE(any_name_word("my name", [](const std::string& w) { return w == "name"; }));
}

}  // namespace
