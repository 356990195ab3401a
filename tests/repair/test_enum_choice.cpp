/*
 * Two functions that compare enum arguments with the user's words are tested here. One replaces a
 * value when the utterance names exactly one other allowed value. The other changes nothing and
 * only reports a required choice that the utterance does not support. Both read the allowed values
 * from the same tool schema, and the tables show where each of them holds back.
 */
#include <gtest/gtest.h>

#include <string>

#include "repair/enum_choice.h"
#include "repair/tool_index.h"
#include "runtime/json/json_value.h"

namespace {

// Grounding is switched on explicitly, so the checks run with it enabled in both tables.
RepairContext said(const std::string& utterance) {
  RepairContext context;
  context.utterance = utterance;
  context.grounding_enabled = 1;
  return context;
}

// The first four properties and "optional_room" are not required. Replacement works on them all
// the same, whereas flagging looks at required parameters only.
const char* const kTools =
    R"([{"name":"t","parameters":{"type":"object","properties":{)"
    R"("level":{"type":"string","enum":["low","medium","high"]},)"
    R"("boost":{"type":"string","enum":["1","2","boost"]},)"
    R"("fan":{"type":"string","enum":["on","10","Turbo"]},)"
    R"("area":{"type":"string","enum":["living_room","living room","kitchen"]},)"
    R"("single":{"type":"string","enum":["solo"]},)"
    R"("room":{"type":"string","enum":["kitchen","bedroom"]},)"
    R"("power":{"type":"string","enum":["on","off"]},)"
    R"("wifi":{"type":"string","enum":["enable","disable"]},)"
    R"("lights":{"type":"string","enum":["lights","fans"]},)"
    R"("optional_room":{"type":"string","enum":["kitchen","bedroom"]},)"
    R"("model":{"type":"string","enum":["alpha","beta"]},)"
    R"("unit_system":{"type":"string","enum":["metric","imperial"]},)"
    R"("transaction_type":{"type":"string","enum":["credit","debit"]},)"
    R"("count":{"type":"integer","enum":[1,2]}},)"
    R"("required":["room","power","wifi","lights","model","unit_system",)"
    R"("transaction_type","count","single"]}}])";

// Changes the parsed arguments in place and writes them back, so a row with equal input and output
// also proves that nothing else was touched.
std::string picked(const std::string& utterance, const std::string& arguments) {
  const ToolIndex index = build_tool_index(kTools);
  JsonValue value = parse_json_text(arguments);
  pick_enum_from_text(value, said(utterance), index, nullptr, "t");
  std::string out;
  write_json(out, value);
  return out;
}

TEST(EnumChoice, TheOneNamedValueReplacesTheModels) {
  // A replacement needs one clear candidate: "medium and high" names two, so "low" stays. Values
  // made of digits and the short "on" are no candidates, so with "level 2 with boost" the value 1
  // becomes "boost", not 2. The replacement is spelt as in the schema, Turbo for TURBO, and a
  // hyphen in the utterance matches a space in the value. Values that are not strings and unknown
  // parameters are passed over.
  struct Case {
    const char* utterance;
    const char* arguments;
    const char* repaired;
  } cases[] = {
      {"set it to high", R"({"level":"low"})", R"({"level":"high"})"},
      {"between medium and high", R"({"level":"low"})", R"({"level":"low"})"},
      {"level 2 with boost", R"({"boost":"2"})", R"({"boost":"2"})"},  // the value itself is named
      {"level 2 with boost", R"({"boost":"1"})", R"({"boost":"boost"})"},
      {"fan on at 10", R"({"fan":"Turbo"})", R"({"fan":"Turbo"})"},  // short and digit values
      {"TURBO please", R"({"fan":"on"})", R"({"fan":"Turbo"})"},
      {"Living-room lights", R"({"area":"kitchen"})", R"({"area":"living room"})"},
      {"just solo", R"({"single":"duo"})", R"({"single":"duo"})"},  // fewer than 2 values
      {"set it to high", R"({"level":7,"other":"low"})", R"({"level":7,"other":"low"})"},
      {"", R"({"level":"low"})", R"({"level":"low"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(picked(c.utterance, c.arguments), c.repaired) << c.utterance;
}

// This check takes the whole call, not just its arguments, so the arguments are wrapped in one
// first.
bool flagged(const std::string& utterance, const std::string& arguments) {
  const ToolIndex index = build_tool_index(kTools);
  JsonValue call = parse_json_text(R"({"name":"t","arguments":)" + arguments + "}");
  return flag_ungrounded_enum_choice(said(utterance), call, index, nullptr, "t");
}

TEST(EnumChoice, UnsupportedRequiredChoicesAreFlagged) {
  // Support can be indirect: "turn on" is enough for "enable", while "open the app" is not. A word
  // start also counts, so "lighting" supports "lights". The rows that say "nothing" show what is
  // exempt: required parameters with certain names such as "model" or "unit_system", optional
  // parameters, integers and absent arguments.
  struct Case {
    const char* utterance;
    const char* arguments;
    bool flag;
  } cases[] = {
      {"turn on the lights in the bedroom", R"({"room":"kitchen"})", true},
      {"kitchen lights on", R"({"room":"kitchen"})", false},
      {"turn it on", R"({"power":"off"})", true},
      {"switch the tv off", R"({"power":"off"})", false},
      {"turn it off", R"({"power":"on"})", false},  // "on" is never judged
      {"turn on the wifi", R"({"wifi":"enable"})", false},
      {"open the app", R"({"wifi":"enable"})", true},
      {"the lighting please", R"({"lights":"lights"})", false},  // word start "light"
      {"the fan please", R"({"lights":"fans"})", false},
      {"a fancy thing", R"({"lights":"fans"})", false},  // word start " fan"
      {"the ventilators", R"({"lights":"fans"})", true},
      {"nothing", R"({"model":"beta","unit_system":"imperial","transaction_type":"debit"})", false},
      {"nothing", R"({"optional_room":"kitchen","count":2})", false},
      {"nothing", R"({})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(flagged(c.utterance, c.arguments), c.flag) << c.utterance << " " << c.arguments;

  const ToolIndex index = build_tool_index(kTools);
  // Arguments that are an array hold no named values, so there is nothing to flag and the call is
  // passed over.
  EXPECT_FALSE(flag_ungrounded_enum_choice(said("x"), parse_json_text(R"({"name":"t","arguments":[]})"),
                                           index, nullptr, "t"));
}

}  // namespace
