// The whole pipeline on outside text: random requests built from the pieces
// its passes look at (polarity phrases, commands, cues of exclusion and
// negation, reporting verbs, "by" and amounts, temperature units, dates,
// quote marks, UTF-8 characters whole and cut short) against random call
// lists of a home tool set. Whatever comes in, a valid call list comes out
// as compact JSON with no more calls, valid UTF-8 stays valid, and the
// refusal flag never rises without the doubt flag or with the gate closed.
// Run under the sanitizers, this is also the guard against reads past a
// string's end.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "repair/repair_pipeline.h"
#include "runtime/json/json_value.h"
#include "schema/schema_compile.h"

namespace {

const std::vector<std::string> kPieces = {
    " ", " ", " ", ",", ".", "!", ":", "'", "\"", "-", "_", "\n", "\t", "%", "\xC2\xB0",
    "turn on", "turn off", "switch", "on", "off", "lock", "unlock", "open", "close", "mute",
    "unmute", "up", "down", "louder", "high", "low", "medium", "stop", "start", "pause",
    "keep going", "resume", "hold on", "except", "but not", "skip", "other than", "the", "my",
    "don't", "never", "do not", "no need", "forget", "and", "then", "instead", "said",
    "texted", "told me", "by", "07", "10", "22", "0", "-5", "2.5", "c", "f", "celsius",
    "fahrenheit", "degrees", "kitchen", "bedroom", "hall", "door", "light", "lamp", "Paris",
    "New York", "from", "to", "tomorrow", "friday", "May 9", "2025-05-09", "ann@x.org",
    "+1 555 123 4567", "caf\xC3\xA9", "\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x98",
    "\xE2\x80\x99", "\xC2\xA0", "\xF0\x9F\x94\x92",
};
const std::vector<std::string> kBroken = {"\xE2", "\xE2\x80", "\xC2", "\xFF", "\x80",
                                          std::string(1, '\0')};

std::string random_text(std::mt19937& rng, int max_pieces, bool broken) {
  std::string s;
  const int n = int(rng() % (max_pieces + 1));
  for (int k = 0; k < n; ++k)
    s += broken && rng() % 6 == 0 ? kBroken[rng() % kBroken.size()] : kPieces[rng() % kPieces.size()];
  return s;
}

bool is_valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

const char* const kTools =
    R"([{"name":"lock_door","parameters":{"type":"object","properties":{"door":{"type":"string"}},"required":["door"]}},)"
    R"({"name":"unlock_door","parameters":{"type":"object","properties":{"door":{"type":"string"}},"required":["door"]}},)"
    R"({"name":"set_light","parameters":{"type":"object","properties":{)"
    R"("room":{"type":"string"},"power":{"type":"string","enum":["on","off"]},)"
    R"("enabled":{"type":"boolean"},"level":{"type":"integer","default":"medium"},)"
    R"("temp_f":{"type":"number"},"amount":{"type":"integer"},"email":{"type":"string"},)"
    R"("fan":{"type":"string","enum":["low","medium","high"],"default":"low"},)"
    R"("date":{"type":"string"},"origin":{"type":"string"},"destination":{"type":"string"},)"
    R"("phone":{"type":"string"}},"required":["room","power","level"]}}])";

// A random value for one of the tool's keys.
JsonValue random_value(std::mt19937& rng, bool broken) {
  JsonValue v;
  switch (rng() % 6) {
    case 0:
      v.kind = kJsonNumber;
      v.text = std::vector<std::string>{"0", "22", "-5", "2.5", "1e3", "72.0", "7"}[rng() % 7];
      break;
    case 1:
      v.kind = kJsonBool;
      v.text = rng() % 2 ? "true" : "false";
      break;
    default:
      v.kind = kJsonString;
      v.text = random_text(rng, 3, broken);
  }
  return v;
}

std::string random_call_list(std::mt19937& rng, bool broken) {
  static const char* const kNames[] = {"lock_door", "unlock_door", "set_light", "other"};
  static const char* const kKeys[] = {"door", "room", "power", "enabled", "level", "temp_f",
                                      "amount", "email", "fan", "date", "origin", "destination",
                                      "phone", "note"};
  JsonValue list;
  list.kind = kJsonArray;
  const int calls = 1 + int(rng() % 4);
  for (int c = 0; c < calls; ++c) {
    JsonValue call;
    call.kind = kJsonObject;
    JsonValue name;
    name.kind = kJsonString;
    name.text = kNames[rng() % 4];
    JsonValue arguments;
    arguments.kind = kJsonObject;
    const int members = int(rng() % 5);
    for (int m = 0; m < members; ++m)
      arguments.members.push_back(JsonMember{kKeys[rng() % 14], random_value(rng, broken)});
    call.members.push_back(JsonMember{"name", name});
    call.members.push_back(JsonMember{"arguments", arguments});
    list.items.push_back(call);
  }
  std::string out;
  write_json(out, list);
  return out;
}

TEST(PipelineRandom, ValidListsInValidListsOut) {
  std::vector<CompiledTool> compiled;
  build_argument_validators(compiled, kTools);
  std::mt19937 rng(1717);
  int changed = 0, flagged = 0;
  for (int round = 0; round < 6000; ++round) {
    const bool broken = round % 3 == 2;
    RepairContext context;
    context.utterance = random_text(rng, 20, broken);
    context.facts = rng() % 2 ? "date: 2025-03-14" : "";
    context.transcript = context.facts + "\n" + random_text(rng, 6, broken) + "\n" + context.utterance;
    context.tools_json = kTools;
    context.compiled_tools = &compiled;
    context.grounding_enabled = rng() % 4 ? 1 : 0;
    const std::string calls = random_call_list(rng, broken);

    uint8_t doubt = 0, refusal = 0;
    const std::string out = repair_call_arguments(calls, context, &doubt, &refusal);
    const JsonValue result = parse_json_text(out);
    ASSERT_EQ(result.kind, kJsonArray) << calls << "\n" << context.utterance;
    std::string rewritten;
    write_json(rewritten, result);
    ASSERT_EQ(rewritten, out);
    ASSERT_LE(result.items.size(), parse_json_text(calls).items.size());
    ASSERT_LE(doubt, 1);
    ASSERT_LE(refusal, doubt);
    if (context.grounding_enabled == 0) {
      ASSERT_EQ(refusal, 0);
    }
    if (!broken && is_valid_utf8(context.transcript)) {
      ASSERT_TRUE(is_valid_utf8(out)) << out;
    }

    changed += out != calls;
    flagged += doubt;
    // Without flags the list is the same.
    ASSERT_EQ(repair_call_arguments(calls, context, nullptr, nullptr), out);
  }
  // The inputs reach the passes: many lists change, many are doubted.
  EXPECT_GT(changed, 3000) << changed;
  EXPECT_GT(flagged, 300) << flagged;
}

}  // namespace
