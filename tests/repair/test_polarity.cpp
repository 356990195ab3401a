/*
 * Exercises the rules that bring a decoded tool call into line with the direction the user named,
 * such as on against off or lock against unlock. The first tests pin the text helpers: the
 * utterance is flattened to padded text, and a phrase found there counts only when no negation
 * stands shortly before it. The later ones hand a context and a tool index, built from JSON
 * literals, to the two fixers, one for tool names and one for arguments. In these cases a call
 * stays as decoded when the utterance names no side, or both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair/polarity.h"
#include "repair/tool_index.h"
#include "runtime/json/json_value.h"

namespace {

// The other context members keep their defaults, so the fixers see compiled tools only where a
// test passes them as an argument.
RepairContext said(const std::string& utterance) {
  RepairContext context;
  context.utterance = utterance;
  context.grounding_enabled = 1;
  return context;
}

// Letters are lowercased, apostrophes stay, and other bytes become one blank each without runs
// being merged. The comma and the space after "STOP" therefore give two blanks, and "!" plus the
// closing pad give two at the end.
TEST(Polarity, PaddedUtteranceKeepsWordsBetweenBlanks) {
  EXPECT_EQ(padded_utterance("Don't STOP, go-on!"), " don't stop  go on  ");
  EXPECT_EQ(padded_utterance(""), "  ");
  // Each byte of a multi-byte character turns into its own blank, so the length grows by just the
  // two pads and byte i of the utterance sits at i + 1 in the padded text.
  const std::string utf8 = padded_utterance("caf\xC3\xA9 22\xC2\xB0");
  EXPECT_EQ(utf8, " caf   22   ");
  EXPECT_EQ(utf8.size(), std::string("caf\xC3\xA9 22\xC2\xB0").size() + 2);
}

TEST(Polarity, UnnegatedMentions) {
  // The phrase must occur as one unbroken run, which is why "turn the light on" does not count.
  const std::vector<const char*> on = {"turn on"};
  struct Case {
    const char* utterance;
    bool found;
  } cases[] = {
      {"Please turn on the lamp", true},
      {"Don't turn on the lamp", false},
      {"I cannot turn on the heater", false},     // "not" inside "cannot"
      {"nothing, turn on it", false},
      {"not abcdefgh turn on", false},  // "not" begins 12 bytes before the phrase
      {"not abcdefghi turn on", true},  // ... 13 bytes before
      {"turn the light on", false},
      {"don't turn on, well then turn on", true},  // the second occurrence counts
      {"", false},
  };
  // The distances in the table run to the blank before the phrase: with eight letters in between,
  // "not" starts at 1 and that blank is at 13, which makes 12. In the two-mention case the second
  // blank is 24 bytes after "don't", out of reach.
  for (const Case& c : cases)
    EXPECT_EQ(mentions_unnegated(padded_utterance(c.utterance), on), c.found) << c.utterance;
  // A phrase matches whole words only, otherwise every unlock request would also name the lock
  // side.
  EXPECT_FALSE(mentions_unnegated(padded_utterance("Unlock the door"), {"lock"}));
  // A comma does not end the reach of a negation: "don't" starts 11 bytes before the blank in
  // front of "keep going", so that phrase counts as negated too.
  EXPECT_FALSE(mentions_unnegated(padded_utterance("Don't stop, keep going"), {"keep going"}));
}

// The value needs neither the wording nor the case of the utterance: "Enable" belongs to the same
// side as "turn on", and "high" to the same side as "louder".
TEST(Polarity, ValueMatchesTheNamedSide) {
  EXPECT_TRUE(value_matches_direction(padded_utterance("turn on the wifi"), "Enable"));
  EXPECT_FALSE(value_matches_direction(padded_utterance("turn on the wifi"), "off"));
  // Both sides named: the family takes no part.
  EXPECT_FALSE(
      value_matches_direction(padded_utterance("turn on the fan and turn off the light"), "on"));
  EXPECT_TRUE(value_matches_direction(padded_utterance("unlock it"), "unlocked"));
  EXPECT_TRUE(value_matches_direction(padded_utterance("make it louder"), "high"));
}

// The order of the entries matters: "unmuted_tv" stands before "unmute_tv" so that the test can
// tell the first qualifying tool from the closest name.
const char* const kTwinTools =
    R"([{"name":"lock_door"},{"name":"unlock_door"},{"name":"enable_wifi"},)"
    R"({"name":"disable_wifi"},{"name":"increase_volume"},{"name":"decrease_volume"},)"
    R"({"name":"turn_on_light"},{"name":"turn_off_light"},{"name":"mute_tv"},)"
    R"({"name":"unmuted_tv"},{"name":"unmute_tv"}])";

// A rename needs a named side and a counterpart in the index. A negated "unlock" names no side, so
// lock_door stays, and a name that the index does not hold passes through as it is.
TEST(Polarity, ToolNameFollowsTheNamedSide) {
  const ToolIndex index = build_tool_index(kTwinTools);
  struct Case {
    const char* utterance;
    const char* decoded;
    const char* repaired;
  } cases[] = {
      {"please unlock the front door", "lock_door", "unlock_door"},
      {"lock the door", "unlock_door", "lock_door"},
      {"lock the door", "lock_door", "lock_door"},
      {"please disable wifi", "enable_wifi", "disable_wifi"},
      {"turn up the volume", "decrease_volume", "increase_volume"},
      {"turn off the light", "turn_on_light", "turn_on_light"},  // "on" is no name word
      {"unmute the tv", "mute_tv", "unmuted_tv"},                // the first qualifying tool
      {"don't unlock the door", "lock_door", "lock_door"},
      {"", "lock_door", "lock_door"},
      {"unlock it", "open_gate", "open_gate"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fix_tool_name_polarity(said(c.utterance), index, c.decoded), c.repaired)
        << c.utterance << " / " << c.decoded;
}

// The enum of "power" is in capitals, so a repaired value shows whether the schema's spelling was
// written. "mode" has no opposing sides, and "free" has no enum to choose from.
const char* const kDeviceTool =
    R"([{"name":"device","parameters":{"type":"object","properties":{)"
    R"("power":{"type":"string","enum":["ON","OFF"]},)"
    R"("mode":{"type":"string","enum":["auto","cool"]},)"
    R"("cmd":{"type":"string","enum":["start","stop","pause","resume"]},)"
    R"("free":{"type":"string"},)"
    R"("enabled":{"type":"boolean"},"power_off":{"type":"boolean"},)"
    R"("show_location":{"type":"boolean"},"unlock":{"type":"boolean"},)"
    R"("locked":{"type":"boolean"}}}}])";

std::string polarised(const std::string& utterance, const std::string& arguments) {
  const ToolIndex index = build_tool_index(kDeviceTool);
  JsonValue value = parse_json_text(arguments);
  // The fixer edits the parsed arguments in place. Compiled tools are null here, so the enums can
  // come only from the index.
  fix_argument_polarity(value, said(utterance), index, nullptr, "device");
  std::string out;
  write_json(out, value);
  return out;
}

// For "cmd", "keep cleaning" turns "stop" into "resume" although "start" comes earlier in the
// enum. "Don't stop, keep going" leaves "pause" alone, because the negation covers both phrases.
TEST(Polarity, ArgumentsFollowTheNamedSide) {
  struct Case {
    const char* utterance;
    const char* arguments;
    const char* repaired;
  } cases[] = {
      {"turn on the heater", R"({"power":"off","mode":"auto"})", R"({"power":"ON","mode":"auto"})"},
      {"turn off the heater", R"({"power":"ON"})", R"({"power":"OFF"})"},
      {"turn on the heater", R"({"free":"off"})", R"({"free":"off"})"},  // no enum
      {"disable notifications", R"({"enabled":true})", R"({"enabled":false})"},
      {"enable it", R"({"enabled":false,"power_off":false})", R"({"enabled":true,"power_off":false})"},
      {"switch off", R"({"show_location":true})", R"({"show_location":false})"},
      {"lock the door", R"({"unlock":false,"locked":false})", R"({"unlock":true,"locked":true})"},
      {"turn the light on", R"({"power":"OFF","enabled":false})", R"({"power":"OFF","enabled":false})"},
      {"keep cleaning please", R"({"cmd":"stop"})", R"({"cmd":"resume"})"},
      {"stop now and then start again", R"({"cmd":"stop"})", R"({"cmd":"stop"})"},
      {"Don't stop, keep going", R"({"cmd":"pause"})", R"({"cmd":"pause"})"},
      {"hold on a second", R"({"cmd":"start"})", R"({"cmd":"pause"})"},
      {"", R"({"power":"off","cmd":"stop"})", R"({"power":"off","cmd":"stop"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(polarised(c.utterance, c.arguments), c.repaired) << c.utterance;
}

TEST(Polarity, EnumOfCompiledToolsCounts) {
  // The enum known only to the compiled tools still takes the named side.
  const ToolIndex index = build_tool_index(R"([{"name":"t","parameters":{"properties":{)"
                                           R"("state":{"type":"string"}}}}])");
  CompiledTool tool;
  tool.name = "t";
  SchemaNode state;
  state.name = "state";
  state.kind = kSchemaEnum;
  state.enum_strings = {"On", "Off"};
  tool.parameters.properties.push_back(state);
  // The braces copy the tool, so its parameters have to be complete before this line.
  const std::vector<CompiledTool> compiled = {tool};
  JsonValue value = parse_json_text(R"({"state":"off"})");
  fix_argument_polarity(value, said("switch on"), index, &compiled, "t");
  // With the index alone, "state" would be a plain string and stay "off". The value written is the
  // enum's own "On", not the user's wording.
  EXPECT_EQ(value.members[0].value.text, "On");
}

}  // namespace
