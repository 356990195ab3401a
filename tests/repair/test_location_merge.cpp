/*
 * These tests cover joining neighbouring calls that hold two halves of one place, such as "Eiffel
 * Tower" and "Paris". The utterance decides: both values must occur in it in order, with only
 * small linking words between them. The joined value goes into the first call and the second is
 * removed from the list. Calls are built and compared as JSON text, so an unwanted change anywhere
 * in the list would show.
 */
#include <gtest/gtest.h>

#include <string>

#include "repair/location_merge.h"
#include "repair/place_values.h"
#include "repair/repair_context.h"
#include "repair/tool_index.h"
#include "runtime/json/json_value.h"

namespace {

// "query" appears in two tools, and only the one whose description mentions a map makes it a place
// parameter.
const char* const kTools =
    R"([{"name":"point_out","parameters":{"properties":{)"
    R"("location":{"type":"string"},"query":{"type":"string"},"label":{"type":"string"}}}},)"
    R"({"name":"point_at","parameters":{"properties":{"location":{"type":"string"}}}},)"
    R"({"name":"show","description":"Shows places on the map","parameters":{"properties":{)"
    R"("query":{"type":"string"}}}}])";

// Builds a call in exactly the compact form the JSON writer produces, so input and output can be
// compared as strings. Values must not contain characters that need escaping.
std::string call(const std::string& value, const std::string& tool = "point_out",
                 const std::string& key = "location") {
  return R"({"name":")" + tool + R"(","arguments":{")" + key + R"(":")" + value + R"("}})";
}

// The merge works on the list itself. The utterance is its only source for the linking words, so
// an empty one leaves the calls as they are.
std::string merged(const std::string& calls, const std::string& utterance) {
  const ToolIndex index = build_tool_index(kTools);
  RepairContext context;
  context.utterance = utterance;
  JsonValue list = parse_json_text(calls);
  merge_split_location_calls(list, context, index, nullptr);
  std::string out;
  write_json(out, list);
  return out;
}

TEST(LocationMerge, SplitPlacesJoined) {
  struct Case {
    std::string calls;
    const char* utterance;
    std::string out;
  };
  const auto two = [](const char* a, const char* b) { return "[" + call(a) + "," + call(b) + "]"; };
  const auto one = [](const char* a) { return "[" + call(a) + "]"; };
  // The joined text follows the user's spelling and not the calls', as in "LOUVRE in paris". "or"
  // offers a choice and keeps two calls, while "and" joins them. Values in the reverse order,
  // equal values and empty values stay apart. With three places the result of the first merge is
  // merged again with the third. The 24 bytes of the longest allowed gap include the blanks on
  // both sides.
  const Case cases[] = {
      {two("Eiffel Tower", "Paris"), "Show me the Eiffel Tower in Paris",
       one("Eiffel Tower in Paris")},
      {two("Eiffel Tower", "Paris"), "Show the Eiffel Tower located in Paris",
       one("Eiffel Tower in Paris")},
      {two("Paris", "France"), "Find Paris, France", one("Paris, France")},
      {two("Paris", "London"), "Weather in Paris and London", one("Paris and London")},
      {two("Paris", "London"), "Weather in Paris or London", two("Paris", "London")},
      {two("Paris", "France"), "France and Paris", two("Paris", "France")},
      {two("Paris", "Paris"), "Weather in Paris", two("Paris", "Paris")},
      {two("New York", "York"), "Hotels in New York", one("New York")},
      {two("Eiffel Tower", "Paris"), "the Eiffel Tower which is a landmark in Paris",
       two("Eiffel Tower", "Paris")},
      {"[" + call("Louvre") + "," + call("Paris") + "," + call("France") + "]",
       "the Louvre in Paris in France", one("Louvre in Paris in France")},
      {two("louvre", "PARIS"), "The LOUVRE in paris", one("LOUVRE in paris")},
      // A gap of exactly 24 bytes of stopwords merges; 25 bytes do not.
      {two("A1", "B2"), "A1 in the of at the an in B2", one("A1 in the of at the an in B2")},
      {two("A1", "B2"), "A1 in the of at the and in B2", two("A1", "B2")},
      {two("", "Paris"), "Paris", two("", "Paris")},
      {two("Paris", "France"), "", two("Paris", "France")},
  };
  for (const Case& c : cases) EXPECT_EQ(merged(c.calls, c.utterance), c.out) << c.utterance;
}

TEST(LocationMerge, MergedThenExtendedToTheWholePlace) {
  // The merge joins the halves; the place extension of the argument loop
  // then takes the rest of the place phrase.
  RepairContext context;
  context.utterance = "Show me the Louvre in Paris, France tonight";
  // The result of the merge is checked on its own first, so a failure shows which of the two steps
  // went wrong.
  const std::string list =
      merged("[" + call("Louvre") + "," + call("Paris") + "]", context.utterance);
  ASSERT_EQ(list, "[" + call("Louvre in Paris") + "]");
  // The extension takes in the comma and "France" but stops before "tonight", which is not part of
  // the place.
  EXPECT_EQ(extend_to_full_span("Louvre in Paris", context), "Louvre in Paris, France");
}

TEST(LocationMerge, SecondHalfInsideTheFirstKeepsTheFirstWhole) {
  // The span would end with "York" and cut "City" off the first value.
  EXPECT_EQ(
      merged("[" + call("New York City") + "," + call("York") + "]", "Hotels in New York City"),
      "[" + call("New York City") + "]");
}

TEST(LocationMerge, OnlyLikeCallsMerge) {
  const char* const utterance = "the Eiffel Tower in Paris";
  // Each list breaks one condition: a different tool, a different key, a parameter that is no
  // place, a second argument, a value that is no string, or another item between the two calls.
  // That last case shows that only direct neighbours are joined.
  const std::string unchanged[] = {
      "[" + call("Eiffel Tower") + "," + call("Paris", "point_at") + "]",
      "[" + call("Eiffel Tower") + "," + call("Paris", "point_out", "query") + "]",
      "[" + call("Eiffel Tower", "point_out", "label") + "," + call("Paris", "point_out", "label") +
          "]",
      "[" + call("Eiffel Tower", "point_out", "query") + "," + call("Paris", "point_out", "query") +
          "]",
      R"([{"name":"point_out","arguments":{"location":"Eiffel Tower","label":"x"}},)" +
          call("Paris") + "]",
      R"([{"name":"point_out","arguments":{"location":5}},)" + call("Paris") + "]",
      R"([{"name":"point_out","arguments":{"location":"Eiffel Tower"}},{"name":"point_out"},)" +
          call("Paris") + "]",
      "[1," + call("Eiffel Tower") + ",null," + call("Paris") + "]",
      "[]",
  };
  // The utterance would allow the merge in every one of these cases, so it is the shape of the
  // calls alone that prevents it.
  for (const std::string& calls : unchanged) EXPECT_EQ(merged(calls, utterance), calls);
  // "query" is a place when the tool speaks of maps.
  EXPECT_EQ(merged("[" + call("Eiffel Tower", "show", "query") + "," +
                       call("Paris", "show", "query") + "]",
                   utterance),
            "[" + call("Eiffel Tower in Paris", "show", "query") + "]");
  // Items that are not calls stay in place after a merge.
  EXPECT_EQ(merged("[" + call("Eiffel Tower") + "," + call("Paris") + ",7]", utterance),
            "[" + call("Eiffel Tower in Paris") + ",7]");
}

}  // namespace
