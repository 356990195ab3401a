// What every turn must keep, for a real model (written by the project's
// writer, random weights, no seam) and for random logits through the seam
// (which reach far more argument values): the same result for the same
// input and thread count; returned calls that name a declared tool by the
// caller's name, satisfy its schema (checked here by a validator of the
// test's own, over the caller's JSON) and repeat no call; after a trigger
// match on an input without a negation cue, calls of the triggered tool
// only; and with --forced, nothing withheld.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/globals.h"
#include "runtime/json/json_value.h"
#include "turn_fixture.h"

namespace {

// Schemas whose every value is short (enums, booleans, bounded integers),
// so that a random model can finish a call within its budget.
const char kTools[] =
    R"([{"type":"function","function":{"name":"Set Light","description":"Switch a light",)"
    R"("parameters":{"type":"object","properties":{"Room":{"type":"string","enum":["kitchen","living room","hall"]},)"
    R"("on":{"type":"boolean"},"level":{"type":"integer","minimum":0,"maximum":10}},"required":["Room"]}}},)"
    R"({"name":"play_music","description":"Play music","parameters":{"type":"object","properties":{)"
    R"("genre":{"type":"string","maxLength":4},"volume":{"type":"integer","minimum":0,"maximum":10},)"
    R"("tags":{"type":"array","items":{"type":"string","maxLength":3},"maxItems":2}},"required":["volume"]}},)"
    R"({"name":"ping","parameters":{"type":"object","properties":{}},"triggers":["\\bping\\b"]}])";

// The first input matches ping's trigger.
const char* const kInputs[] = {"ping it, and play some jazz", "turn on the kitchen light",
                               "play some jazz at half volume", "don't ping, play rock"};

ModelWriterConfig model_config(uint64_t seed) {
  ModelWriterConfig c = tiny_config();
  c.context_length = 2048;
  c.seed = seed;
  // Pieces that let a short budget hold a whole call.
  c.extra_pieces = {"[{\"name\":\"", "\",\"arguments\":{", "}}]", "}},{\"name\":\"", "\":", "\",\"", "\":\"",
                    "\"}", "set_light", "play_music", "ping", "room", "kitchen", "hall", "genre", "jazz", "rock",
                    "true", "false", "level", "volume", "tags", "on", "}}", "{}}]"};
  return c;
}

// ---- The test's own schema validator, over the caller's JSON ----

size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool has_type(const JsonValue& schema, const char* type) {
  const JsonMember* t = find_json_member(schema, "type");
  if (t == nullptr) return true;
  if (t->value.kind == kJsonString) return t->value.text == type || (std::string(type) == "integer" && t->value.text == "number");
  return true;
}

std::string check_value(const JsonValue& v, const JsonValue& schema, const std::string& where);

std::string check_object(const JsonValue& v, const JsonValue& schema, const std::string& where) {
  if (v.kind != kJsonObject) return where + ": not an object";
  const JsonMember* props = find_json_member(schema, "properties");
  std::set<std::string> keys;
  for (const JsonMember& m : v.members) {
    if (!keys.insert(m.key).second) return where + ": key " + m.key + " twice";
    if (props == nullptr || props->value.kind != kJsonObject || props->value.members.empty()) continue;
    const JsonMember* p = find_json_member(props->value, m.key);
    if (p == nullptr) return where + ": undeclared key " + m.key;
    const std::string e = check_value(m.value, p->value, where + "." + m.key);
    if (!e.empty()) return e;
  }
  if (const JsonMember* req = find_json_member(schema, "required"))
    for (const JsonValue& r : req->value.items)
      if (keys.count(r.text) == 0) return where + ": missing " + r.text;
  return std::string();
}

std::string check_value(const JsonValue& v, const JsonValue& schema, const std::string& where) {
  if (const JsonMember* e = find_json_member(schema, "enum")) {
    for (const JsonValue& allowed : e->value.items)
      if (allowed.kind == v.kind && allowed.text == v.text) return std::string();
    return where + ": not one of the enum values";
  }
  const JsonMember* t = find_json_member(schema, "type");
  const std::string type = t != nullptr && t->value.kind == kJsonString ? t->value.text : "";
  if (type.empty()) return std::string();
  if (type == "string") {
    if (v.kind != kJsonString) return where + ": not a string";
    if (const JsonMember* m = find_json_member(schema, "maxLength"))
      if (code_points(v.text) > std::stoul(m->value.text)) return where + ": too long";
  } else if (type == "integer" || type == "number") {
    if (v.kind != kJsonNumber) return where + ": not a number";
    const double x = std::stod(v.text);
    if (type == "integer" && v.text.find_first_of(".eE") != std::string::npos) return where + ": not an integer";
    if (const JsonMember* m = find_json_member(schema, "minimum"))
      if (x < std::stod(m->value.text)) return where + ": below the minimum";
    if (const JsonMember* m = find_json_member(schema, "maximum"))
      if (x > std::stod(m->value.text)) return where + ": above the maximum";
  } else if (type == "boolean") {
    if (v.kind != kJsonBool) return where + ": not a boolean";
  } else if (type == "array") {
    if (v.kind != kJsonArray) return where + ": not an array";
    if (const JsonMember* m = find_json_member(schema, "maxItems"))
      if (v.items.size() > std::stoul(m->value.text)) return where + ": too many items";
    if (const JsonMember* items = find_json_member(schema, "items"))
      for (const JsonValue& item : v.items) {
        const std::string e = check_value(item, items->value, where + "[]");
        if (!e.empty()) return e;
      }
  } else if (type == "object") {
    return check_object(v, schema, where);
  }
  (void)has_type;
  return std::string();
}

// The declared tool of a caller-named call, from the caller's tools JSON.
const JsonValue* declared_tool(const JsonValue& tools, const std::string& name) {
  for (const JsonValue& element : tools.items) {
    const JsonMember* f = find_json_member(element, "function");
    const JsonValue& tool = f != nullptr && f->value.kind == kJsonObject ? f->value : element;
    const JsonMember* n = find_json_member(tool, "name");
    if (n != nullptr && n->value.text == name) return &tool;
  }
  return nullptr;
}

// Every call of a list, checked; the names of the calls in `names`.
std::string check_calls(const std::string& list_text, const JsonValue& tools, std::vector<std::string>& names) {
  const JsonValue list = parse_json_text(list_text);
  if (list.kind != kJsonArray) return "not an array: " + list_text;
  std::set<std::string> seen;
  for (const JsonValue& call : list.items) {
    std::string text;
    write_json(text, call);
    if (!seen.insert(text).second) return "repeated call " + text;
    const JsonMember* name = find_json_member(call, "name");
    if (name == nullptr || name->value.kind != kJsonString) return "no name: " + text;
    const JsonValue* tool = declared_tool(tools, name->value.text);
    if (tool == nullptr) return "undeclared tool " + name->value.text;
    names.push_back(name->value.text);
    const JsonMember* arguments = find_json_member(call, "arguments");
    if (arguments == nullptr) return "no arguments: " + text;
    const JsonMember* parameters = find_json_member(*tool, "parameters");
    if (parameters == nullptr) continue;
    const std::string e = check_value(arguments->value, parameters->value, name->value.text);
    if (!e.empty()) return e + " in " + text;
  }
  return std::string();
}

// Random logits in [0, 8) from the seed and the fed length, with the
// reasoning block closed at once, so that the whole budget goes to the list.
struct RandomLogits {
  uint64_t seed = 0;
  TurnModelSeam seam() {
    TurnModelSeam s;
    s.context = this;
    s.logits = [](void* c, const EngineContext& e, std::vector<float>& logits) {
      uint64_t x = static_cast<RandomLogits*>(c)->seed * 0x9E3779B97F4A7C15ull + e.cached_ids.size();
      for (float& v : logits) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = float(x >> 40) * (8.0f / float(1 << 24));
      }
      if (logits.size() > size_t(kReasoningCloseId)) logits[kReasoningCloseId] = 100.0f;
    };
    return s;
  }
};

