#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "runtime/json/json_value.h"
#include "schema/call_acceptor.h"
#include "schema/decoder_state.h"
#include "schema/json_syntax.h"
#include "schema/normalize_tools.h"
#include "schema/schema_compile.h"
#include "schema/schema_node.h"

namespace {

// Offset of the first byte the acceptor refuses, or -1 when it takes all.
long refusal_offset(DecoderState& s, const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!accept_call_char(s, static_cast<uint8_t>(text[i]))) return static_cast<long>(i);
  }
  return -1;
}

DecoderState fresh_state(const std::vector<CompiledTool>& tools, const std::string* transcript = nullptr) {
  DecoderState s;
  s.tools = &tools;
  s.transcript = transcript;
  return s;
}

std::vector<CompiledTool> compile(const std::string& tools_text) {
  std::vector<CompiledTool> tools;
  build_argument_validators(tools, tools_text.c_str());
  return tools;
}

const char kThermostatTools[] = R"([{"type":"function","function":{"name":"set_thermostat",)"
    R"("description":"Set the thermostat","parameters":{"type":"object","properties":{)"
    R"("temperature":{"type":"integer","minimum":10,"maximum":30},)"
    R"("mode":{"type":"string","description":"Mode: 'heat', 'cool' or 'auto'"},)"
    R"("zones":{"type":"array","items":{"type":"string"},"maxItems":2},)"
    R"("schedule":{"type":"object"}},"required":["temperature"]}}},)"
    R"({"type":"function","function":{"name":"get_weather","parameters":{"type":"object",)"
    R"("properties":{"city":{"type":"string"}}}}}])";

class Thermostat : public ::testing::Test {
 protected:
  void SetUp() override {
    NormalizedTools normalized = normalize_tools_json(kThermostatTools);
    tools = compile(normalized.text);
    ASSERT_EQ(tools.size(), 2u);
    ASSERT_EQ(tools[0].name, "set_thermostat");
    ASSERT_EQ(tools[0].has_parameters, 1);
  }
  long refused(const std::string& text) {
    DecoderState s = fresh_state(tools);
    return refusal_offset(s, text);
  }
  std::vector<CompiledTool> tools;
};

const char kCall[] = R"([{"name":"set_thermostat","arguments":)";

TEST_F(Thermostat, RefusesAtTheExactByte) {
  struct Case {
    std::string text;
    long at;
  };
  const std::string c = kCall;
  const std::string heat = c + R"({"temperature":21,"mode":"heat"}})";
  const Case cases[] = {
      // Above the maximum at its second digit.
      {c + R"({"temperature":35}}])", static_cast<long>(c.size() + 16)},
      // Below the minimum: refused once the number is complete, at the byte
      // after it; a first digit that no integer of 10..30 begins with at once.
      {c + R"({"temperature":1}}])", static_cast<long>(c.size() + 16)},
      {c + R"({"temperature":5}}])", static_cast<long>(c.size() + 15)},
      {c + R"({"temperature":2.5}}])", static_cast<long>(c.size() + 16)},
      // A required property missing: refused at the object's '}'.
      {c + R"({"mode":"heat"}}])", static_cast<long>(c.size() + 14)},
      // Outside the enum taken from the description.
      {c + R"({"temperature":20,"mode":"warm"}}])", static_cast<long>(c.size() + 26)},
      {c + R"({"temperature":20,"mode":"hea"}}])", static_cast<long>(c.size() + 29)},
      // The same call twice: the closing brace of the second arguments.
      {heat + "," + heat.substr(1) + "]", static_cast<long>(heat.size() * 2 - 2)},
      // Another order of the same members is another call.
      {heat + R"(,{"name":"set_thermostat","arguments":{"mode":"heat","temperature":21}}])", -1},
      // maxItems 2: the ',' that would start a third item.
      {c + R"({"temperature":20,"zones":["a","b","c"]}}])", static_cast<long>(c.size() + 34)},
      {c + R"({"temperature":20,"zones":["a","b"]}}])", -1},
      // Unknown tool, a blank, an unknown key.
      {R"([{"name":"set_thermometer")", 20},
      {R"([{"name":"set_thermostat", )", 26},
      {c + R"({"temp":20,"temperature":20}}])", static_cast<long>(c.size() + 6)},
      {R"([{"name":"get_weather","arguments":{"city":"Paris"}},)" + c.substr(1) +
           R"({"temperature":30,"schedule":{"any":[1,{"x":null}]}}}])",
       -1},
      {R"([])", -1},
      {R"([]])", 2},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(refused(k.text), k.at) << k.text;
    if (k.at < 0) {
      EXPECT_EQ(parse_json_text(k.text).kind, kJsonArray) << k.text;
    }
  }
}

// A container opened past the JSON parser's nesting limit can never be read
// back, so the acceptor refuses it, even where the schema leaves the value free.
TEST_F(Thermostat, NestingStopsAtTheParserLimit) {
  std::string text = kCall;
  text += R"({"temperature":20,"schedule":{"k":)";
  DecoderState s = fresh_state(tools);
  ASSERT_EQ(refusal_offset(s, text), -1);
  ASSERT_EQ(s.json.stack.size(), 2u);
  // The arguments may hold 62 open containers: with the list and the call
  // object that is the parser's 64.
  std::string deep;
  while (s.json.stack.size() < kArgumentsMaxDepth) {
    ASSERT_TRUE(accept_call_char(s, '['));
    deep += '[';
  }
  DecoderState at_limit = s;
  EXPECT_FALSE(accept_call_char(at_limit, '['));
  at_limit = s;
  EXPECT_FALSE(accept_call_char(at_limit, '{'));
  // A bracket inside a string is only text.
  at_limit = s;
  EXPECT_EQ(refusal_offset(at_limit, "\"[{\""), -1);
  std::string close = "1" + std::string(deep.size(), ']') + "}}}]";
  EXPECT_EQ(refusal_offset(s, close), -1);
  EXPECT_EQ(s.state, kCallListClosed);
  std::string whole = text + deep + close;
  EXPECT_EQ(parse_json_text(whole).kind, kJsonArray);
}

class HandTools : public ::testing::Test {
 protected:
  static CompiledTool free_tool(const std::string& name) {
    CompiledTool t;
    t.name = name;
    t.parameters.kind = kSchemaObject;
    return t;
  }
};

