#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/call_acceptor.h"
#include "schema/decoder_state.h"
#include "schema/json_syntax.h"
#include "schema/schema_compile.h"
#include "schema/schema_node.h"
#include "schema/value_text.h"

namespace {

// Feeds JSON text through the syntax automaton and the value tracker, as the
// acceptor does, recording `settled` after each byte.
std::string feed_values(DecoderState& s, const std::string& text) {
  std::string settled;
  for (char ch : text) {
    uint8_t c = static_cast<uint8_t>(ch);
    int32_t before = s.json.lexical;
    EXPECT_TRUE(json_syntax_accept_char(s.json, c)) << text;
    track_value_char(s, before, c);
    settled.push_back(static_cast<char>('0' + s.settled));
  }
  return settled;
}

TEST(ValueText, DecodesEscapesAndCountsCodePoints) {
  struct Case {
    const char* json;      // fed whole, from the top-level '{'
    const char* text;      // value_text afterwards
    uint64_t code_points;
  };
  const Case cases[] = {
      {R"({"k":"a\u00e9b")", "a\xc3\xa9" "b", 3},
      {R"({"k":"\ud83d\ude00")", "\xf0\x9f\x98\x80", 1},
      {R"({"k":"\ud83dx")", "\xed\xa0\xbdx", 2},
      {R"({"k":"\ud83d")", "\xed\xa0\xbd", 1},
      {R"({"k":"\ud83d\u0041")", "\xed\xa0\xbd" "A", 2},
      {R"({"k":"\ude00")", "\xed\xb8\x80", 1},
      {R"({"k":"\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", 8},
      {"{\"k\":\"\xc3\xa9\xe2\x82\xac\"", "\xc3\xa9\xe2\x82\xac", 2},
      {R"({"a\u0062c")", "abc", 3},
      {R"({"k":-12.5e3})", "-12.5e3", 7},
      {R"({"k":-12.5e3,"j":true})", "j", 1},
      {R"({"k":"x","j":[12,)", "12", 2},
  };
  for (const Case& c : cases) {
    DecoderState s;
    feed_values(s, c.json);
    EXPECT_EQ(s.value_text, c.text) << c.json;
    EXPECT_EQ(s.code_points, c.code_points) << c.json;
  }
}

TEST(ValueText, SettledOnlyWhenTheTextIsComplete) {
  DecoderState s;
  feed_values(s, R"({"k":")");
  EXPECT_EQ(feed_values(s, R"(a\u00e9b)"), "10000011");
  DecoderState p;
  feed_values(p, R"({"k":")");
  // The pair settles only at the last digit of its low half.
  EXPECT_EQ(feed_values(p, R"(\ud83d\ude00")"), "00000000000" "1" "1");
  EXPECT_EQ(p.value_text, "\xf0\x9f\x98\x80");
}

std::vector<CompiledTool> note_tools() {
  CompiledTool t;
  t.name = "note";
  t.has_parameters = 1;
  t.parameters.kind = kSchemaObject;
  SchemaNode text;
  text.name = "text";
  text.kind = kSchemaString;
  text.max_length = 5;
  SchemaNode tags;
  tags.name = "tags";
  tags.kind = kSchemaArray;
  t.parameters.properties = {text, tags};
  return {t};
}

bool feed(DecoderState& s, const std::string& text) {
  for (char ch : text) {
    if (!accept_call_char(s, static_cast<uint8_t>(ch))) return false;
  }
  return true;
}

// A state copied mid-value and fed different continuations evolves on its
// own: nothing one copy reads or writes is shared with the other.
TEST(DecoderStateCopies, CopiesEvolveIndependently) {
  std::vector<CompiledTool> tools = note_tools();
  std::string transcript = "hello";
  DecoderState base;
  base.tools = &tools;
  base.transcript = &transcript;
  base.allowed_names = {"note"};
  ASSERT_TRUE(feed(base, R"([{"name":"note","arguments":{"text":"x"}},{"name":"note","arguments":{"tags":["a",[)"));
  ASSERT_TRUE(feed(base, R"("q"],"ab)"));
  ASSERT_EQ(base.trackers.size(), 1u);

  DecoderState a = copy_decoder_state(base);
  DecoderState b;
  assign_decoder_state(b, base);
  EXPECT_TRUE(feed(a, R"(c"],"text":"hi"}}])"));
  EXPECT_EQ(a.state, kCallListClosed);
  EXPECT_TRUE(feed(b, R"(d","ab)"));
  EXPECT_EQ(b.value_text, "ab");
  EXPECT_EQ(b.trackers.size(), 1u);
  EXPECT_EQ(b.trackers.back().counted, 2);

  // The base is untouched by both.
  EXPECT_EQ(base.value_text, "ab");
  EXPECT_EQ(base.done_calls.size(), 1u);
  EXPECT_EQ(a.done_calls.size(), 2u);
  EXPECT_EQ(a.done_calls[1], R"(note|{"tags":["a",["q"],"abc"],"text":"hi"})");
  EXPECT_EQ(b.done_calls.size(), 1u);
  EXPECT_EQ(b.args_text, R"({"tags":["a",["q"],"abd","ab)");
  EXPECT_EQ(base.args_text, R"({"tags":["a",["q"],"ab)");
  EXPECT_EQ(base.trackers.back().counted, 1);
  EXPECT_TRUE(a.trackers.empty());
  // The references are shared, not copied.
  EXPECT_EQ(a.tools, &tools);
  EXPECT_EQ(a.transcript, &transcript);
  EXPECT_EQ(b.chosen_tool, &tools[0]);
  ASSERT_FALSE(b.live_paths.empty());
  EXPECT_EQ(b.live_paths[0][0].node, &tools[0].parameters);

  // The "text" value is bounded in each copy by its own count.
  DecoderState c = copy_decoder_state(base);
  EXPECT_TRUE(feed(c, R"("],"text":"12345)"));
  DecoderState d = c;
  EXPECT_FALSE(feed(d, "6"));
  EXPECT_TRUE(feed(c, "\"}}]"));
}