std::string run(uint64_t seed, const char* input, int32_t budget, bool forced, bool random_logits) {
  EngineContext* e = set_up_session(model_config(seed), "locale: en", kTools, 2);
  if (e == nullptr) return "no session: " + g_runtime.last_error;
  g_runtime.forced = forced ? 1 : 0;
  std::vector<int32_t> ids = user_turn_ids(*e, input);
  RandomLogits random{seed};
  const TurnModelSeam seam = random.seam();
  std::vector<char> out(1 << 16);
  run_turn(*e, ids, budget, false, out.data(), int32_t(out.size()), random_logits ? &seam : nullptr);
  drop_session();
  return std::string(out.data());
}

}  // namespace

TEST(TurnInvariants, EveryTurnKeepsThem) {
  const JsonValue tools = parse_json_text(kTools);
  ASSERT_EQ(tools.kind, kJsonArray);
  for (const bool random_logits : {false, true}) {
    SCOPED_TRACE(random_logits ? "random logits" : "the model's own");
    size_t calls = 0, triggered_calls = 0, arguments = 0;
    for (uint64_t seed = 1; seed <= (random_logits ? 16u : 8u); ++seed) {
      for (const char* input : kInputs) {
        {
          const bool forced = seed % 2 == 0;
          const int32_t budget = random_logits ? 160 : 64;
          const std::string result = run(seed, input, budget, forced, random_logits);
          SCOPED_TRACE(result);
          ASSERT_EQ(parse_json_text(result).kind, kJsonObject);
          EXPECT_EQ(without_rates(run(seed, input, budget, forced, random_logits)), without_rates(result));
          std::vector<std::string> names;
          EXPECT_EQ(check_calls(member_text(result, "function_calls"), tools, names), "");
          EXPECT_EQ(check_calls(member_text(result, "suppressed_calls"), tools, names), "");
          if (forced) {
            EXPECT_EQ(member_text(result, "suppressed_calls"), "[]");
          }
          if (std::string(input) == kInputs[0]) {
            for (const std::string& name : names) EXPECT_EQ(name, "ping");
            triggered_calls += names.size();
          }
          calls += names.size();
          arguments += result.find("\"arguments\":{\"") != std::string::npos;
        }
      }
    }
    // The turns above are only a test when they made calls, with arguments.
    EXPECT_GE(calls, random_logits ? 10u : 4u);
    EXPECT_GE(triggered_calls, 1u);
    EXPECT_GE(arguments, 1u);
  }
}