TEST_F(HandTools, ListRules) {
  std::vector<CompiledTool> tools = {free_tool("ab"), free_tool("abc"), free_tool("b")};
  struct Case {
    const char* text;
    long at;
    bool no_empty;
    std::vector<std::string> allowed;
  };
  const Case cases[] = {
      {"[]", -1, false, {}},
      {"[]", 1, true, {}},
      {R"([{"name":"ab","arguments":{}}])", -1, true, {}},
      {R"([{"name":"abx")", 12, false, {}},
      {R"([{"name":"a)", 10, false, {"b"}},
      {R"([{"name":"ab")", 12, false, {"abc"}},
      {R"([{"name":"abc","arguments":{}}])", -1, false, {"abc"}},
      // Without parameters any object is taken.
      {R"([{"name":"b","arguments":{"x":[1,2,[3]],"y":{"z":"w"}}}])", -1, false, {}},
      {R"([{"name":"b","arguments":[]}])", 25, false, {}},
      {R"([{"name":"b","arguments":{}},{"name":"b","arguments":{}}])", 54, false, {}},
      {R"([{"name":"b","arguments":{}}]x)", 29, false, {}},
      {R"([{"name":"b","arguments":{} }])", 27, false, {}},
      // Allowed names that name no declared tool: no call can be opened.
      {R"([{"name":"zz")", 1, false, {"zz"}},
      {R"([])", -1, false, {"zz"}},
  };
  for (const Case& k : cases) {
    DecoderState s = fresh_state(tools);
    s.no_empty_list = k.no_empty ? 1 : 0;
    s.allowed_names = k.allowed;
    EXPECT_EQ(refusal_offset(s, k.text), k.at) << k.text;
  }
  // With no tool to name, no call is opened.
  std::vector<CompiledTool> none;
  DecoderState s = fresh_state(none);
  EXPECT_EQ(refusal_offset(s, R"([{"name":"a)"), 1);
}

// Runaway arrays: at most 64 counted items and at most 7 equal ones in a row.
TEST_F(HandTools, ItemLimits) {
  std::vector<CompiledTool> tools = {free_tool("t")};
  auto run = [&](const std::string& items) {
    DecoderState s = fresh_state(tools);
    std::string prefix = R"([{"name":"t","arguments":{"a":[)";
    long at = refusal_offset(s, prefix + items + "]}}]");
    return at < 0 ? -1 : at - static_cast<long>(prefix.size());
  };
  std::string distinct;
  for (int i = 0; i < 65; ++i) distinct += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  size_t after64 = distinct.find(",\"64\"");
  EXPECT_EQ(run(distinct), static_cast<long>(after64));
  EXPECT_EQ(run(distinct.substr(0, after64)), -1);
  std::string same7 = R"("x","x","x","x","x","x","x")";
  EXPECT_EQ(run(same7), -1);
  EXPECT_EQ(run(same7 + R"(,"x")"), static_cast<long>(same7.size()));
  EXPECT_EQ(run(same7 + R"(,"y")"), static_cast<long>(same7.size()));
  // Objects count; nested arrays and numbers do not.
  std::string objects;
  for (int i = 0; i < 8; ++i) objects += i ? ",{\"k\":1}" : "{\"k\":1}";
  EXPECT_EQ(run(objects), 7 * 8 - 1);
  std::string numbers;
  for (int i = 0; i < 100; ++i) numbers += i ? ",1" : "1";
  EXPECT_EQ(run(numbers), -1);
  std::string arrays;
  for (int i = 0; i < 20; ++i) arrays += i ? ",[\"x\"]" : "[\"x\"]";
  EXPECT_EQ(run(arrays), -1);
}

// Tool names kept as the caller wrote them may hold bytes that cannot stand
// raw in a JSON string; such a name can never be written, so it is not
// begun either (typing "bad" would leave a name that nothing can finish).
TEST_F(HandTools, NamesNeverBreakTheString) {
  std::vector<CompiledTool> tools = {free_tool("bad\\name"), free_tool(std::string("ctl\x01x")),
                                     free_tool("q\"x"), free_tool("tab\tx"), free_tool("ok")};
  const char* texts[] = {"[{\"name\":\"bad\\", "[{\"name\":\"ctl\x01", "[{\"name\":\"q\"",
                         "[{\"name\":\"tab\t"};
  for (const char* t : texts) {
    DecoderState s = fresh_state(tools);
    EXPECT_EQ(refusal_offset(s, t), 10) << t;
  }
  // With only such names there is no call to open.
  tools.pop_back();
  DecoderState s = fresh_state(tools);
  EXPECT_EQ(refusal_offset(s, "[{"), 1);
}

// A tool whose schema admits only {} cannot be called twice in one list;
// naming it again would leave a list that can never close.
TEST_F(HandTools, ToolWithOnlyEmptyArgumentsIsNotNamedAgain) {
  CompiledTool empty = free_tool("t");
  empty.has_parameters = 1;
  empty.parameters.has_properties_keyword = 1;
  std::vector<CompiledTool> two = {empty, free_tool("tu")};
  const std::string once = R"([{"name":"t","arguments":{}})";
  DecoderState s = fresh_state(two);
  EXPECT_EQ(refusal_offset(s, once + R"(,{"name":"t")"), 39);
  s = fresh_state(two);
  EXPECT_EQ(refusal_offset(s, once + R"(,{"name":"tu","arguments":{}}])"), -1);
  std::vector<CompiledTool> one = {empty};
  s = fresh_state(one);
  EXPECT_EQ(refusal_offset(s, once + ","), 28);
  s = fresh_state(one);
  EXPECT_EQ(refusal_offset(s, once + "]"), -1);
}

struct SchemaCase {
  const char* schema;      // the tool's "parameters" object
  const char* arguments;   // the arguments text
  long at;                 // offset in `arguments` of the refused byte, -1: all accepted
  const char* transcript;  // null: grounding off
};

// Offset, inside the arguments, of the first refused byte; -1 when the
// arguments and the list's end are all accepted.
long arguments_refusal(const SchemaCase& c) {
  std::vector<CompiledTool> tools = compile(std::string(R"([{"name":"t","parameters":)") + c.schema + "}]");
  EXPECT_EQ(tools.size(), 1u) << c.schema;
  if (tools.size() != 1) return -2;
  std::string transcript = c.transcript ? c.transcript : "";
  DecoderState s = fresh_state(tools, c.transcript ? &transcript : nullptr);
  const std::string prefix = R"([{"name":"t","arguments":)";
  std::string text = prefix + c.arguments + "}]";
  long at = refusal_offset(s, text);
  if (at < 0) return s.state == kCallListClosed ? -1 : -3;
  return at - static_cast<long>(prefix.size());
}

TEST(SchemaPaths, KeysAndObjects) {
  const SchemaCase cases[] = {
      {R"({"properties":{"abc":{"type":"string"}}})", R"({"abd":"x"})", 4, nullptr},
      {R"({"properties":{"abc":{},"abd":{}}})", R"({"abc":1,"abc":2})", 12, nullptr},
      // Still a prefix of an unseen name: refused at the closing quote.
      {R"({"properties":{"ab":{},"abc":{}}})", R"({"ab":1,"ab":2})", 11, nullptr},
      {R"({"properties":{"a":{},"b":{}}})", R"({"a":1,"b":2})", -1, nullptr},
      {R"({"properties":{"a":{},"b":{}}})", R"({"a":1,"b":2,)", 12, nullptr},
      {R"({"properties":{}})", R"({})", -1, nullptr},
      {R"({"properties":{}})", R"({"a":1})", 1, nullptr},
      {R"({"properties":{"a":{},"b":{}},"required":["a"]})", R"({"b":"}"})", 8, nullptr},
      {R"({"properties":{"a":{},"b":{}},"required":["a"]})", R"({"b":"}","a":null})", -1, nullptr},
      // A key escape counts as its decoded byte.
      {R"({"properties":{"ab":{}}})", R"({"\u0061b":1})", -1, nullptr},
      {R"({"properties":{"o":{"type":"object","properties":{"x":{"type":"integer"}},"required":["x"]}}})",
       R"({"o":{}})", 6, nullptr},
      {R"({"properties":{"o":{"type":"object","properties":{"x":{"type":"integer"}},"required":["x"]}}})",
       R"({"o":{"x":-3}})", -1, nullptr},
      {R"({"properties":{"o":{"type":"object","properties":{"x":{"type":"integer"}}}}})",
       R"({"o":{"x":"s"}})", 10, nullptr},
  };
  for (const SchemaCase& c : cases) EXPECT_EQ(arguments_refusal(c), c.at) << c.schema << " " << c.arguments;
}

