/*
 * Runs two argument repairs on small JSON calls: one fills route endpoints from the user's
 * sentence, the other looks for a route that starts where it ends. The helpers build a new tool
 * index, parse the arguments, let the repair change the parsed value in place and write it back as
 * JSON. The tests therefore compare whole texts, so a lost, extra or reordered member fails as
 * well as a wrong phrase.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair/route_endpoints.h"
#include "repair/text_utils.h"
#include "repair/tool_index.h"
#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"

namespace {

// The tools differ in what they let the repair write to. "ride" has two plain string endpoints,
// "ride_enum" puts an enum and a number ahead of a usable string, "trip" requires "From" but not
// "origin", and "plain" has no endpoint parameter.
const char* const kTools =
    R"([{"name":"ride","parameters":{"properties":{)"
    R"("pickup_location":{"type":"string"},"destination":{"type":"string"}}}},)"
    R"({"name":"ride_enum","parameters":{"properties":{)"
    R"("pickup_location":{"type":"string","enum":["A","B"]},"origin":{"type":"number"},)"
    R"("Start_Address":{"type":"string"}}}},)"
    R"({"name":"trip","parameters":{"properties":{)"
    R"("origin":{"type":"string"},"destination":{"type":"string"},"From":{"type":"string"},)"
    R"("To":{"type":"string"}},"required":["From"]}},)"
    R"({"name":"plain","parameters":{"properties":{"where":{"type":"string"}}}}])";

std::string filled(const std::string& arguments, const std::string& utterance,
                   const std::string& tool = "ride") {
  const ToolIndex index = build_tool_index(kTools);
  JsonValue value = parse_json_text(arguments);
  // The raw and the squashed text must come from the same utterance, and value must be written out
  // after this call because the repair edits it.
  fill_route_endpoints(value, utterance, squash_text(utterance), index, tool);
  std::string out;
  write_json(out, value);
  return out;
}

TEST(RouteEndpoints, PhrasesFromTheUtterance) {
  struct Case {
    const char* arguments;
    const char* utterance;
    const char* out;
  };
  // "JFK" is replaced because the sentence doesn't contain it, while "Airport" stays because it
  // does, ignoring case. An empty string is filled like a missing member, but the number 5 is
  // kept. After the article, at most five words are taken, so "Sud" is dropped from the long
  // street name. With "from JFK to jfk" both phrases name one place, so neither replaces "x" or
  // "y".
  const Case cases[] = {
      {R"({"pickup_location":"JFK"})", "get me a ride from the airport to downtown",
       R"({"pickup_location":"airport","destination":"downtown"})"},
      {R"({"pickup_location":"Airport"})", "get me a ride from the airport to downtown",
       R"({"pickup_location":"Airport","destination":"downtown"})"},
      {"{}", "pick me up at 5 Main St. please", R"({"pickup_location":"5 Main St"})"},
      {"{}", "pick us up from home", R"({"pickup_location":"home"})"},
      {"{}", "pick me up at 5pm", "{}"},
      {"{}", "drop me off at the station", R"({"destination":"station"})"},
      {"{}", "dropping us at the station", R"({"destination":"station"})"},
      {"{}", "take me to get coffee", "{}"},
      {"{}", "go to the store to buy milk", R"({"destination":"store"})"},
      {"{}", "to the store and to the bank", R"({"destination":"bank"})"},
      {"{}", "ride from home, not from work", R"({"pickup_location":"home"})"},
      {R"({"pickup_location":"x","destination":"y"})", "from JFK to jfk",
       R"({"pickup_location":"x","destination":"y"})"},
      {"{}", "go to 42", "{}"},
      {"{}", "go to 12345", "{}"},
      {"{}", "go to from", "{}"},
      {"{}", "go to a Rue de la Paix Nord Sud", R"({"destination":"Rue de la Paix Nord"})"},
      {"{}", "go to the, store", "{}"},
      {"{}", "go TO The Grand Hotel!", R"({"destination":"Grand Hotel"})"},
      {R"({"destination":5})", "go to the mall", R"({"destination":5})"},
      {R"({"destination":""})", "go to the mall", R"({"destination":"mall"})"},
      {"{}", "", "{}"},
      {"{}", "to", "{}"},
      {"{}", "pick", "{}"},
      {"{}", "pick up", "{}"},
      {"{}", "pick up at", "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(filled(c.arguments, c.utterance), c.out) << c.utterance;
}

TEST(RouteEndpoints, OnlyDeclaredStringParametersWithoutEnum) {
  // The enum and number parameters are passed over for the string one.
  EXPECT_EQ(filled("{}", "from the airport", "ride_enum"), R"({"Start_Address":"airport"})");
  // Without a declared endpoint parameter there is nowhere to put the phrase, so an unknown tool
  // leaves the arguments as they were.
  EXPECT_EQ(filled("{}", "from the airport to town", "plain"), "{}");
  EXPECT_EQ(filled("{}", "from the airport to town", "unknown"), "{}");
}

TEST(RouteEndpoints, PhraseHelpers) {
  const std::vector<std::string> words = split_whitespace("at the The big, house");
  // From index 1 both articles are skipped in either case, then the comma after "big" ends the
  // phrase before "house". A start past the last word gives an empty phrase.
  EXPECT_EQ(collect_place_phrase(words, 1), "big");
  EXPECT_EQ(collect_place_phrase(words, 4), "house");
  EXPECT_EQ(collect_place_phrase(words, 9), "");
  // A clock time is refused, even behind a letter as in "b2pm", but "am" and "hampton" pass
  // because no digit precedes those letters. A leading number alone is no obstacle, as "5 Main St"
  // shows.
  const std::pair<const char*, bool> phrases[] = {
      {"", false},        {"get coffee", false}, {"Get coffee", false}, {"5pm", false},
      {"10:30 x", false}, {"7am", false},        {"am", true},          {"5 Main St", true},
      {"hampton", true},  {"2pac", true},        {"b2pm", false},
  };
  for (const auto& [phrase, out] : phrases) EXPECT_EQ(is_place_phrase(phrase), out) << phrase;
}

std::string checked(const std::string& arguments, bool& reported) {
  const ToolIndex index = build_tool_index(kTools);
  JsonValue value = parse_json_text(arguments);
  // The result and the edited value are separate outcomes: an origin can be removed while this
  // returns false.
  reported = check_origin_equals_destination(value, index, "trip");
  std::string out;
  write_json(out, value);
  return out;
}

TEST(RouteEndpoints, OriginEqualsDestination) {
  struct Case {
    const char* arguments;
    bool reported;
    const char* out;
  };
  // Case and outer spaces are ignored, so "Paris" equals " paris ". The optional "origin" is then
  // dropped without a report, while the required "From" stays and the call is reported. Blank
  // strings and equal numbers don't count as a match. In the row with two origins, "source" equals
  // "end" and is removed, and "b" is not compared.
  const Case cases[] = {
      {R"({"origin":"Paris","destination":" paris "})", false, R"({"destination":" paris "})"},
      {R"({"From":"Paris","To":"PARIS"})", true, R"({"From":"Paris","To":"PARIS"})"},
      {R"({"origin":"Paris","destination":"Rome"})", false,
       R"({"origin":"Paris","destination":"Rome"})"},
      {R"({"origin":" ","destination":" "})", false, R"({"origin":" ","destination":" "})"},
      {R"({"origin":1,"destination":1})", false, R"({"origin":1,"destination":1})"},
      {R"({"pickup_location":"a","dropoff_location":"a"})", false,
       R"({"pickup_location":"a","dropoff_location":"a"})"},
      // The first origin and the first destination count.
      {R"({"x":1,"source":"a","origin":"b","end":"a"})", false,
       R"({"x":1,"origin":"b","end":"a"})"},
      {R"({"origin":"a"})", false, R"({"origin":"a"})"},
  };
  for (const Case& c : cases) {
    bool reported = false;
    // This call has to come before the next check, since it sets reported.
    EXPECT_EQ(checked(c.arguments, reported), c.out) << c.arguments;
    EXPECT_EQ(reported, c.reported) << c.arguments;
  }
}

}  // namespace