// A string under a pattern carries the pattern's cursor along the value:
// each copy judges its own continuation, and every value starts afresh.
TEST(DecoderStateCopies, PatternCursorsTravelWithEachCopy) {
  std::vector<CompiledTool> tools;
  build_argument_validators(tools, R"([{"name":"t","parameters":{"type":"object","properties":{"codes":)"
                                   R"({"type":"array","items":{"type":"string","pattern":"^[A-Z]{2}[0-9]+$"}}}}}])");
  DecoderState base;
  base.tools = &tools;
  ASSERT_TRUE(feed(base, R"([{"name":"t","arguments":{"codes":["A)"));
  ASSERT_EQ(base.pattern_cursors.size(), 1u);
  DecoderState a = copy_decoder_state(base);
  DecoderState b = copy_decoder_state(base);
  EXPECT_TRUE(feed(a, "B12"));
  EXPECT_FALSE(feed(b, "1"));
  EXPECT_EQ(base.pattern_cursors[0].consumed, 1u);
  EXPECT_EQ(a.pattern_cursors[0].consumed, 4u);
  // The next item is judged from its own start.
  EXPECT_TRUE(feed(a, "\",\""));
  EXPECT_TRUE(a.pattern_cursors.empty());
  DecoderState c = a;
  EXPECT_FALSE(feed(c, "1"));
  EXPECT_TRUE(feed(a, "XY9\"]}}]"));
}

TEST(DecoderStateCopies, AssignMoveAndDestroy) {
  std::vector<CompiledTool> tools = note_tools();
  DecoderState s;
  s.tools = &tools;
  ASSERT_TRUE(feed(s, R"([{"name":"note","arguments":{"text":"ab)"));
  DecoderState before = s;

  assign_decoder_state(s, s);
  EXPECT_EQ(s.args_text, before.args_text);
  EXPECT_EQ(s.value_text, "ab");
  EXPECT_EQ(s.live_paths.size(), 1u);

  DecoderState target;
  target.typed_name = "stale";
  move_assign_decoder_state(target, s);
  EXPECT_EQ(target.args_text, before.args_text);
  EXPECT_EQ(target.typed_name, "note");
  EXPECT_EQ(target.chosen_tool, &tools[0]);
  EXPECT_TRUE(s.args_text.empty());
  EXPECT_TRUE(s.typed_name.empty());
  EXPECT_TRUE(s.value_text.empty());
  EXPECT_TRUE(s.live_paths.empty());
  EXPECT_TRUE(s.json.stack.empty());
  EXPECT_TRUE(feed(target, "c\"}}]"));

  // The turn's reset: a fresh state moved in, then its references set.
  DecoderState fresh;
  move_assign_decoder_state(target, fresh);
  EXPECT_EQ(target.state, kCallExpectListOpen);
  EXPECT_TRUE(target.done_calls.empty());
  EXPECT_EQ(target.tools, nullptr);
  EXPECT_EQ(target.settled, 1);
  EXPECT_STREQ(target.literal, "");
  EXPECT_EQ(target.json.number_state, 1);

  destroy_decoder_state(before);
  EXPECT_TRUE(before.args_text.empty());
  EXPECT_TRUE(before.live_paths.empty());
  EXPECT_EQ(before.tools, nullptr);
}

}  // namespace