TEST(SchemaPaths, StringsAndNumbers) {
  const SchemaCase cases[] = {
      {R"({"properties":{"a":{"type":"string","maxLength":3}}})", R"({"a":"abcd"})", 9, nullptr},
      {R"({"properties":{"a":{"type":"string","maxLength":3}}})", R"({"a":"ab\u00e9"})", -1, nullptr},
      // A full string takes no escape: every escape adds a code point.
      {R"({"properties":{"a":{"type":"string","maxLength":3}}})", R"({"a":"abc\u00e9"})", 9, nullptr},
      {R"({"properties":{"a":{"type":"string","maxLength":3}}})", "{\"a\":\"abc\xf0\x9f\x98\x80\"}", 9, nullptr},
      {R"({"properties":{"a":{"type":"string","minLength":2}}})", R"({"a":"x"})", 7, nullptr},
      {R"({"properties":{"a":{"enum":["red","green"]}}})", R"({"a":"re"})", 8, nullptr},
      {R"({"properties":{"a":{"enum":["red","green"]}}})", R"({"a":"rx"})", 7, nullptr},
      {R"({"properties":{"a":{"enum":["red","green"]}}})", R"({"a":"green"})", -1, nullptr},
      {R"({"properties":{"a":{"enum":[1.50,2]}}})", R"({"a":1.5})", 8, nullptr},
      {R"({"properties":{"a":{"enum":[1.50,2]}}})", R"({"a":1.50})", -1, nullptr},
      // A pattern anchored at the start rules a value out at its first
      // hopeless byte; any other pattern only at the closing quote.
      {R"({"properties":{"a":{"type":"string","pattern":"^[0-9]+$"}}})", R"({"a":"12x"})", 8, nullptr},
      {R"({"properties":{"a":{"type":"string","pattern":"^[0-9]+$"}}})", R"({"a":""})", 6, nullptr},
      {R"({"properties":{"a":{"type":"string","pattern":"[0-9]+$"}}})", R"({"a":"12x"})", 9, nullptr},
      {R"({"properties":{"a":{"type":"string","pattern":"^ab|c"}}})", R"({"a":"xyz"})", 9, nullptr},
      // Raw UTF-8 under an anchored pattern: a code point's lead byte is
      // judged by the code points it may begin.
      {"{\"properties\":{\"a\":{\"type\":\"string\",\"pattern\":\"^[A-Za-z\xc3\xa0-\xc3\xbf ]+$\"}}}",
       "{\"a\":\"Jos\xc3\xa9 Mu\xc3\xb1oz\"}", -1, nullptr},
      {"{\"properties\":{\"a\":{\"type\":\"string\",\"pattern\":\"^\xe2\x82\xac[0-9]+\"}}}",
       "{\"a\":\"\xe2\x82\xac" "5\"}", -1, nullptr},
      {"{\"properties\":{\"a\":{\"type\":\"string\",\"pattern\":\"^[a-z]+$\"}}}", "{\"a\":\"a\xc3\xa9\"}", 7,
       nullptr},
      {"{\"properties\":{\"a\":{\"type\":\"string\",\"pattern\":\"^\xe2\x82\xac\"}}}", "{\"a\":\"\xe2\x84\xa2\"}",
       7, nullptr},
      {R"({"properties":{"a":{"type":"string","format":"date"}}})", R"({"a":"2024/01/05"})", 10, nullptr},
      {R"({"properties":{"a":{"type":"string","format":"date"}}})", R"({"a":"March 5"})", 6, nullptr},
      {R"({"properties":{"a":{"type":"string","format":"date"}}})", R"({"a":"2024-01-0"})", 15, nullptr},
      {R"({"properties":{"a":{"type":"string","format":"email"}}})", R"({"a":"a@@b.c"})", 8, nullptr},
      {R"({"properties":{"a":{"type":"string","format":"date"}}})", R"({"a":"2024-01-05"})", -1, nullptr},
      {R"({"properties":{"a":{"type":"integer","maximum":100}}})", R"({"a":100})", -1, nullptr},
      {R"({"properties":{"a":{"type":"integer","maximum":100}}})", R"({"a":1000})", 8, nullptr},
      {R"({"properties":{"a":{"type":"integer","maximum":100}}})", R"({"a":5.0})", 6, nullptr},
      {R"({"properties":{"a":{"type":"integer","maximum":-10}}})", R"({"a":-50})", -1, nullptr},
      {R"({"properties":{"a":{"type":"integer","maximum":-10}}})", R"({"a":-5})", 7, nullptr},
      {R"({"properties":{"a":{"type":"number","exclusiveMaximum":2}}})", R"({"a":2})", 6, nullptr},
      {R"({"properties":{"a":{"type":"number","multipleOf":0.1}}})", R"({"a":0.3})", -1, nullptr},
      {R"({"properties":{"a":{"type":"number","multipleOf":0.5}}})", R"({"a":0.3})", 8, nullptr},
      {R"({"properties":{"n":{"type":"integer"}}})", R"({"n":123456789012345678901})", 25, nullptr},
      {R"({"properties":{"n":{"type":"number"}}})", R"({"n":1234567890123456789012345.5e10})", -1, nullptr},
      {R"({"properties":{"n":{"type":"number","minimum":0}}})", R"({"n":1.2345678901234567890})", 25, nullptr},
      // Integers past the doubles' exact range are still judged by their bounds.
      {R"({"properties":{"n":{"type":"integer","minimum":0}}})", R"({"n":12345678901234567890})", -1, nullptr},
      {R"({"properties":{"n":{"type":"integer","maximum":-1e17}}})", R"({"n":-100000000000000000})", -1,
       nullptr},
      {R"({"properties":{"n":{"type":"integer","maximum":-1e17}}})", R"({"n":-99999999999990000})", 23, nullptr},
      {R"({"properties":{"a":{"type":"boolean"}}})", R"({"a":"true"})", 5, nullptr},
      {R"({"properties":{"a":{"type":"null"}}})", R"({"a":null})", -1, nullptr},
  };
  for (const SchemaCase& c : cases) EXPECT_EQ(arguments_refusal(c), c.at) << c.schema << " " << c.arguments;
}

