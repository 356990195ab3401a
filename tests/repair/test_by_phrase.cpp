/*
 * Checks that an amount spoken as "by N" in the utterance is written into a call's arguments. The
 * checks go through one helper, which parses the arguments, runs the fill against a shared tool
 * list and compares the resulting JSON text. Member order therefore counts too: a filled value is
 * expected after the members already there.
 */
#include <gtest/gtest.h>

#include <string>

#include "repair/by_phrase.h"
#include "repair/tool_index.h"

namespace {

// Just "volume" can be filled: it has one numeric parameter and no enum on it. The others each
// break one condition: two numeric parameters, a string alone, no parameters at all, and an
// integer limited by an enum.
const char* const kTools =
    R"([{"name":"volume","parameters":{"properties":{"amount":{"type":"integer"},"room":{"type":"string"}}}},)"
    R"({"name":"two","parameters":{"properties":{"a":{"type":"integer"},"b":{"type":"number"}}}},)"
    R"({"name":"none","parameters":{"properties":{"a":{"type":"string"}}}},)"
    R"({"name":"bare"},)"
    R"({"name":"step","parameters":{"properties":{"n":{"type":"integer","enum":[1,5]}}}}])";

std::string filled(const std::string& utterance, const std::string& arguments,
                   const std::string& tool = "volume") {
  const ToolIndex index = build_tool_index(kTools);
  RepairContext context;
  context.utterance = utterance;
  JsonValue value = parse_json_text(arguments);
  fill_number_from_by_phrase(value, context, index, nullptr, tool);
  std::string out;
  write_json(out, value);
  return out;
}

TEST(ByPhrase, TheAmountFillsTheOneNumericParameter) {
  // The first "by" followed by a plain whole number wins, so "by bus" is passed over and "by 5
  // then by 10" gives 5. A closing "%", "." or "," is tolerated, but "10km", "2.5" and "-5" are
  // rejected whole rather than cut to their digits.
  struct Case {
    const char* utterance;
    const char* result;
  } cases[] = {
      {"Increase the volume by 10", R"({"room":"den","amount":10})"},
      {"raise it by 10%", R"({"room":"den","amount":10})"},
      {"raise it by 10.", R"({"room":"den","amount":10})"},
      {"raise it by 10,", R"({"room":"den","amount":10})"},
      {"Travel by bus and dim it by 30", R"({"room":"den","amount":30})"},
      {"by 5 then by 10", R"({"room":"den","amount":5})"},
      {"BY 20", R"({"room":"den","amount":20})"},
      {"up by 007", R"({"room":"den","amount":7})"},  // leading zeros are not JSON
      {"up by 000", R"({"room":"den","amount":0})"},
      {"up by 0", R"({"room":"den","amount":0})"},
      {"by ten", R"({"room":"den"})"},
      {"by 2.5", R"({"room":"den"})"},
      {"by -5", R"({"room":"den"})"},
      {"by 10km", R"({"room":"den"})"},
      {"turn it up by", R"({"room":"den"})"},
      {"by %", R"({"room":"den"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(filled(c.utterance, R"({"room":"den"})"), c.result) << c.utterance;
}

TEST(ByPhrase, OnlyAMissingSingleNumericParameterWithoutEnum) {
  EXPECT_EQ(filled("by 10", R"({"amount":3})"), R"({"amount":3})");
  // A value that is present blocks the fill even when its type is wrong for an integer parameter.
  EXPECT_EQ(filled("by 10", R"({"amount":"x"})"), R"({"amount":"x"})");
  EXPECT_EQ(filled("by 10", "{}", "two"), "{}");
  EXPECT_EQ(filled("by 10", "{}", "none"), "{}");
  EXPECT_EQ(filled("by 10", "{}", "bare"), "{}");
  EXPECT_EQ(filled("by 10", "{}", "step"), "{}");
  // A tool name absent from the index leaves the arguments as they were.
  EXPECT_EQ(filled("by 10", "{}", "unknown"), "{}");
}

}  // namespace
