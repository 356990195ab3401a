// The repair pipeline end to end: tools JSON, latest input, transcript,
// facts and a decoded call list in, the repaired list and both flags out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair/repair_pipeline.h"
#include "schema/schema_compile.h"

namespace {

// What one run of the pipeline is given. The strings are owned here, so a test can copy a turn and
// change a single member.
struct Turn {
  std::string tools;
  std::string utterance;
  std::string transcript;  // empty: the facts and the utterance
  std::string facts;
  // The switch for the gated passes; it is open unless a test closes it.
  uint8_t grounding = 1;
};


// Both flags start at 0, so a flag that the pipeline does not write reads as not raised.
struct Outcome {
  std::string calls;
  uint8_t doubt = 0;
  uint8_t refusal = 0;
};

// Compiles the turn's tools anew on each call, so no state passes from one case to the next.
// Without with_doubt_flag the pipeline receives a null pointer, and doubt keeps its initial 0.
Outcome repaired(const Turn& turn, const std::string& calls, bool with_doubt_flag = true) {
  std::vector<CompiledTool> compiled;
  build_argument_validators(compiled, turn.tools.c_str());
  RepairContext context;
  context.utterance = turn.utterance;
  context.facts = turn.facts;
  // The facts come first, then a line break, then the utterance; with empty facts the transcript
  // starts with that line break.
  context.transcript =
      turn.transcript.empty() ? turn.facts + "\n" + turn.utterance : turn.transcript;
  context.tools_json = turn.tools;
  // The context holds only the address of this local vector, which therefore has to live until the
  // repair call below has returned.
  context.compiled_tools = &compiled;
  context.grounding_enabled = turn.grounding;
  Outcome out;
  out.calls = repair_call_arguments(calls, context, with_doubt_flag ? &out.doubt : nullptr,
                                    &out.refusal);
  return out;
}

// The non-fatal EXPECT checks report the list and both flags together, even when the first of them
// differs.
void expect_outcome(const Outcome& got, const std::string& calls, uint8_t doubt, uint8_t refusal,
                    const std::string& what) {
  EXPECT_EQ(got.calls, calls) << what;
  EXPECT_EQ(got.doubt, doubt) << what;
  EXPECT_EQ(got.refusal, refusal) << what;
}

// Several cases lean on details of these schemas. "Fahrenheit" in the temperature's description is
// what a Celsius request is converted to, and "text" is required while "cc_email" and "note" are
// optional, which decides whether an empty value may be dropped. The lock and unlock tools take
// the same parameters, so a renamed call still fits its schema.
const char* const kHomeTools =
    R"([{"name":"lock_door","parameters":{"type":"object","properties":{"door":{"type":"string"}},"required":["door"]}},)"
    R"({"name":"unlock_door","parameters":{"type":"object","properties":{"door":{"type":"string"}},"required":["door"]}},)"
    R"({"name":"turn_off_light","parameters":{"type":"object","properties":{"room":{"type":"string"}},"required":["room"]}},)"
    R"({"name":"turn_on_light","parameters":{"type":"object","properties":{"room":{"type":"string"}},"required":["room"]}},)"
    R"({"name":"set_thermostat","parameters":{"type":"object","properties":{)"
    R"("temperature":{"type":"integer","description":"Target temperature in Fahrenheit"},)"
    R"("fan":{"type":"string","enum":["low","medium","high"]}},"required":["temperature","fan"]}},)"
    R"({"name":"vacuum","parameters":{"type":"object","properties":{)"
    R"("command":{"type":"string","enum":["start","stop","pause","resume"]}},"required":["command"]}},)"
    R"({"name":"send_message","parameters":{"type":"object","properties":{)"
    R"("to":{"type":"string"},"text":{"type":"string"},"cc_email":{"type":"string"},"note":{"type":"string"}},)"
    R"("required":["to","text"]}},)"
    R"({"name":"add_event","parameters":{"type":"object","properties":{)"
    R"("title":{"type":"string"},"date":{"type":"string"}},"required":["title","date"]}}])";

// An empty transcript is not passed on as such: repaired() then joins the facts and the utterance.
Turn home_turn(const std::string& utterance, const std::string& transcript = "",
               const std::string& facts = "") {
  Turn turn;
  turn.tools = kHomeTools;
  turn.utterance = utterance;
  turn.transcript = transcript;
  turn.facts = facts;
  return turn;
}

// The rows also pin the order of the passes. Names and arguments first follow the named side, then
// the enum check judges the values, then the enum pick mends them; equal items are merged after
// the rename. Removing calls must not empty the list: when the only call is negated it is kept and
// both flags rise, whereas one negated call among others simply goes.
TEST(RepairPipeline, PassesAcrossTheList) {
  struct Case {
    const char* what;
    const char* utterance;
    // In the exclusion row the bedroom and the hall occur only in the transcript, and their calls
    // stay without a flag.
    const char* transcript;
    const char* calls;
    // Compared as exact text, so member order and spelling count. The Celsius row works out as 22
    // * 9 / 5 + 32 = 71.6, written as the integer 72. In the last row the second 7 disappears,
    // because merging covers items that are no calls as well, while the lock_door items keep their
    // name for want of an arguments object.
    const char* result;
    // Rises when an enum value does not occur in the input. "high" in the Celsius row does occur,
    // so that row has no doubt.
    uint8_t doubt;
    // Rises here when the utterance forbids the only call or merely reports someone else's words;
    // the call list itself comes back unchanged.
    uint8_t refusal;
  } cases[] = {
      {"an unlock request renames lock_door", "please unlock the front door", "",
       R"([{"name":"lock_door","arguments":{"door":"front"}}])",
       R"([{"name":"unlock_door","arguments":{"door":"front"}}])", 0, 0},
      {"an exclusion removes one room", "Turn off all the lights except the kitchen",
       "We have a kitchen, a bedroom and a hall\nTurn off all the lights except the kitchen",
       R"([{"name":"turn_off_light","arguments":{"room":"kitchen"}},)"
       R"({"name":"turn_off_light","arguments":{"room":"bedroom"}},)"
       R"({"name":"turn_off_light","arguments":{"room":"hall"}}])",
       R"([{"name":"turn_off_light","arguments":{"room":"bedroom"}},)"
       R"({"name":"turn_off_light","arguments":{"room":"hall"}}])",
       0, 0},
      {"a negation inside a clause", "Don't turn on the kitchen light, turn on the bedroom light", "",
       R"([{"name":"turn_on_light","arguments":{"room":"kitchen"}},)"
       R"({"name":"turn_on_light","arguments":{"room":"bedroom"}}])",
       R"([{"name":"turn_on_light","arguments":{"room":"bedroom"}}])", 0, 0},
      {"all calls negated", "Don't turn on the bedroom light", "",
       R"([{"name":"turn_on_light","arguments":{"room":"bedroom"}}])",
       R"([{"name":"turn_on_light","arguments":{"room":"bedroom"}}])", 1, 1},
      {"reported speech", "My sister texted 'unlock the back door'", "",
       R"([{"name":"unlock_door","arguments":{"door":"back"}}])",
       R"([{"name":"unlock_door","arguments":{"door":"back"}}])", 1, 1},
      {"22 degrees Celsius in Fahrenheit", "set the thermostat to 22 \xC2\xB0" "C on high", "",
       R"([{"name":"set_thermostat","arguments":{"temperature":22,"fan":"high"}}])",
       R"([{"name":"set_thermostat","arguments":{"temperature":72,"fan":"high"}}])", 0, 0},
      // The enum check judges "resume", which the polarity fix wrote and
      // which the input does not hold: the doubt stays.
      {"keep cleaning turns stop into resume", "keep cleaning please", "",
       R"([{"name":"vacuum","arguments":{"command":"stop"}}])",
       R"([{"name":"vacuum","arguments":{"command":"resume"}}])", 1, 0},
      // The enum check runs before the enum pick mends the value.
      {"a value mended later keeps its doubt", "set the thermostat to 70 on high", "",
       R"([{"name":"set_thermostat","arguments":{"temperature":70,"fan":"low"}}])",
       R"([{"name":"set_thermostat","arguments":{"temperature":70,"fan":"high"}}])", 1, 0},
      {"an optional text left empty and a mail without an at sign are dropped",
       "text Ann that I am late", "",
       R"([{"name":"send_message","arguments":{"to":"Ann","text":"","cc_email":"ann","note":""}}])",
       R"([{"name":"send_message","arguments":{"to":"Ann","text":""}}])", 0, 0},
      {"calls equal after the rename are one", "please unlock the front door", "",
       R"([{"name":"lock_door","arguments":{"door":"front"}},{"name":"unlock_door","arguments":{"door":"front"}}])",
       R"([{"name":"unlock_door","arguments":{"door":"front"}}])", 0, 0},
      {"member order makes calls differ", "send hi to Ann", "",
       R"([{"name":"send_message","arguments":{"to":"Ann","text":"hi"}},)"
       R"({"name":"send_message","arguments":{"text":"hi","to":"Ann"}}])",
       R"([{"name":"send_message","arguments":{"to":"Ann","text":"hi"}},)"
       R"({"name":"send_message","arguments":{"text":"hi","to":"Ann"}}])",
       0, 0},
      {"the first name member counts", "please unlock the front door", "",
       R"([{"name":"lock_door","name":"x","arguments":{"door":"front"}}])",
       R"([{"name":"unlock_door","name":"x","arguments":{"door":"front"}}])", 0, 0},
      {"items that are no calls stay", "please unlock the front door", "",
       R"([7,{"name":"lock_door"},{"name":"lock_door","arguments":[]},7])",
       R"([7,{"name":"lock_door"},{"name":"lock_door","arguments":[]}])", 0, 0},
  };
  for (const Case& c : cases) {
    const Turn turn = home_turn(c.utterance, c.transcript);
    expect_outcome(repaired(turn, c.calls), c.result, c.doubt, c.refusal, c.what);
  }
}

TEST(RepairPipeline, TextsThatAreNoCallListComeBackUnchanged) {
  // This utterance would rename lock_door, so a text that was wrongly accepted as a list, for
  // instance by ignoring the "x" or the comma after it, would show up as unlock_door.
  const Turn turn = home_turn("please unlock the front door");
  const char* texts[] = {"[]", R"({"name":"lock_door","arguments":{}})", "null", "[{", "",
                         R"([{"name":"lock_door","arguments":{"door":"front"}}] x)",
                         R"([{"name":"lock_door","arguments":{"door":"front"}}],)"};
  for (const char* text : texts) {
    Outcome out;
    // A value that the pipeline would not write itself tells an untouched flag from one reset to
    // 0. The context is built by hand for this reason, as repaired() starts the doubt at 0.
    out.doubt = 7;  // untouched
    std::vector<CompiledTool> compiled;
    RepairContext context;
    context.utterance = turn.utterance;
    context.tools_json = turn.tools;
    context.grounding_enabled = 1;
    EXPECT_EQ(repair_call_arguments(text, context, &out.doubt, &out.refusal), text);
    EXPECT_EQ(out.doubt, 7);
    EXPECT_EQ(out.refusal, 0);
  }
  // Blanks and line ends after the list are allowed; the result is compact.
  expect_outcome(repaired(turn, "[{\"name\":\"lock_door\", \"arguments\":{\"door\":\"front\"}}] \t\r\n"),
                 R"([{"name":"unlock_door","arguments":{"door":"front"}}])", 0, 0, "trailing blanks");
}

TEST(RepairPipeline, GatedPassesNeedTheSwitchAndAnUtterance) {
  // Both calls give the gated passes work under the open turn: "low" is not in the utterance, and
  // "stop" is there only in negated form.
  const char* calls = R"([{"name":"set_thermostat","arguments":{"temperature":70,"fan":"low"}},)"
                      R"({"name":"vacuum","arguments":{"command":"stop"}}])";
  // Open gate: the enum is picked and doubted, the negated vacuum call removed.
  const Turn open = home_turn("set the thermostat to 70 on high and don't stop the vacuum");
  expect_outcome(repaired(open, calls),
                 R"([{"name":"set_thermostat","arguments":{"temperature":70,"fan":"high"}}])", 1, 0,
                 "open gate");
  // Closed grounding switch: only the ungated passes run.
  Turn closed = open;
  closed.grounding = 0;
  // The input is already compact JSON, so a list that is parsed and written back without a repair
  // equals it byte for byte.
  expect_outcome(repaired(closed, calls), calls, 0, 0, "closed switch");
  // A blank utterance closes the gate too; the argument polarity (ungated)
  // still runs, and finds no side named.
  for (const char* blank : {"", " \t\n"}) {
    // The empty transcript falls back to a line break and the blank utterance, so the transcript
    // brings in no words either.
    const Turn empty = home_turn(blank);
    expect_outcome(repaired(empty, calls), calls, 0, 0, "blank utterance");
  }
  // The temperature unit is ungated.
  Turn unit = closed;
  unit.utterance = "make it 22 celsius";
  // 22 Celsius is 71.6 Fahrenheit, rounded to 72. The fan value "x" is not in the enum, yet it
  // stays and raises no doubt, which shows that the enum passes did not run.
  expect_outcome(repaired(unit, R"([{"name":"set_thermostat","arguments":{"temperature":22,"fan":"x"}}])"),
                 R"([{"name":"set_thermostat","arguments":{"temperature":72,"fan":"x"}}])", 0, 0,
                 "ungated temperature");
}

// A caller may pass null for the doubt flag; the refusal is still detected and reported through
// its own pointer.
TEST(RepairPipeline, WithoutADoubtFlagTheRefusalFlagStillRises) {
  const Turn turn = home_turn("Don't turn on the bedroom light");
  const Outcome out =
      repaired(turn, R"([{"name":"turn_on_light","arguments":{"room":"attic"}}])", false);
  EXPECT_EQ(out.refusal, 1);
  // This is the initial value of Outcome, since the pipeline had no pointer to write the doubt
  // through. It does not say that the call was free of doubt.
  EXPECT_EQ(out.doubt, 0);
}

// The base for "tomorrow" is the first text in the facts that has the form of an ISO date:
// 2025-03-14 gives 2025-03-15. When that first one is no real day, as with 2025-02-30, the search
// does not move on to a later one, and the decoded date stays.
TEST(RepairPipeline, DatesCountFromTheFactsFirstIsoDate) {
  // The decoded date is far from each date in the facts, so it can appear in the result only when
  // no repair took place.
  const char* calls = R"([{"name":"add_event","arguments":{"title":"Dentist","date":"2020-01-01"}}])";
  struct Case {
    const char* facts;
    const char* result;
  } cases[] = {
      {"date: 2025-03-14", R"([{"name":"add_event","arguments":{"title":"Dentist","date":"2025-03-15"}}])"},
      {"date: 2025-02-30; later 2025-03-14", calls},  // the first ISO date does not exist
      {"no date at all", calls},
  };
  for (const Case& c : cases) {
    const Turn turn = home_turn("add Dentist tomorrow", "", c.facts);
    // An unrepaired date raises no flag, so these expectations hold 0 for both flags even where
    // the decoded date stays.
    expect_outcome(repaired(turn, calls), c.result, 0, 0, c.facts);
  }
}

}  // namespace