TEST(SchemaPaths, ArraysAlternativesAndGrounding) {
  const char* garage = "call the garage at 5";
  const SchemaCase cases[] = {
      {R"({"properties":{"a":{"type":"array","minItems":2}}})", R"({"a":["x"]})", 9, nullptr},
      {R"({"properties":{"a":{"type":"array","minItems":2}}})", R"({"a":["]","y"]})", -1, nullptr},
      {R"({"properties":{"a":{"type":"array","uniqueItems":true}}})", R"({"a":["x","x"]})", 13, nullptr},
      {R"({"properties":{"a":{"type":"array","uniqueItems":true}}})", R"({"a":[1,1]})", 9, nullptr},
      {R"({"properties":{"a":{"type":"array","uniqueItems":true}}})", R"({"a":["x","x","y"]})", 13, nullptr},
      {R"({"properties":{"a":{"type":"array","maxItems":0}}})", R"({"a":[]})", -1, nullptr},
      {R"({"properties":{"a":{"type":"array","maxItems":0}}})", R"({"a":[1]})", 6, nullptr},
      {R"({"properties":{"a":{"type":"array","items":{"type":"integer"}}}})", R"({"a":[1,"x"]})", 8, nullptr},
      {R"({"properties":{"a":{"type":["string","integer"]}}})", R"({"a":5})", -1, nullptr},
      {R"({"properties":{"a":{"type":["string","integer"]}}})", R"({"a":"s"})", -1, nullptr},
      {R"({"properties":{"a":{"type":["string","integer"]}}})", R"({"a":true})", 5, nullptr},
      {R"({"properties":{"a":{"type":"array","items":{"type":["string","integer"]}}}})",
       R"({"a":[5,"x","y",7]})", -1, nullptr},
      {R"({"properties":{"a":{"type":"array","items":{"type":["string","integer"]}}}})",
       R"({"a":["x",5,null]})", 12, nullptr},
      {R"({"properties":{"a":{"anyOf":[{"type":"string","maxLength":1},{"type":"integer","maximum":5}]}}})",
       R"({"a":"xy"})", 7, nullptr},
      {R"({"properties":{"a":{"anyOf":[{"type":"string","maxLength":1},{"type":"integer","maximum":5}]}}})",
       R"({"a":6})", 5, nullptr},
      // The readings made for each item's alternatives merge once it ends, so
      // a long array never reaches the path limit and stays checked.
      {R"({"properties":{"a":{"type":"array","items":{"anyOf":[{"type":"string","maxLength":2},)"
       R"({"type":"string","pattern":"x"}]}}}})",
       R"({"a":["x1","x2","x3","x4","x5","x6","x7","abc"]})", 45, nullptr},
      {R"({"properties":{"id":{"type":"string"}}})", R"({"id":"garage"})", -1, garage},
      {R"({"properties":{"id":{"type":"string"}}})", R"({"id":"garden"})", 10, garage},
      {R"({"properties":{"id":{"type":"string"}}})", R"({"id":"garden"})", -1, nullptr},
      {R"({"properties":{"n":{"type":"integer","grounded":true}}})", R"({"n":5})", -1, garage},
      {R"({"properties":{"n":{"type":"integer","grounded":true}}})", R"({"n":6})", 5, garage},
      // No digit to ground a number: the key is not even begun.
      {R"({"properties":{"n":{"type":"integer","grounded":true}}})", R"({"n":5})", 1, "no digits here"},
  };
  for (const SchemaCase& c : cases) EXPECT_EQ(arguments_refusal(c), c.at) << c.schema << " " << c.arguments;
}

// Surrogate escapes: a high one waits for its low half, and is added by
// itself when anything else follows; each hex digit is refused as soon as
// neither can go on into a text the checks take.
TEST(SchemaPaths, SurrogateEscapesAreChecked) {
  const SchemaCase cases[] = {
      // No key begins with a code point of D000..DFFF or above FFFF.
      {R"({"properties":{"ab":{}}})", R"({"\ud800\ud800":1})", 4, nullptr},
      // A waiting high surrogate takes one code point with its low half and
      // two without: "\ud8" leaves no low half, so no room.
      {R"({"properties":{"a":{"type":"string","maxLength":1}}})", R"({"a":"\ud800\ud800\ud800"})", 15, nullptr},
      {R"({"properties":{"a":{"type":"string","maxLength":1}}})", R"({"a":"\ud800\udc00"})", -1, nullptr},
      {R"({"properties":{"a":{"type":"string","maxLength":2}}})", R"({"a":"\ud800\ud800"})", -1, nullptr},
      {R"({"properties":{"a":{"type":"string","maxLength":2}}})", R"({"a":"a\ud800\u0041"})", 15, nullptr},
      {R"({"properties":{"id":{"type":"string"}}})", R"({"id":"a\ud800"})", 10, "abc"},
      {R"({"properties":{"id":{"type":"string"}}})", R"({"id":"a\u0062"})", -1, "abc"},
  };
  for (const SchemaCase& c : cases) EXPECT_EQ(arguments_refusal(c), c.at) << c.schema << " " << c.arguments;
}

// ---- Escapes: no prefix the acceptor takes is a dead end ----

// The ways JSON spells code point `cp` inside a string, from its backslash:
// the short escape where there is one, and \u with four hex digits (a pair
// of them above FFFF).
std::vector<std::string> escape_spellings(uint32_t cp) {
  std::vector<std::string> out;
  const char* shorts = "\"\"\\\\//\bb\ff\nn\rr\tt";
  for (const char* p = shorts; *p; p += 2) {
    if (static_cast<uint8_t>(p[0]) == cp) out.push_back(std::string("\\") + p[1]);
  }
  auto hex4 = [](uint32_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return std::string(b);
  };
  if (cp < 0x10000) {
    out.push_back("\\u" + hex4(cp));
  } else {
    const uint32_t v = cp - 0x10000;
    out.push_back("\\u" + hex4(0xD800 + (v >> 10)) + "\\u" + hex4(0xDC00 + (v & 0x3FF)));
  }
  return out;
}

// Whether `escape` begins one of `spelling`'s forms (hex digits in either case).
bool begins_spelling(const std::string& escape, const std::string& spelling) {
  if (escape.size() > spelling.size()) return false;
  for (size_t i = 0; i < escape.size(); ++i) {
    const char a = escape[i], b = spelling[i];
    const bool hex = std::isxdigit(static_cast<unsigned char>(b)) && i >= 2 && spelling[1] == 'u';
    if (hex ? std::tolower(static_cast<unsigned char>(a)) != b : a != b) return false;
  }
  return true;
}

