/*
 * Checks two tests for required arguments that the conversation gives no reason for, one for
 * integers and one for text. Helpers wrap the arguments in a call, build the tool index and squash
 * the conversation before asking for a verdict. Both tests return a flag and leave the call as it
 * is. The tables pair flagged values with near neighbours that must pass, which shows where the
 * limits lie.
 */
#include <gtest/gtest.h>

#include <string>

#include "repair/tool_index.h"
#include "repair/ungrounded_required.h"
#include "runtime/json/json_text.h"

namespace {

RepairContext said(const std::string& utterance, const std::string& transcript = "") {
  RepairContext context;
  context.utterance = utterance;
  context.transcript = transcript;
  context.grounding_enabled = 1;
  return context;
}

// "n" and "m" are required with nothing to fall back on. "d" has a default, "e" an enum and "o" is
// optional, and those three properties are what exempts them.
const char* const kTools =
    R"([{"name":"t","parameters":{"properties":{)"
    R"("n":{"type":"integer"},"m":{"type":"integer"},"d":{"type":"integer","default":3},)"
    R"("e":{"type":"integer","enum":[1,2]},"o":{"type":"integer"}},)"
    R"("required":["n","m","d","e"]}}])";

bool number_flagged(const RepairContext& context, const std::string& arguments) {
  const ToolIndex index = build_tool_index(kTools);
  const JsonValue call = parse_json_text(R"({"name":"t","arguments":)" + arguments + "}");
  // The facts are used just when there is no transcript, and the utterance is added in both cases.
  const std::string squashed =
      squash_text((context.transcript.empty() ? context.facts : context.transcript) + "\n" +
                  context.utterance);
  return flag_ungrounded_required_number(squashed, context, call, index, nullptr, "t");
}

// The number in the conversation needn't equal the argument: an earlier 12 is enough for "n" to be
// 5. Words such as "dozen" and "tonight" count as support as well. The string in "m" doesn't end
// the search, so "n" is still flagged after it.
TEST(UngroundedRequired, RequiredNumbersNeedSomeNumberInTheConversation) {
  struct Case {
    const char* utterance;
    const char* transcript;
    const char* arguments;
    bool flag;
  } cases[] = {
      {"set the timer", "", R"({"n":5})", true},
      {"set the timer to 5", "", R"({"n":5})", false},
      {"set the timer", "earlier turn with 12", R"({"n":5})", false},
      {"a dozen eggs", "", R"({"n":12})", false},
      {"set it for tonight", "", R"({"n":5})", false},
      {"set the timer", "", R"({"d":5,"e":1,"o":2})", false},  // default, enum, optional
      {"set the timer", "", R"({"m":"x","n":5})", true},
      {"set the timer", "", R"({})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(number_flagged(said(c.utterance, c.transcript), c.arguments), c.flag)
        << c.utterance << " " << c.arguments;
  RepairContext facts = said("set the timer");
  facts.facts = "date: 2025-01-01";
  EXPECT_FALSE(number_flagged(facts, R"({"n":5})"));  // the facts stand in for an empty transcript
  const ToolIndex index = build_tool_index(kTools);
  // A call without an "arguments" member is not flagged, even with an empty conversation.
  EXPECT_FALSE(flag_ungrounded_required_number("", said("x"), parse_json_text(R"({"name":"t"})"),
                                               index, nullptr, "t"));
}

// "device" and "target" differ in that the second description mentions on/off. "city" carries a
// default, "room" an enum, "area" is optional and "zone" is no string, so the table can show each
// of these reasons separately.
const char* const kTextTools =
    R"([{"name":"ctl","parameters":{"properties":{)"
    R"("device":{"type":"string","description":"The device to control"},)"
    R"("target":{"type":"string","description":"Device, or on/off"},)"
    R"("command":{"type":"string"},"power_state":{"type":"string"},)"
    R"("city":{"type":"string","default":"San Jose"},)"
    R"("room":{"type":"string","enum":["kitchen","hall"]},)"
    R"("area":{"type":"string"},"zone":{"type":"integer"},"name":{"type":"string"}},)"
    R"("required":["device","target","command","power_state","city","room","zone","name"]}}])";

bool text_flagged(const std::string& conversation, const std::string& arguments) {
  const ToolIndex index = build_tool_index(kTextTools);
  const JsonValue call = parse_json_text(R"({"name":"ctl","arguments":)" + arguments + "}");
  return flag_ungrounded_required_text(squash_text(conversation), call, index, nullptr, "ctl");
}

// Two kinds of value are flagged. An on/off word in "device" is flagged even though the user said
// "on", but it is fine in "command" or "power_state", and "On." with its dot passes. A city is
// flagged if it looks like a number, a weekday or a unit, so "Tuesday" fails although the user
// said it. Other cities fail when the conversation lacks them; "Paris, France" passes on "paris"
// alone, and the single letter "X" is let through.
TEST(UngroundedRequired, RequiredTextThatNothingSupports) {
  struct Case {
    const char* conversation;
    const char* arguments;
    bool flag;
  } cases[] = {
      {"turn it on", R"({"device":"on"})", true},
      {"turn it on", R"({"target":"on"})", false},  // the description names the value
      {"turn it on", R"({"command":"on","power_state":"ON"})", false},
      {"turn it on", R"({"device":"On."})", false},
      {"weather", R"({"city":"94103"})", true},
      {"weather", R"({"city":"941 03"})", true},
      {"weather on tuesday", R"({"city":"Tuesday"})", true},
      {"weather", R"({"city":"celsius"})", true},
      {"in paris", R"({"city":"Paris"})", false},
      {"weather", R"({"city":"Paris"})", true},
      {"weather", R"({"city":"X"})", false},
      {"in paris", R"({"city":"Paris, France"})", false},
      {"weather", R"({"city":"san-jose"})", false},  // the default, squashed
      {"weather", R"({"room":"kitchen","area":"Mars","zone":5})", false},  // enum, optional, integer
      {"weather", R"({"name":"Mars"})", false},  // no place word in the key
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_flagged(c.conversation, c.arguments), c.flag) << c.conversation << " " << c.arguments;
}

}  // namespace
