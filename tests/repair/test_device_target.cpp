/*
 * These tests cover the repair that replaces a device or other entity name the user never said
 * with the one short phrase found in the utterance. The phrase comes from splitting the utterance
 * at filler and action words, and also at the tool's own words when a tool is given. The repair
 * then uses it only for required string parameters that name an entity and whose value is missing
 * from the user's text. The last test checks the name and word tests behind these decisions.
 */
#include <gtest/gtest.h>

#include <string>

#include "repair/device_target.h"
#include "repair/repair_context.h"
#include "repair/tool_index.h"
#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"

namespace {

// Each property stands for one condition of the repair: "target" is missing from the required
// list, "mode" has an enum, "label" is a number, and "song" and "city" differ in name though both
// descriptions speak of a name.
const char* const kTools =
    R"([{"name":"control_light","parameters":{"properties":{)"
    R"("device":{"type":"string"},"device_id":{"type":"string"},"id":{"type":"string"},)"
    R"("target":{"type":"string"},"mode":{"type":"string","enum":["High","low"]},)"
    R"("label":{"type":"number"},"song":{"type":"string","description":"Name of the song"},)"
    R"("city":{"type":"string","description":"Name of the city"}},)"
    R"("required":["device","device_id","id","mode","label","song","city"]}}])";

std::string phrase(const std::string& utterance, const ToolInfo* tool = nullptr) {
  RepairContext context;
  context.utterance = utterance;
  return extract_entity_phrase(context, tool);
}

TEST(EntityPhrase, OneShortRunOfWords) {
  // Exactly one run of words may remain. Two runs, as with lights and blinds, give nothing, and so
  // does a run of five words where four still pass. The user's letter case and UTF-8 bytes are
  // kept, while a hyphen becomes a space.
  const std::pair<const char*, const char*> cases[] = {
      {"Please turn on the kitchen light", "kitchen light"},
      {"Turn on the lights and open the blinds", ""},
      {"turn on the big old red desk lamp", ""},
      {"turn on the old red desk lamp", "old red desk lamp"},
      {"please turn it on now", ""},
      {"", ""},
      {"Switch ON the Caf\xC3\xA9-Lamp!", "Caf\xC3\xA9 Lamp"},
  };
  for (const auto& [utterance, out] : cases) EXPECT_EQ(phrase(utterance), out) << utterance;

  // Enum values (any case) and the tool's name words break runs too.
  const ToolIndex index = build_tool_index(kTools);
  const ToolInfo* tool = find_tool_info(index, "control_light");
  // The enum value High splits off the last word, which leaves "fan" alone.
  EXPECT_EQ(phrase("set the fan to high", tool), "fan");
  // Without the tool, "high" remains as a second run beside "fan", so no phrase is certain.
  EXPECT_EQ(phrase("set the fan to high", nullptr), "");
  EXPECT_EQ(phrase("Control the LIGHT hall", tool), "hall");
}

std::string repaired(const std::string& arguments, const std::string& utterance) {
  const ToolIndex index = build_tool_index(kTools);
  RepairContext context;
  context.utterance = utterance;
  JsonValue value = parse_json_text(arguments);
  // The value is looked up in the squashed text, where case and separators no longer matter, while
  // the replacement phrase is taken from the context's utterance. Both must therefore carry the
  // same words.
  repair_device_target_arg(value, context, squash_text("facts\n" + utterance), index, nullptr,
                           "control_light");
  std::string out;
  write_json(out, value);
  return out;
}

TEST(DeviceTarget, UngroundedEntityTakesThePhrase) {
  // The phrase is "desk lamp" in every row. "lamp" and "Desk-Lamp" stay because their squashed
  // forms occur in the user's text, and "light" is replaced because it does not. Identifiers, the
  // one-letter value and the number 5 are left alone.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"device":"lamp"})", R"({"device":"lamp"})"},
      {R"({"device":"light"})", R"({"device":"desk lamp"})"},
      {R"({"device":"x"})", R"({"device":"x"})"},
      {R"({"device":"Desk-Lamp"})", R"({"device":"Desk-Lamp"})"},
      {R"({"device_id":"light","id":"light"})", R"({"device_id":"light","id":"light"})"},
      {R"({"target":"light"})", R"({"target":"light"})"},  // optional
      {R"({"mode":"light"})", R"({"mode":"light"})"},      // enum
      {R"({"label":"light"})", R"({"label":"light"})"},    // not a string parameter
      {R"({"song":"light","city":"light"})", R"({"song":"desk lamp","city":"light"})"},
      {R"({"device":5,"song":"light"})", R"({"device":5,"song":"desk lamp"})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(repaired(in, "turn on the desk lamp"), out) << in;
  // No phrase, or a tool the index does not know: nothing changes.
  EXPECT_EQ(repaired(R"({"device":"light"})", "turn on the lamp and the fan"),
            R"({"device":"light"})");
  EXPECT_EQ(repaired(R"({"device":"light"})", ""), R"({"device":"light"})");
}

TEST(DeviceTarget, ParameterNameTests) {
  EXPECT_TRUE(is_entity_param("target_device", ""));
  // The name "song" does not decide by itself; the description has to speak of a name. For "city"
  // even that is not enough.
  EXPECT_TRUE(is_entity_param("song", "Name of the song"));
  EXPECT_FALSE(is_entity_param("city", "Name of the city"));
  EXPECT_FALSE(is_entity_param("song", "Song to play"));
  EXPECT_TRUE(is_entity_param("file", "Filename"));
  EXPECT_TRUE(is_message_param("event_title"));
  EXPECT_FALSE(is_message_param("event_titles"));
  EXPECT_FALSE(is_message_param("email_subject"));
  EXPECT_TRUE(is_action_word("power"));
  // The word test is case-sensitive, so callers have to lower-case words first.
  EXPECT_FALSE(is_action_word("Power"));
  EXPECT_TRUE(is_entity_word("who"));
}

}  // namespace