// The code point that starts `text` at `at` (valid UTF-8 only).
uint32_t code_point_at(const std::string& text, size_t at, size_t& length) {
  const uint8_t b = static_cast<uint8_t>(text[at]);
  length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  uint32_t cp = length == 1 ? b : b & (0x3F >> (length - 1));
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[at + k]) & 0x3F);
  return cp;
}

// One string context: the state after `opening` (ending inside a string),
// and the code points that may come next there, each with the text that
// then finishes the call list.
struct EscapeContext {
  const char* name;
  std::string schema;
  std::string opening;
  const char* transcript;
  std::vector<std::pair<uint32_t, std::string>> next;
};

// Every escape (over a small alphabet, up to one whole code point) is
// offered after the context's opening: the acceptor must take exactly those
// that begin a spelling of an admissible next code point, and each whole
// spelling it takes must still lead to a closed list.
void check_escapes(const EscapeContext& c) {
  std::vector<CompiledTool> tools = compile(R"([{"name":"t","parameters":)" + c.schema + "}]");
  ASSERT_EQ(tools.size(), 1u) << c.name;
  const std::string transcript = c.transcript ? c.transcript : "";
  DecoderState start = fresh_state(tools, c.transcript ? &transcript : nullptr);
  ASSERT_EQ(refusal_offset(start, R"([{"name":"t","arguments":)" + c.opening), -1) << c.name;
  const std::string alphabet = "\\u0123456789abcdefABCDEFbntx\"/U";
  int taken = 0;
  std::vector<std::pair<std::string, DecoderState>> todo = {{"", start}};
  while (!todo.empty()) {
    auto [escape, state] = todo.back();
    todo.pop_back();
    for (char b : alphabet) {
      if (escape.empty() && b != '\\') continue;
      const std::string longer = escape + b;
      bool expected = false, whole = false;
      std::string rest;
      for (const auto& [cp, finish] : c.next) {
        for (const std::string& sp : escape_spellings(cp)) {
          if (!begins_spelling(longer, sp)) continue;
          expected = true;
          if (longer.size() == sp.size()) {
            whole = true;
            rest = finish;
          }
        }
      }
      DecoderState s = state;
      const bool accepted = accept_call_char(s, static_cast<uint8_t>(b));
      EXPECT_EQ(accepted, expected) << c.name << ": " << c.opening << longer;
      if (!accepted || !expected) continue;
      ++taken;
      if (!whole) {
        todo.push_back({longer, s});
        continue;
      }
      EXPECT_EQ(refusal_offset(s, rest), -1) << c.name << ": " << c.opening << longer << rest;
      EXPECT_EQ(s.state, kCallListClosed) << c.name << ": " << c.opening << longer << rest;
    }
  }
  EXPECT_GT(taken, 0) << c.name;
}

// The next code points, with what finishes the list, for a list of texts
// (keys or enum values) once `written` of one has been written.
std::vector<std::pair<uint32_t, std::string>> next_of(const std::vector<std::string>& texts,
                                                     const std::string& written, const std::string& close) {
  std::vector<std::pair<uint32_t, std::string>> out;
  for (const std::string& t : texts) {
    if (t.size() <= written.size() || t.compare(0, written.size(), written) != 0) continue;
    size_t length = 0;
    const uint32_t cp = code_point_at(t, written.size(), length);
    JsonValue rest;
    rest.kind = kJsonString;
    rest.text = t.substr(written.size() + length);
    std::string quoted;
    write_json(quoted, rest);
    out.push_back({cp, quoted.substr(1, quoted.size() - 2) + close});
  }
  return out;
}

// Keys, enum and const strings: an escape is taken while it can still spell
// the next character of a name or value that begins with what is written,
// and refused at the first byte after which it cannot (the examples seen in
// decoding were {"s\u222 and "reci\u222: no key goes on with U+222x).
TEST(EscapeDeadEnds, KeysAndEnumValues) {
  const std::vector<std::string> names = {"state", "room", "recipient", "a\"b", "\xc3\xa9t\xc3\xa9",
                                          "\xf0\x9f\x98\x80x", "tab\tx"};
  std::string properties, values;
  for (const std::string& n : names) {
    std::string quoted;
    write_json(quoted, [&] { JsonValue v; v.kind = kJsonString; v.text = n; return v; }());
    properties += (properties.empty() ? "" : ",") + quoted + ":{}";
    values += (values.empty() ? "" : ",") + quoted;
  }
  const std::string key_schema = "{\"properties\":{" + properties + "}}";
  const std::string enum_schema = "{\"properties\":{\"v\":{\"enum\":[" + values + "]}}}";
  const std::string const_schema = R"({"properties":{"v":{"const":"r\u00e9glage"}}})";
  std::vector<EscapeContext> contexts;
  for (const std::string written : {"", "s", "re", "reci", "\xc3\xa9t", "a", "tab"}) {
    contexts.push_back({"key", key_schema, "{\"" + written, nullptr, next_of(names, written, "\":1}}]")});
    contexts.push_back({"enum", enum_schema, "{\"v\":\"" + written, nullptr, next_of(names, written, "\"}}]")});
  }
  for (const std::string written : {"", "r", "r\xc3\xa9"}) {
    contexts.push_back(
        {"const", const_schema, "{\"v\":\"" + written, nullptr, next_of({"r\xc3\xa9glage"}, written, "\"}}]")});
  }
  // A second key of the object: a written key is no longer offered.
  contexts.push_back({"second key", key_schema, "{\"room\":1,\"r", nullptr, next_of({"recipient"}, "r", "\":1}}]")});
  for (const EscapeContext& c : contexts) check_escapes(c);
}

// Grounded strings must occur in the conversation, and strings under an
// anchored pattern or format must still be able to match: an escape is
// refused once no code point it can still spell would do.
TEST(EscapeDeadEnds, GroundedAndPatternedStrings) {
  const char* transcript = "call the caf\xc3\xa9 at 5 \xf0\x9f\x98\x80 \"ok\"";
  const std::string t = transcript;
  std::vector<EscapeContext> contexts;
  for (const std::string written : {"", "ca", "caf", "\xf0\x9f\x98\x80", "a"}) {
    EscapeContext c{"grounded", R"({"properties":{"id":{"type":"string"}}})", "{\"id\":\"" + written, transcript, {}};
    std::set<uint32_t> seen;
    for (size_t at = t.find(written); at != std::string::npos; at = t.find(written, at + 1)) {
      // A continuation byte cannot follow what an escape writes.
      if (at + written.size() >= t.size() || (static_cast<uint8_t>(t[at + written.size()]) & 0xC0) == 0x80) continue;
      size_t length = 0;
      const uint32_t cp = code_point_at(t, at + written.size(), length);
      if (seen.insert(cp).second) c.next.push_back({cp, "\"}}]"});
    }
    contexts.push_back(c);
  }
  std::vector<std::pair<uint32_t, std::string>> digits;
  for (uint32_t d = '0'; d <= '9'; ++d) digits.push_back({d, "\"}}]"});
  contexts.push_back({"pattern", R"({"properties":{"a":{"type":"string","pattern":"^[0-9]+$"}}})", "{\"a\":\"", nullptr,
                      digits});
  contexts.push_back({"pattern", R"({"properties":{"a":{"type":"string","pattern":"^[0-9]+$"}}})", "{\"a\":\"12",
                      nullptr, digits});
  std::vector<std::pair<uint32_t, std::string>> date_digits;
  for (uint32_t d = '0'; d <= '9'; ++d) date_digits.push_back({d, "-01-05\"}}]"});
  contexts.push_back(
      {"date", R"({"properties":{"a":{"type":"string","format":"date"}}})", "{\"a\":\"202", nullptr, date_digits});
  contexts.push_back({"date", R"({"properties":{"a":{"type":"string","format":"date"}}})", "{\"a\":\"2024", nullptr,
                      {{'-', "01-05\"}}]"}}});
  for (const EscapeContext& c : contexts) check_escapes(c);
}

