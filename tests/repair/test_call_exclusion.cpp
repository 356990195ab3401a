/*
 * Checks which calls are taken out of a list because the user excluded them ("except the kitchen
 * light") or negated them ("don't turn on ..."), and when an utterance counts as reported speech.
 * The two list tests share one row type: each row's calls are parsed, edited in place by the
 * function under test, and compared as text together with its return value. The scope and idiom
 * helpers behind negation are also called directly, with byte offsets into the utterance.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair/call_exclusion.h"
#include "runtime/json/json_value.h"

namespace {

// Grounding is switched on in every context built here, so the results below describe that setting
// alone.
RepairContext said(const std::string& utterance) {
  RepairContext context;
  context.utterance = utterance;
  context.grounding_enabled = 1;
  return context;
}

std::string text_of(const JsonValue& value) {
  std::string out;
  write_json(out, value);
  return out;
}

// A true `reported` means that every call matched, in which case the list is left whole instead of
// being emptied. An unchanged list with false means that nothing matched, so both the text and the
// flag are needed to tell the two outcomes apart.
struct ListCase {
  const char* utterance;
  const char* calls;
  const char* after;
  bool reported;
};

// Items and argument values are compared with case and blanks squashed out: "the kitchen light"
// becomes "kitchenlight", which contains the value "kitchen", so that call goes while "bedroom"
// and "hall" stay. List items that are not objects, and calls without arguments, have no value to
// match and keep their place, as the 7 and the bare "on" call do in the garage row.
TEST(CallExclusion, ExcludedCallsAreRemoved) {
  const ListCase cases[] = {
      {"Turn off all the lights except the kitchen light",
       R"([{"name":"off","arguments":{"room":"kitchen"}},{"name":"off","arguments":{"room":"bedroom"}},)"
       R"({"name":"off","arguments":{"room":"hall"}}])",
       R"([{"name":"off","arguments":{"room":"bedroom"}},{"name":"off","arguments":{"room":"hall"}}])",
       false},
      {"Turn off all the lights except the kitchen light",
       R"([{"name":"off","arguments":{"room":"kitchen"}}])",
       R"([{"name":"off","arguments":{"room":"kitchen"}}])", true},
      // The item "kitchenlight" contains "light" too.
      {"Turn off all the lights except the kitchen light",
       R"([{"name":"off","arguments":{"room":"kitchen"}},)"
       R"({"name":"off","arguments":{"room":"bedroom","what":"light"}},)"
       R"({"name":"off","arguments":{"room":"hall"}}])",
       R"([{"name":"off","arguments":{"room":"hall"}}])", false},
      // The clause ends at the comma; "my" is passed over.
      {"Play everything except my podcasts, and shuffle",
       R"([{"name":"play","arguments":{"what":"podcasts"}},{"name":"play","arguments":{"what":"shuffle"}}])",
       R"([{"name":"play","arguments":{"what":"shuffle"}}])", false},
      // Long values and values of two squashed bytes never match.
      {"everything but not the tv or the big red lamp in the hall",
       R"([{"name":"off","arguments":{"d":"tv"}},{"name":"off","arguments":{"d":"big red lamp in hall"}},)"
       R"({"name":"off","arguments":{"d":"radio"}}])",
       R"([{"name":"off","arguments":{"d":"tv"}},{"name":"off","arguments":{"d":"big red lamp in hall"}},)"
       R"({"name":"off","arguments":{"d":"radio"}}])",
       false},
      // A cue followed only by punctuation gives no item.
      {"play jazz except : ",
       R"([{"name":"play","arguments":{"genre":"jazz"}},{"name":"play","arguments":{"genre":"rock"}}])",
       R"([{"name":"play","arguments":{"genre":"jazz"}},{"name":"play","arguments":{"genre":"rock"}}])",
       false},
      {"play jazz except!",  // no blank after the cue: no occurrence
       R"([{"name":"play","arguments":{"genre":"jazz"}}])",
       R"([{"name":"play","arguments":{"genre":"jazz"}}])", false},
      {"lights on other than the Garage.",
       R"([{"name":"on","arguments":{"room":"garage"}},7,{"name":"on"}])",
       R"([7,{"name":"on"}])", false},
      {"", R"([{"name":"on","arguments":{"room":"garage"}}])",
       R"([{"name":"on","arguments":{"room":"garage"}}])", false},
  };
  for (const ListCase& c : cases) {
    // Parsed afresh for each row because the drop function edits the list itself.
    JsonValue calls = parse_json_text(c.calls);
    EXPECT_EQ(drop_excluded_calls(calls, said(c.utterance)), c.reported) << c.utterance;
    EXPECT_EQ(text_of(calls), c.after) << c.utterance;
  }
}

// A call is a candidate when its tool words occur in the negated clause; its argument values then
// decide whether the clause was about some other call. In "Don't turn on the kitchen light, turn
// on the bedroom light" both calls share the tool words, but "bedroom" is missing from the clause
// before the comma, so that call survives. An idiom such as "don't forget to" asks for the action
// and negates nothing.
TEST(CallExclusion, NegatedCallsAreRemoved) {
  // Both calls name the same tool, so the room is all that can separate the negated one from the
  // wanted one.
  const char* two_rooms =
      R"([{"name":"turn_on_light","arguments":{"room":"kitchen"}},)"
      R"({"name":"turn_on_light","arguments":{"room":"bedroom"}}])";
  const ListCase cases[] = {
      {"Don't turn on the bedroom light",
       R"([{"name":"turn_on_light","arguments":{"room":"bedroom"}}])",
       R"([{"name":"turn_on_light","arguments":{"room":"bedroom"}}])", true},
      {"Don't forget to turn on the alarm",
       R"([{"name":"turn_on_alarm","arguments":{}}])", R"([{"name":"turn_on_alarm","arguments":{}}])",
       false},
      {"Don't turn on the kitchen light, turn on the bedroom light", two_rooms,
       R"([{"name":"turn_on_light","arguments":{"room":"bedroom"}}])", false},
      // Two bytes are enough in the scope test, and the clause holds "on".
      {"Don't turn on the kitchen light, turn on the bedroom light",
       R"([{"name":"turn_on_light","arguments":{"room":"kitchen"}},)"
       R"({"name":"turn_on_light","arguments":{"room":"bedroom","state":"on"}}])",
       R"([{"name":"turn_on_light","arguments":{"room":"kitchen"}},)"
       R"({"name":"turn_on_light","arguments":{"room":"bedroom","state":"on"}}])",
       true},
      // A clause followed only by punctuation negates every call it reaches.
      {"do not turn on the kitchen light !!", two_rooms, two_rooms, true},
      {"Never switch on the porch light", R"([{"name":"turn_on_light","arguments":{"room":"porch"}}])",
       R"([{"name":"turn_on_light","arguments":{"room":"porch"}}])", false},
      // A word start: the tool word "light" matches "lights".
      {"no need for lights, thanks, play music",
       R"([{"name":"light","arguments":{}},{"name":"play_music","arguments":{}}])",
       R"([{"name":"play_music","arguments":{}}])", false},
      {"don't play music", R"([{"name":"tv","arguments":{}},[1]])", R"([{"name":"tv","arguments":{}},[1]])",
       false},
  };
  for (const ListCase& c : cases) {
    JsonValue calls = parse_json_text(c.calls);
    EXPECT_EQ(drop_negated_calls(calls, said(c.utterance)), c.reported) << c.utterance;
    EXPECT_EQ(text_of(calls), c.after) << c.utterance;
  }
}

TEST(CallExclusion, NegationScopeAndIdioms) {
  const JsonValue kitchen = parse_json_text(R"({"name":"turn_on_light","arguments":{"room":"kitchen","n":5}})");
  // The offsets below point into this text: 6 is the first byte after "don't ", the comma ending
  // the negated clause is byte 31, and 33 starts the second "turn".
  const std::string l = "don't turn on the kitchen light, turn on the bedroom light";
  // "kitchen" lies inside bytes 6 to 30, so the negation does apply to this call. The number 5 is
  // a single byte and has no say.
  EXPECT_FALSE(negation_scoped_elsewhere(l, 6, kitchen));
  const JsonValue bedroom = parse_json_text(R"({"name":"turn_on_light","arguments":{"room":"bedroom"}})");
  // "bedroom" occurs only after the comma, so the clause is about something else.
  EXPECT_TRUE(negation_scoped_elsewhere(l, 6, bedroom));
  EXPECT_FALSE(negation_scoped_elsewhere(l, 33, bedroom));  // the last clause runs to the end
  EXPECT_FALSE(negation_scoped_elsewhere("don't turn on the light", 6, kitchen));  // no delimiter
  // A delimiter with nothing but a blank behind it leaves no other clause that the call could
  // belong to.
  EXPECT_FALSE(negation_scoped_elsewhere("don't turn on the light. ", 6, kitchen));
  // Without testable values there is no evidence for another scope, so the negation stands. That
  // holds for empty arguments and, in the next check, for a one-byte string beside a boolean.
  EXPECT_FALSE(negation_scoped_elsewhere(l, 6, parse_json_text(R"({"name":"x","arguments":{}})")));
  EXPECT_FALSE(negation_scoped_elsewhere(l, 6, parse_json_text(R"({"name":"x","arguments":{"a":"b","c":true}})")));
  // A one-byte value is not tested, and with none tested the clause is not elsewhere.
  EXPECT_FALSE(negation_scoped_elsewhere("don't set 12 now and 5 later", 6,
                                         parse_json_text(R"({"arguments":{"n":5}})")));
  // An offset beyond the end of the text must give false rather than read out of range.
  EXPECT_FALSE(negation_scoped_elsewhere(l, 1000, kitchen));

  EXPECT_TRUE(is_call_negated(l, kitchen));
  // Idiom words match as prefixes at the given offset, so "forgetting" and "minding" count while
  // "mine" does not. Offset 1 steps over the leading blank, and offset 5 lies past the four bytes
  // of "mind".
  EXPECT_TRUE(is_idiom_after_negation(" forgetting it", 1));
  EXPECT_TRUE(is_idiom_after_negation("minding", 0));
  EXPECT_FALSE(is_idiom_after_negation("mine", 0));
  EXPECT_FALSE(is_idiom_after_negation("mind", 5));
}

// A speech verb, in either case, needs a quote mark within the next 40 bytes. An apostrophe is
// enough, which is why "She said it's fine" is reported and "He said nothing" is not. Curly marks
// are three UTF-8 bytes, so one cut to two bytes at the end of the text must not match.
TEST(CallExclusion, ReportedSpeech) {
  // The literal is split after \x9C because a hex escape takes in every hex digit that follows,
  // and the "b" of "buy" is one.
  struct Case {
    const char* utterance;
    bool reported;
  } cases[] = {
      {"Mom texted \"pick up milk on the way home\"", true},
      {"She said it's fine", true},
      {"He said nothing", false},
      {"Bob told me \xE2\x80\x9C" "buy bread\xE2\x80\x9D", true},
      {"Ann WROTE \xE2\x80\x98" "hi", true},
      {"she said \xE2\x80", false},  // a mark cut short at the end
      {"complained about the noise for a very long time and then 'x'", false},  // past 40 bytes
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_reported_speech(said(c.utterance)), c.reported) << c.utterance;
}

}  // namespace
