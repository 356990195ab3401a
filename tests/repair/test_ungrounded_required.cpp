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

const char* const kTools =
    R"([{"name":"t","parameters":{"properties":{)"
    R"("n":{"type":"integer"},"m":{"type":"integer"},"d":{"type":"integer","default":3},)"
    R"("e":{"type":"integer","enum":[1,2]},"o":{"type":"integer"}},)"
    R"("required":["n","m","d","e"]}}])";

bool number_flagged(const RepairContext& context, const std::string& arguments) {
  const ToolIndex index = build_tool_index(kTools);
  const JsonValue call = parse_json_text(R"({"name":"t","arguments":)" + arguments + "}");
  const std::string squashed =
      squash_text((context.transcript.empty() ? context.facts : context.transcript) + "\n" +
                  context.utterance);
  return flag_ungrounded_required_number(squashed, context, call, index, nullptr, "t");
}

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
  EXPECT_FALSE(flag_ungrounded_required_number("", said("x"), parse_json_text(R"({"name":"t"})"),
                                               index, nullptr, "t"));
}

}  // namespace