// The offsets at which the escapes of the examples are refused, and the
// strings under a length limit, where an escape adds one code point, or
// two when a waiting high surrogate is left alone.
TEST(EscapeDeadEnds, RefusedAtTheFirstHopelessByte) {
  const char* lights = R"({"properties":{"room":{"enum":["kitchen","office"]},"state":{"enum":["on","off"]},)"
                       R"("recipient":{"type":"string"},"date":{"type":"string","format":"date"}}})";
  const SchemaCase cases[] = {
      {lights, R"({"s\u2220":1})", 5, nullptr},
      {lights, R"({"reci\u2220":1})", 8, nullptr},
      {lights, R"({"date":"\u4440"})", 11, nullptr},
      {lights, R"({"s\u0074ate":"o\u006e","room":"\u006bitchen"})", -1, nullptr},
      {lights, R"({"room":"kitchen\u0020"})", 16, nullptr},
      {lights, R"({"room":"\u006"})", 14, nullptr},
      {R"({"properties":{"a":{"type":"string","maxLength":3}}})", R"({"a":"ab\n"})", -1, nullptr},
      {R"({"properties":{"a":{"type":"string","maxLength":3}}})", R"({"a":"abc\n"})", 9, nullptr},
      {R"({"properties":{"a":{"type":"string","maxLength":2}}})", R"({"a":"a\ud83d\ude00"})", -1, nullptr},
  };
  for (const SchemaCase& c : cases) EXPECT_EQ(arguments_refusal(c), c.at) << c.schema << " " << c.arguments;
}

