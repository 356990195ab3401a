/*
 * Runs tables of rows against two passes that edit a call's arguments in place: one drops optional
 * values the conversation does not support, the other replaces or drops values with the help of
 * the schema's defaults. A row's JSON is parsed, handed to the pass with an index built from a
 * tool list kept here, and written out again. Rows therefore compare whole serialized objects, so
 * member order and the spelling of numbers count as well as the values. Both passes get the
 * context and its squashed text, which must come from the same conversation.
 */
#include <gtest/gtest.h>

#include <string>

#include "repair/optional_args.h"
#include "repair/tool_index.h"
#include "runtime/json/json_text.h"

namespace {

// Grounding is switched on by hand here. The transcript stays apart from the utterance, so a row
// can show which of the two supports a value.
RepairContext said(const std::string& utterance, const std::string& transcript = "") {
  RepairContext context;
  context.utterance = utterance;
  context.transcript = transcript;
  context.grounding_enabled = 1;
  return context;
}

// The pipeline's squashed context: the transcript, a line feed and the utterance.
std::string squashed(const RepairContext& context) {
  return squash_text(context.transcript + "\n" + context.utterance);
}

// Only "need" is required, so it can hold a value nobody mentioned and still survive. "level" and
// "mode" carry enums, which the rows expect to protect a value too, even one outside the enum such
// as "zzz" for "mode".
const char* const kTools =
    R"([{"name":"t","parameters":{"properties":{)"
    R"("count":{"type":"integer"},"level":{"type":"integer","enum":[1,5]},)"
    R"("need":{"type":"integer"},"note":{"type":"string"},"title":{"type":"string"},)"
    R"("start_date":{"type":"string"},"user_id":{"type":"string"},"ID":{"type":"string"},)"
    R"("city":{"type":"string"},"mode":{"type":"string","enum":["a","b"]},)"
    R"("flag":{"type":"boolean"}},"required":["need"]}}])";

// The pass changes the value in place, so the result is read by serializing it; an object that
// lost its last member prints as "{}".
std::string dropped(const RepairContext& context, const std::string& arguments) {
  const ToolIndex index = build_tool_index(kTools);
  JsonValue value = parse_json_text(arguments);
  drop_ungrounded_optional_args(value, context, squashed(context), index, nullptr, "t");
  std::string out;
  write_json(out, value);
  return out;
}

// A number must stand alone to count: "15" does not support 5, while "five", or a 5 in the
// transcript, does. Words such as "half" and "next" keep a number without naming it. In the last
// row 3 goes because "unknown" is not in the schema and nothing supports it, while 7 stays as a
// required value.
TEST(OptionalArgs, UngroundedOptionalNumbersAreDropped) {
  struct Case {
    const char* utterance;
    const char* transcript;
    const char* arguments;
    const char* result;
  } cases[] = {
      {"set it to 5 please", "", R"({"count":5})", R"({"count":5})"},
      {"set it to five please", "", R"({"count":5})", R"({"count":5})"},
      {"set it to 15 please", "", R"({"count":5})", "{}"},
      {"set it please", "earlier: 5 cups", R"({"count":5})", R"({"count":5})"},
      {"set it to half", "", R"({"count":5})", R"({"count":5})"},  // quantity word
      {"set it for next time", "", R"({"count":5})", R"({"count":5})"},
      {"set it", "", R"({"level":5,"need":7,"unknown":3})", R"({"level":5,"need":7})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dropped(said(c.utterance, c.transcript), c.arguments), c.result) << c.utterance;
}

// Squashing makes "San Jose" match "SAN-JOSE"; "Paris" has no match and goes. Dates, clock times,
// very short strings and id parameters stay without support. The key matters as well: "1999
// edition" stays under "start_date" but goes under "title", and "21999" does not pass for a year
// even under "start_date".
TEST(OptionalArgs, UngroundedOptionalStringsAreDropped) {
  const RepairContext context = said("book it, SAN-JOSE trip");
  struct Case {
    const char* arguments;
    const char* result;
  } cases[] = {
      {R"({"note":"2025-03-14"})", R"({"note":"2025-03-14"})"},
      {R"({"note":"2025-03-14T09:30"})", R"({"note":"2025-03-14T09:30"})"},
      {R"({"note":"2025-03-14T09:30:00"})", R"({"note":"2025-03-14T09:30:00"})"},
      {R"({"note":"2025-03-14 noon"})", R"({"note":"2025-03-14 noon"})"},
      {R"({"note":"9:30"})", R"({"note":"9:30"})"},
      {R"({"note":"09:30pm"})", R"({"note":"09:30pm"})"},
      {R"({"note":"ok"})", R"({"note":"ok"})"},
      {R"({"note":"a-b-"})", R"({"note":"a-b-"})"},  // two bytes once squashed
      {R"({"start_date":"1999 edition"})", R"({"start_date":"1999 edition"})"},
      {R"({"title":"1999 edition"})", "{}"},
      {R"({"start_date":"21999 edition"})", "{}"},  // no standalone year
      {R"({"user_id":"u-77","ID":"x9z"})", R"({"user_id":"u-77","ID":"x9z"})"},
      {R"({"city":"San Jose"})", R"({"city":"San Jose"})"},
      {R"({"city":"Paris"})", "{}"},
      {R"({"mode":"zzz","flag":true,"need":"zzz"})", R"({"mode":"zzz","flag":true,"need":"zzz"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(dropped(context, c.arguments), c.result) << c.arguments;
  // The same title that was dropped above stays once the transcript holds it, although spacing and
  // case differ: both sides squash to the same run of characters.
  EXPECT_EQ(dropped(said("x", "1999edition"), R"({"title":"1999 Edition"})"),
            R"({"title":"1999 Edition"})");
}

// The defaults are picked to differ in one respect at a time. "fan" equals the tool word except
// for case, "level" is an integer with a word as default, and the defaults of "tune" are strings
// that only partly spell valid JSON numbers.
const char* const kDefaultTools =
    R"([{"name":"set_thermostat","parameters":{"properties":{)"
    R"("mode":{"type":"string","default":"auto"},"fan":{"type":"string","default":"Thermostat"},)"
    R"("speed":{"type":"string","enum":["thermostat","x"],"default":"x"},)"
    R"("plain":{"type":"string"}}}},)"
    R"({"name":"control_device","parameters":{"properties":{)"
    R"("room":{"type":"string","default":"living room"},"other":{"type":"string","default":"hall"},)"
    R"("volume":{"type":"integer","default":50},"level":{"type":"integer","default":"medium"},)"
    R"("count":{"type":"integer","default":1},"offset":{"type":"integer","default":-1},)"
    R"("pick":{"type":"integer","enum":[1,2],"default":2}},)"
    R"("required":["room","volume","level"]}},)"
    R"({"name":"tune","parameters":{"properties":{)"
    R"("steps":{"type":"integer","default":"007"},"lag":{"type":"integer","default":"-01"},)"
    R"("ratio":{"type":"number","default":"2.50"}},"required":["steps","lag","ratio"]}}])";

// The tool name selects the schema, so a name absent from the list leaves the arguments as they
// were.
std::string defaulted(const std::string& tool, const RepairContext& context,
                      const std::string& arguments) {
  const ToolIndex index = build_tool_index(kDefaultTools);
  JsonValue value = parse_json_text(arguments);
  apply_param_defaults(value, context, squashed(context), index, nullptr, tool);
  std::string out;
  write_json(out, value);
  return out;
}

// Any number in the conversation blocks the numeric rules, not just a matching one: "count to 10"
// keeps a count of 1. An enum does not save "pick" from being dropped when it repeats its default,
// yet "offset" keeps its default of -1. The string default "2.50" is written digit for digit,
// without quotes and with its final zero.
TEST(OptionalArgs, DefaultsReplaceEchoedWordsAndInventedNumbers) {
  struct Case {
    const char* tool;
    const char* utterance;
    const char* transcript;
    const char* arguments;
    const char* result;
  } cases[] = {
      // An echoed word of the tool name; not when it equals the default, nor with an enum.
      {"set_thermostat", "warmer please", "",
       R"({"mode":"Thermostat","fan":"thermostat","speed":"thermostat","plain":"thermostat"})",
       R"({"mode":"auto","fan":"thermostat","speed":"thermostat","plain":"thermostat"})"},
      // The command's object echoed into a required parameter.
      {"control_device", "turn on the lamp please", "", R"({"room":"lamp","other":"lamp"})",
       R"({"room":"living room","other":"lamp"})"},
      {"control_device", "turn on the lamp please", "", R"({"room":"kitchen"})",
       R"({"room":"kitchen"})"},
      // An invented required number, unless the conversation holds a number.
      {"control_device", "make it louder", "", R"({"volume":80})", R"({"volume":50})"},
      {"control_device", "make it louder", "turn 2", R"({"volume":80})", R"({"volume":80})"},
      {"control_device", "make it half as loud", "", R"({"volume":80})", R"({"volume":80})"},
      // A default that is no number is never written into a number.
      {"control_device", "make it louder", "", R"({"level":3})", R"({"level":3})"},
      // Nor one with leading zeros, which JSON does not allow; a string that
      // is a JSON number is.
      {"tune", "make it louder", "", R"({"steps":3,"lag":4,"ratio":1})",
       R"({"steps":3,"lag":4,"ratio":2.50})"},
      // An optional number that only repeats its default.
      {"control_device", "count them", "", R"({"count":1,"pick":2})", "{}"},
      {"control_device", "count them", "in 2021", R"({"count":1,"pick":2})",
       R"({"count":1,"pick":2})"},
      {"control_device", "count to 10", "", R"({"count":1})", R"({"count":1})"},
      {"control_device", "count them", "", R"({"count":3,"offset":-1})", R"({"count":3,"offset":-1})"},
      {"unknown_tool", "count them", "", R"({"count":1})", R"({"count":1})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(defaulted(c.tool, said(c.utterance, c.transcript), c.arguments), c.result)
        << c.tool << " " << c.utterance << " " << c.arguments;
  // The replacement keeps the value's kind.
  EXPECT_EQ(parse_json_text(defaulted("control_device", said("louder"), R"({"volume":80})"))
                .members[0].value.kind,
            kJsonNumber);
}

}  // namespace
