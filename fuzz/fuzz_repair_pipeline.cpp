// The argument repair over any utterance and any call list, against a fixed
// set of tools whose parameters reach every pass (polarity, person names,
// places and routes, phone numbers, media types, temperatures, dates, enums,
// defaults, device targets, numbers). The result is the input unchanged, or
// a compact JSON array no longer than the input list; a flag is raised only
// as the wider one allows; and the repaired list does not depend on whether
// the caller asked for the flags.
//
// Input: the utterance, a "====" line, the call list, a "====" line, the
// conversation before this turn, a "====" line, the system facts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "repair/repair_pipeline.h"
#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"
#include "schema/normalize_tools.h"
#include "schema/schema_compile.h"

namespace {

const char* const kTools = R"([
{"name":"set_light","description":"Turn a light on or off and set its brightness","parameters":{"type":"object","properties":{
  "room":{"type":"string","description":"Room name"},"power":{"type":"string","enum":["on","off"]},
  "brightness":{"type":"integer"},"color":{"type":"string","default":"white"}},"required":["room","power"]}},
{"name":"turn_off_tv","parameters":{"type":"object","properties":{"device":{"type":"string","description":"The device to control"}}}},
{"name":"send_message","description":"Send a text message to a contact","parameters":{"type":"object","properties":{
  "recipient":{"type":"string","description":"Full name of the person"},"phone_number":{"type":"string"},
  "message":{"type":"string"},"email":{"type":"string","format":"email"},
  "attachment_type":{"type":"string","description":"MIME type of the attachment"}},"required":["recipient","message"]}},
{"name":"get_weather","description":"Weather for a city","parameters":{"type":"object","properties":{
  "location":{"type":"string","description":"City and country, e.g. Paris, France"},
  "unit":{"type":"string","enum":["celsius","fahrenheit"],"default":"celsius"},"days":{"type":"integer"}},"required":["location"]}},
{"name":"get_directions","parameters":{"type":"object","properties":{"origin":{"type":"string"},"destination":{"type":"string"},
  "mode":{"type":"string","enum":["driving","walking","transit"]}},"required":["origin","destination"]}},
{"name":"set_thermostat","parameters":{"type":"object","properties":{"temperature":{"type":"number","description":"Target temperature in Celsius"},
  "mode":{"type":"string","enum":["heat","cool","auto"]}},"required":["temperature"]}},
{"name":"create_event","parameters":{"type":"object","properties":{"title":{"type":"string"},"date":{"type":"string","format":"date"},
  "start_time":{"type":"string"},"duration_minutes":{"type":"integer"},"attendees":{"type":"array","items":{"type":"string"}}},
  "required":["title","date"]}},
{"name":"set_volume","parameters":{"type":"object","properties":{"level":{"type":"integer"},"direction":{"type":"string","enum":["up","down"]}},"required":["level"]}},
{"name":"convert_currency","parameters":{"type":"object","properties":{"amount":{"type":"number"},"from_currency":{"type":"string"},
  "to_currency":{"type":"string"}},"required":["amount","from_currency","to_currency"]}},
{"name":"book_flight","parameters":{"type":"object","properties":{"from_city":{"type":"string"},"to_city":{"type":"string"},
  "departure_date":{"type":"string"},"passengers":{"type":"integer","default":1},"class":{"type":"string","enum":["economy","business"]}},
  "required":["from_city","to_city","departure_date"]}}])";

struct FixedTools {
  std::string text;
  std::vector<CompiledTool> compiled;
};

const FixedTools& fixed_tools() {
  static const FixedTools tools = [] {
    FixedTools t;
    t.text = normalize_tools_json(strip_json_blanks(kTools)).text;
    build_argument_validators(t.compiled, t.text.c_str());
    return t;
  }();
  return tools;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = split_fuzz_input(data, size, 4);
  const FixedTools& tools = fixed_tools();
  RepairContext context;
  context.utterance = parts[0];
  const std::string& calls = parts[1];
  context.transcript = parts[2].empty() ? parts[2] : parts[2] + "\n" + parts[0];
  context.facts = parts[3];
  context.tools_json = tools.text;
  context.compiled_tools = &tools.compiled;
  context.grounding_enabled = 1;

  uint8_t doubt = 0, refusal = 0;
  const std::string out = repair_call_arguments(calls, context, &doubt, &refusal);
  const JsonValue input = parse_json_text(calls);
  if (input.kind != kJsonArray || input.items.empty()) {
    FUZZ_CHECK(out == calls);
    FUZZ_CHECK(doubt == 0 && refusal == 0);
    return 0;
  }
  const JsonValue result = parse_json_text(out);
  FUZZ_CHECK(result.kind == kJsonArray);
  FUZZ_CHECK(result.items.size() <= input.items.size());
  std::string rewritten;
  write_json(rewritten, result);
  FUZZ_CHECK(rewritten == out);
  FUZZ_CHECK(doubt <= 1 && refusal <= doubt);
  FUZZ_CHECK(repair_call_arguments(calls, context, nullptr, nullptr) == out);
  return 0;
}