// Properties that can never be written are not begun, and a tool whose
// arguments could never close is not named: a grounded number needs a digit
// in the transcript, a required property past the 256 the seen-set records
// can never be marked, and an object or array that needs such a value can
// never end.
TEST(UnwritableValues, AreNeverBegun) {
  const char* no_digits = "no digits here";
  const char* grounded_object = R"({"properties":{"o":{"type":"object","properties":{"n":{"type":"integer",)"
                                R"("grounded":true}},"required":["n"]},"p":{}}})";
  const char* grounded_items = R"({"properties":{"a":{"type":"array","items":{"type":"object","properties":)"
                               R"({"n":{"type":"integer","grounded":true}},"required":["n"]}}}})";
  const SchemaCase cases[] = {
      {R"({"properties":{"count":{"type":"integer","grounded":true},"color":{}}})", R"({"cou":1})", 4, no_digits},
      {R"({"properties":{"count":{"type":"integer","grounded":true},"color":{}}})", R"({"color":1})", -1, no_digits},
      {R"({"properties":{"count":{"type":"integer","grounded":true},"color":{}}})", R"({"color":1,)", 10, no_digits},
      {R"({"properties":{"count":{"type":"integer","grounded":true},"color":{}}})", R"({"count":1})", -1, "at 1"},
      // Still the prefix of a key that can be written: refused at its quote.
      {R"({"properties":{"n":{"type":"integer","grounded":true},"nx":{}}})", R"({"n":1})", 3, no_digits},
      {R"({"properties":{"n":{"type":"integer","grounded":true},"nx":{}}})", R"({"nx":1})", -1, no_digits},
      {grounded_object, R"({"o":{}})", 2, no_digits},
      {grounded_object, R"({"p":1})", -1, no_digits},
      {grounded_object, R"({"o":{"n":5}})", -1, "room 5"},
      {grounded_items, R"({"a":[]})", -1, no_digits},
      {grounded_items, R"({"a":[{}]})", 6, no_digits},
      // Without a type the value may be of another kind, but not an object.
      {R"({"properties":{"o":{"properties":{"n":{"type":"integer","grounded":true}},"required":["n"]}}})",
       R"({"o":{}})", 5, no_digits},
      {R"({"properties":{"o":{"properties":{"n":{"type":"integer","grounded":true}},"required":["n"]}}})",
       R"({"o":1})", -1, no_digits},
  };
  for (const SchemaCase& c : cases) EXPECT_EQ(arguments_refusal(c), c.at) << c.schema << " " << c.arguments;

  auto tool_refusal = [](const std::string& parameters, const std::string& transcript) {
    std::vector<CompiledTool> tools = compile(R"([{"name":"t","parameters":)" + parameters + R"(},{"name":"u"}])");
    DecoderState s = fresh_state(tools, &transcript);
    return refusal_offset(s, R"([{"name":"t","arguments":{}}])");
  };
  EXPECT_EQ(tool_refusal(R"({"properties":{"n":{"type":"integer","grounded":true}},"required":["n"]})", no_digits), 10);
  std::string needs_object = grounded_object;
  needs_object.insert(needs_object.size() - 1, R"(,"required":["o"])");
  EXPECT_EQ(tool_refusal(needs_object, no_digits), 10);
  EXPECT_EQ(tool_refusal(needs_object, "room 5"), 26);  // named; {} lacks o
  std::string many = R"({"properties":{)";
  for (int i = 0; i <= 256; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":{}";
  EXPECT_EQ(tool_refusal(many + R"(},"required":["p256"]})", no_digits), 10);
  EXPECT_EQ(tool_refusal(many + R"(},"required":["p255"]})", no_digits), 26);  // named; {} lacks p255
}

// A grounded number is taken only while it can still end as a number that
// occurs in the conversation: a '-' or a "5." that occur only before other
// text are refused at once.
TEST(UnwritableValues, GroundedNumbersCanAlwaysEnd) {
  const char* schema = R"({"properties":{"n":{"type":"number","grounded":true}}})";
  const SchemaCase cases[] = {
      {schema, R"({"n":-5})", 5, "locale en-GB, 5 people"},
      {schema, R"({"n":5})", -1, "locale en-GB, 5 people"},
      {schema, R"({"n":5.5})", 6, "at 5. then"},
      {schema, R"({"n":5})", -1, "at 5. then"},
      {schema, R"({"n":-2.5e3})", -1, "from -2.5e3 down"},
      {schema, R"({"n":-2.5e})", 10, "from -2.5e3 down"},
      {schema, R"({"n":12})", -1, "call 12 or 3"},
      {schema, R"({"n":13})", 6, "call 12 or 3"},
  };
  for (const SchemaCase& c : cases) EXPECT_EQ(arguments_refusal(c), c.at) << c.schema << " " << c.arguments;
}

// An integer under bounds is taken exactly when its value lies within them,
// and no digit is taken after which the value could no longer end within
// them (e.g. a leading 2 under 50..100, or 3 under 0..100 in steps of 25),
// so the arguments can always close.
TEST(SchemaPaths, IntegerBoundsLeaveNoDeadEnds) {
  struct Bounds {
    const char* keywords;
    double lo, hi;  // the permitted integers, inclusive
    int step = 1;   // and of those the multiples of this
  };
  const Bounds table[] = {
      {R"("minimum":50,"maximum":100)", 50, 100},
      {R"("minimum":1,"maximum":5)", 1, 5},
      {R"("minimum":-10,"maximum":-5)", -10, -5},
      {R"("exclusiveMinimum":5,"exclusiveMaximum":9)", 6, 8},
      {R"("minimum":2.5,"maximum":7.5)", 3, 7},
      {R"("minimum":100,"maximum":100)", 100, 100},
      {R"("exclusiveMinimum":-3,"maximum":0)", -2, 0},
      {R"("minimum":-1000)", -1000, 1e9},
      {R"("maximum":-50)", -1e9, -50},
      {R"("minimum":0)", 0, 1e9},
      {R"("minimum":0,"maximum":100,"multipleOf":25)", 0, 100, 25},
      {R"("minimum":1,"maximum":9,"multipleOf":5)", 5, 5, 5},
      {R"("minimum":-40,"maximum":-1,"multipleOf":15)", -30, -15, 15},
      {R"("minimum":10,"maximum":2000,"multipleOf":500)", 500, 2000, 500},
      {R"("maximum":100,"multipleOf":7)", -1e9, 98, 7},
  };
  const std::string digits = "-0123456789";
  for (const Bounds& b : table) {
    std::vector<CompiledTool> tools = compile(std::string(R"([{"name":"t","parameters":{"properties":{"a":{)") +
                                              R"("type":"integer",)" + b.keywords + "}}}}]");
    ASSERT_EQ(tools.size(), 1u);
    DecoderState start = fresh_state(tools);
    ASSERT_EQ(refusal_offset(start, R"([{"name":"t","arguments":{"a":)"), -1);
    auto closes = [&](const std::string& number) {
      DecoderState s = start;
      return refusal_offset(s, number + "}}]") < 0;
    };
    auto permitted = [&](double v) { return v >= b.lo && v <= b.hi && static_cast<long>(v) % b.step == 0; };
    for (int v = -1200; v <= 1200; ++v) {
      EXPECT_EQ(closes(std::to_string(v)), permitted(v)) << b.keywords << " " << v;
    }
    // Every taken prefix of up to four bytes can still be completed.
    std::set<std::string> completable;
    for (double v = std::max(b.lo, -9999.0); v <= std::min(b.hi, 9999.0); ++v) {
      if (!permitted(v)) continue;
      std::string t = std::to_string(static_cast<int>(v));
      for (size_t n = 1; n <= t.size(); ++n) completable.insert(t.substr(0, n));
    }
    if (b.lo <= 0 && b.hi >= 0) completable.insert({"-", "-0"});
    std::vector<std::string> todo = {""};
    while (!todo.empty()) {
      std::string prefix = todo.back();
      todo.pop_back();
      if (prefix.size() == 4) continue;
      for (char c : digits) {
        std::string longer = prefix + c;
        DecoderState s = start;
        if (refusal_offset(s, longer) >= 0) continue;
        EXPECT_TRUE(completable.count(longer)) << b.keywords << " takes the dead end " << longer;
        todo.push_back(longer);
      }
    }
  }
}

// An integer under bounds and a step whose quotient lies past the doubles'
// exact integers: every such quotient is whole, so the value is taken, and
// judging its prefixes ends (it once counted multiples by a double that
// adding one no longer changed).
TEST(SchemaPaths, IntegerStepsPastExactQuotientsAreJudged) {
  const SchemaCase cases[] = {
      {R"({"properties":{"a":{"type":"integer","exclusiveMaximum":9007199254740993,"multipleOf":0.1}}})",
       R"({"a":8701039927528331})", -1, nullptr},
      {R"({"properties":{"a":{"type":"integer","minimum":1e17,"maximum":2e17,"multipleOf":0.3}}})",
       R"({"a":100000000000000001})", -1, nullptr},
      {R"({"properties":{"a":{"type":"integer","maximum":-1e17,"multipleOf":0.7}}})",
       R"({"a":-123456789012345678})", -1, nullptr},
      // Bounds the value cannot meet still refuse it.
      {R"({"properties":{"a":{"type":"integer","maximum":9007199254740000,"multipleOf":0.1}}})",
       R"({"a":9007199254740993})", 20, nullptr},
  };
  for (const SchemaCase& c : cases) EXPECT_EQ(arguments_refusal(c), c.at) << c.schema << " " << c.arguments;
}

// A number (fraction and exponent allowed) under bounds: every number that
// lies within them is taken, and first digits from which no such number can
// be written are refused at once.
TEST(SchemaPaths, NumberBoundsKeepEveryValueAndCutHopelessPrefixes) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Bounds {
    const char* keywords;
    double lo, hi;
    bool lo_open, hi_open;
  };
  const Bounds table[] = {
      {R"("minimum":50,"maximum":100)", 50, 100, false, false},
      {R"("minimum":1,"maximum":5)", 1, 5, false, false},
      {R"("minimum":-10,"maximum":-5)", -10, -5, false, false},
      {R"("minimum":0.25,"maximum":0.75)", 0.25, 0.75, false, false},
      {R"("minimum":2,"maximum":2)", 2, 2, false, false},
      {R"("exclusiveMinimum":5,"exclusiveMaximum":9)", 5, 9, true, true},
      {R"("minimum":1000,"maximum":2000)", 1000, 2000, false, false},
      {R"("minimum":60)", 60, kInf, false, false},
      {R"("maximum":-0.5)", -kInf, -0.5, false, false},
      {R"("minimum":-0.75,"maximum":-0.25)", -0.75, -0.25, false, false},
      {R"("minimum":1e20,"maximum":1e21)", 1e20, 1e21, false, false},
  };
  const std::string alphabet = "-012579.e";
  std::vector<std::string> texts = {""};
  for (size_t begin = 0, length = 0; length < 5; ++length) {
    size_t end = texts.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) texts.push_back(texts[i] + c);
    }
    begin = end;
  }
  std::vector<std::string> numbers;
  for (const std::string& t : texts) {
    JsonSyntaxState js;
    bool ok = !t.empty() && json_syntax_accept_char(js, '[');
    for (char c : t) ok = ok && json_syntax_accept_char(js, static_cast<uint8_t>(c));
    if (ok && json_syntax_accept_char(js, ']') && js.done) numbers.push_back(t);
  }
  ASSERT_GT(numbers.size(), 1000u);
  for (const Bounds& b : table) {
    std::vector<CompiledTool> tools = compile(std::string(R"([{"name":"t","parameters":{"properties":{"a":{)") +
                                              R"("type":"number",)" + b.keywords + "}}}}]");
    ASSERT_EQ(tools.size(), 1u);
    DecoderState start = fresh_state(tools);
    ASSERT_EQ(refusal_offset(start, R"([{"name":"t","arguments":{"a":)"), -1);
    for (const std::string& t : numbers) {
      double v = std::strtod(t.c_str(), nullptr);
      bool within = (b.lo_open ? v > b.lo : v >= b.lo) && (b.hi_open ? v < b.hi : v <= b.hi);
      // Digits that already exceed the maximum are refused whatever could
      // follow them (10e-1 under a maximum of 5 is written 1 or 1.0).
      std::string digits = t.substr(0, t.find_first_not_of("0123456789"));
      bool cut = digits.size() >= 2 && std::strtod(digits.c_str(), nullptr) > b.hi;
      DecoderState s = start;
      EXPECT_EQ(refusal_offset(s, t + "}}]") < 0, within && !cut) << b.keywords << " " << t;
    }
  }
  const SchemaCase cases[] = {
      {R"({"properties":{"a":{"type":"number","minimum":50,"maximum":100}}})", R"({"a":2})", 5, nullptr},
      {R"({"properties":{"a":{"type":"number","minimum":50,"maximum":100}}})", R"({"a":3})", 5, nullptr},
      {R"({"properties":{"a":{"type":"number","minimum":50,"maximum":100}}})", R"({"a":0.06e3})", -1, nullptr},
      {R"({"properties":{"a":{"type":"number","minimum":0}}})", R"({"a":-1})", 6, nullptr},
      {R"({"properties":{"a":{"type":"number","minimum":0}}})", R"({"a":-0.0})", -1, nullptr},
      {R"({"properties":{"a":{"type":"number","minimum":0.25,"maximum":0.75}}})", R"({"a":0.1})", 7, nullptr},
      {R"({"properties":{"a":{"type":"number","minimum":0.25,"maximum":0.75}}})", R"({"a":0.05e1})", -1,
       nullptr},
      // A written exponent: 2e5 can only grow, 2e-1 only shrink.
      {R"({"properties":{"a":{"type":"number","minimum":1,"maximum":35}}})", R"({"a":2e5})", 7, nullptr},
      {R"({"properties":{"a":{"type":"number","minimum":1,"maximum":35}}})", R"({"a":2e-1})", 8, nullptr},
      {R"({"properties":{"a":{"type":"number","minimum":1,"maximum":35}}})", R"({"a":2e1})", -1, nullptr},
      {R"({"properties":{"a":{"type":"number","minimum":1,"maximum":35}}})", R"({"a":2e-0})", -1, nullptr},
      {R"({"properties":{"a":{"type":"number","minimum":50,"maximum":100}}})", R"({"a":5e0})", 8, nullptr},
      {R"({"properties":{"a":{"type":"number","minimum":50,"maximum":100}}})", R"({"a":5e01})", -1, nullptr},
      // A step: 21.3 can become no multiple of 0.5 within the bounds.
      {R"({"properties":{"a":{"type":"number","minimum":5,"maximum":35,"multipleOf":0.5}}})", R"({"a":21.3})", 8,
       nullptr},
      {R"({"properties":{"a":{"type":"number","minimum":5,"maximum":35,"multipleOf":0.5}}})", R"({"a":21.50})", -1,
       nullptr},
      {R"({"properties":{"a":{"type":"number","minimum":5,"maximum":35,"multipleOf":0.5}}})", R"({"a":2.15e1})",
       -1, nullptr},
      {R"({"properties":{"a":{"type":"number","maximum":10,"multipleOf":4}}})", R"({"a":3})", 6, nullptr},
      {R"({"properties":{"a":{"type":"number","maximum":10,"multipleOf":4}}})", R"({"a":-3.2e1})", -1, nullptr},
      // The length limit leaves no room for the exponent 0.0000000000000001
      // would need.
      {R"({"properties":{"a":{"type":"number","minimum":5,"maximum":10}}})", R"({"a":0.000000000000000})", 21,
       nullptr},
  };
  for (const SchemaCase& c : cases) EXPECT_EQ(arguments_refusal(c), c.at) << c.schema << " " << c.arguments;
}

// Values that meet a format are taken whole: ruling out hopeless prefixes
// never refuses one that can still match.
TEST(SchemaPaths, FormatsTakeEveryMatchingValue) {
  struct Format {
    const char* name;
    std::vector<const char*> values;
  };
  const Format formats[] = {
      {"date", {"2024-01-05", "1999-12-31"}},
      {"time", {"12:30:00", "23:59:59.5", "08:00:00Z", "08:00:00+02:00"}},
      {"date-time", {"2024-01-05T12:30:00Z", "2024-01-05t12:30:00.25-05:30"}},
      {"email", {"a@b.c", "first.last@example.co.uk"}},
      {"uuid", {"123e4567-e89b-12d3-a456-426614174000"}},
      {"ipv4", {"10.0.0.1", "192.168.1.255"}},
      {"duration", {"P3W", "P1Y2M3DT4H5M6.5S", "PT30M"}},
      {"hostname", {"example.com", "a-b.c1"}},
  };
  for (const Format& f : formats) {
    std::string schema = std::string(R"x({"properties":{"a":{"type":"string","format":")x") + f.name + "\"}}}";
    for (const char* v : f.values) {
      std::string arguments = std::string(R"({"a":")") + v + "\"}";
      EXPECT_EQ(arguments_refusal({schema.c_str(), arguments.c_str(), -1, nullptr}), -1) << f.name << " " << v;
    }
  }
}

// Alternatives past the path limit leave the value unconstrained.
TEST(SchemaPaths, TooManyAlternativesAreUnconstrained) {
  auto schema = [](int n) {
    std::string s = R"({"properties":{"a":{"anyOf":[)";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"type":"string","maxLength":1})");
    return s + "]}}}";
  };
  std::string s16 = schema(16), s17 = schema(17);
  EXPECT_EQ(arguments_refusal({s16.c_str(), R"({"a":"abc"})", 7, nullptr}), 7);
  EXPECT_EQ(arguments_refusal({s17.c_str(), R"({"a":"abc"})", -1, nullptr}), -1);
}

}  // namespace
