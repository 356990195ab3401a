// The value stage through the turn's seam: enum values the conversation
// names are committed whole (escaped when they need it), the lookahead
// settles a doubtful first token by rolling branches forward, and
// speculation that commits nothing leaves the model exactly where it was.
// A speculative step shows in the scripted model's log as a fed length
// that comes twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "runtime/session_state.h"
#include "runtime/value_lookahead.h"
#include "schema/call_acceptor.h"
#include "schema/schema_compile.h"
#include "engine_fixture.h"
#include "turn_fixture.h"

namespace {

const char kTools[] =
    R"([{"name":"set_light","parameters":{"type":"object","properties":{"room":{"enum":["living room","kitchen","hall"]}},)"
    R"("required":["room"]}},)"
    R"({"name":"say","parameters":{"type":"object","properties":{"phrase":{"type":"string","enum":["say \"hi\" now","quiet"]}}}},)"
    R"({"name":"note","parameters":{"type":"object","properties":{"text":{},"word":{"grounded":true}}}}])";

ModelWriterConfig roomy_config() {
  ModelWriterConfig c = tiny_config();
  c.context_length = 2048;
  return c;
}

class ValueStage : public testing::Test {
 protected:
  void SetUp() override {
    EngineContext* e = set_up_session(roomy_config(), "", kTools);
    ASSERT_NE(e, nullptr) << g_runtime.last_error;
    engine = e;
  }
  void TearDown() override { drop_session(); }

  // A model that writes `head`, the value's ids and `tail` as its list,
  // with the verifier at 0.99 and the gate choosing calls. `value_at` is
  // the script index of the value's first id.
  ScriptedModel model(const std::string& head, const std::vector<int32_t>& value, const std::string& tail,
                      size_t& value_at) const {
    std::vector<int32_t> list = byte_ids(engine->vocab, head);
    append_ids(list, value);
    append_ids(list, byte_ids(engine->vocab, tail));
    ScriptedModel m;
    m.script = call_turn_script(engine->vocab, "", list);
    value_at = 4 + head.size();  // 6, 7, the newline, 10, then the head
    m.verifier = 0.99;
    m.gate = {0.9f, 0.05f, 0.05f};
    return m;
  }

  std::vector<int32_t> ids_of(const std::string& text) const { return encode_text(engine->vocab, text, false, false); }

  static bool speculated(const ScriptedModel& m) {
    std::map<size_t, int> lengths;
    for (const auto& s : m.seen)
      if (++lengths[s.first] > 1) return true;
    return false;
  }

  EngineContext* engine = nullptr;
};

}  // namespace

TEST(ValueStageTexts, MentionedValuesAndCandidateTexts) {
  const std::string transcript = "Go online and turn off the Living-Room light; the HALL too.";
  const std::string squashed = "goonlineandturnoffthelivingroomlight;thehalltoo.";
  const std::string spaced = spaced_text(transcript);
  EXPECT_EQ(spaced, " go online and turn off the living room light the hall too  ");
  const struct {
    const char* value;
    bool mentioned;
  } cases[] = {
      {"on", false},  // inside "online" only
      {"off", true},  {"living room", true}, {"Living_Room", true}, {"hall", true},
      {"kitchen", false}, {"ll", false}, {"", false}, {" - ", false},
      {"line and", true},  // five bytes or more: a substring of the squashed text
  };
  for (const auto& c : cases) EXPECT_EQ(is_value_mentioned(c.value, squashed, spaced), c.mentioned) << c.value;
  EXPECT_EQ(spaced_text(""), "  ");

  EXPECT_EQ(enum_candidate_text("living room", true, true, ""), "\"living room\"");
  EXPECT_EQ(enum_candidate_text("living room", true, false, "liv"), "ing room");
  EXPECT_EQ(enum_candidate_text("library", true, false, "liv"), "");
  EXPECT_EQ(enum_candidate_text("liv", true, false, "liv"), "");
  EXPECT_EQ(enum_candidate_text("say \"hi\"", true, true, ""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(enum_candidate_text("12.5", false, true, ""), "12.5");
  EXPECT_EQ(enum_candidate_text("12.5", false, false, "12"), ".5");
}

// The only mentioned value is committed whole at its first byte, its first
// id at probability 1.0, although the model prefers another value's
// second byte.
TEST_F(ValueStage, EnumScoringCommitsTheMentionedValue) {
  size_t at = 0;
  const std::vector<int32_t> value = ids_of("\"living room\"");
  ScriptedModel m = model(R"([{"name":"set_light","arguments":{"room":)", value, "}}]", at);
  m.extra[at + 1] = {{byte_id(engine->vocab, 'k'), 12.0f}};  // "k" of kitchen over "l"
  const std::string r = run_user_turn(*engine, "turn off the Living-Room light", 200, &m);
  EXPECT_EQ(member_text(r, "function_calls"), R"([{"name":"set_light","arguments":{"room":"living room"}}])") << r;
  EXPECT_EQ(member_text(r, "confidence"), "0.9900");
  EXPECT_TRUE(speculated(m));
}

// A value that JSON must escape is committed escaped, and the acceptor's
// state follows it.
TEST_F(ValueStage, EnumValueNeedingEscapes) {
  size_t at = 0;
  const std::vector<int32_t> value = ids_of("\"say \\\"hi\\\" now\"");
  ScriptedModel m = model(R"([{"name":"say","arguments":{"phrase":)", value, "}}]", at);
  m.extra[at + 1] = {{byte_id(engine->vocab, 'q'), 12.0f}};  // "q" of quiet over "s"
  const std::string r = run_user_turn(*engine, "please say \"hi\" now", 200, &m);
  EXPECT_EQ(member_text(r, "success"), "true") << r;
  EXPECT_EQ(member_text(r, "function_calls"), R"([{"name":"say","arguments":{"phrase":"say \"hi\" now"}}])");
}

// The limits of enum scoring: not with fewer than 13 tokens left, not for
// a node with more than 16 values.
TEST_F(ValueStage, EnumScoringLimits) {
  {
    size_t at = 0;
    ScriptedModel m = model(R"([{"name":"set_light","arguments":{"room":)", ids_of("\"kitchen\""), "}}]", at);
    // 12 tokens left at the value: its 9 ids, "}}]" and 11 still fit.
    run_user_turn(*engine, "the kitchen", int32_t(at + 12), &m);
    EXPECT_FALSE(speculated(m));
    drop_session();
  }
  {
    SetUp();
    size_t at = 0;
    ScriptedModel m = model(R"([{"name":"set_light","arguments":{"room":)", ids_of("\"kitchen\""), "}}]", at);
    const std::string r = run_user_turn(*engine, "the kitchen", int32_t(at + 13), &m);
    EXPECT_TRUE(speculated(m)) << r;
    drop_session();
  }
  {
    std::string values;
    for (int i = 0; i < 17; ++i) values += std::string(i ? "," : "") + "\"kitchen" + std::to_string(i) + "\"";
    EngineContext* e = set_up_session(roomy_config(), "",
                                      R"([{"name":"set_light","parameters":{"type":"object","properties":{"room":{"enum":[)" +
                                          values + "]}}}}]");
    ASSERT_NE(e, nullptr);
    engine = e;
    size_t at = 0;
    ScriptedModel m = model(R"([{"name":"set_light","arguments":{"room":)", ids_of("\"kitchen3\""), "}}]", at);
    const std::string r = run_user_turn(*engine, "the kitchen3", 200, &m);
    EXPECT_EQ(member_text(r, "function_calls"), R"([{"name":"set_light","arguments":{"room":"kitchen3"}}])") << r;
    EXPECT_FALSE(speculated(m));
  }
}

// Enum scoring that speculates and commits nothing (the mentioned value is
// one the model gives no chance) returns the model to where it was: every
// logit the turn then computes is the one it computes without the
// speculation.
TEST_F(ValueStage, SpeculationWithoutCommitLeavesTheModelExact) {
  std::vector<std::vector<std::pair<size_t, std::vector<float>>>> runs;
  for (const bool mentioned : {true, false}) {
    SetUp();
    size_t at = 0;
    ScriptedModel m = model(R"([{"name":"set_light","arguments":{"room":)", byte_ids(engine->vocab, "\"kitchen\""),
                            "}}]", at);
    SessionState& s = session_of(*engine);
    std::vector<int32_t> ids = user_turn_ids(*engine, "the hall please");
    // The model reads the same ids; only the transcript that enum scoring
    // reads differs.
    if (!mentioned) s.transcript.replace(s.transcript.find("hall"), 4, "door");
    TurnModelSeam seam = m.seam();
    std::vector<char> out(1 << 14);
    run_turn(*engine, ids, 200, false, out.data(), 1 << 14, &seam);
    EXPECT_EQ(member_text(out.data(), "success"), "true") << out.data();
    EXPECT_EQ(speculated(m), mentioned);
    // The last callback of each fed length is the one the turn kept.
    std::map<size_t, std::vector<float>> kept;
    for (const auto& [length, logits] : m.seen) kept[length] = logits;
    runs.emplace_back(kept.begin(), kept.end());
    drop_session();
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  for (size_t i = 0; i < runs[0].size(); ++i) {
    EXPECT_EQ(runs[0][i].first, runs[1][i].first);
    EXPECT_TRUE(same_floats(runs[0][i].second, runs[1][i].second)) << "fed length " << runs[0][i].first;
  }
}

// The lookahead runs at a value's first byte when two candidates are
// admissible and the best is below 0.95, or the value is grounded; the
// branch that finishes its value wins over one left open.
TEST_F(ValueStage, LookaheadRunsWhenTheFirstTokenIsInDoubt) {
  const struct {
    const char* property;
    float other_logit;  // the logit of "1" beside the quote's 10
    bool runs;
    const char* confidence;
  } cases[] = {
      {"text", 9.5f, true, "0.6225"},   // p("\"") = 0.62
      {"text", 6.5239f, false, "0.9700"},  // p = 0.97, not grounded
      {"word", 6.5239f, true, "0.9700"},  // grounded: always
      {"text", -1e30f, false, "0.9900"},  // one candidate
  };
  for (const auto& c : cases) {
    SetUp();
    size_t at = 0;
    const std::string head = std::string(R"([{"name":"note","arguments":{")") + c.property + "\":";
    ScriptedModel m = model(head, byte_ids(engine->vocab, "\"kitchen\""), "}}]", at);
    m.extra[at] = {{byte_id(engine->vocab, '1'), c.other_logit}};
    const std::string r = run_user_turn(*engine, "write kitchen 1", 200, &m);
    SCOPED_TRACE(r);
    EXPECT_EQ(member_text(r, "function_calls"),
              std::string(R"([{"name":"note","arguments":{")") + c.property + R"(":"kitchen"}}])");
    EXPECT_EQ(speculated(m), c.runs);
    EXPECT_EQ(member_text(r, "confidence"), c.confidence);
    drop_session();
  }
}

// A branch never takes the control ids the model does not generate: here
// the model puts id 4 (a special piece whose text a string would take)
// above everything inside the value.
TEST_F(ValueStage, LookaheadBranchesMaskTheIdsNeverGenerated) {
  size_t at = 0;
  ScriptedModel m = model(R"([{"name":"note","arguments":{"text":)", byte_ids(engine->vocab, "\"kitchen\""), "}}]", at);
  m.extra[at] = {{byte_id(engine->vocab, '1'), 9.5f}};
  for (size_t k = at + 1; k < at + 10; ++k) m.extra[k] = {{kTurnStartId, 20.0f}};
  const std::string r = run_user_turn(*engine, "write kitchen", 200, &m);
  EXPECT_TRUE(speculated(m));
  EXPECT_EQ(member_text(r, "function_calls"), R"([{"name":"note","arguments":{"text":"kitchen"}}])") << r;
}

TEST(ValueStageTexts, BranchCompletion) {
  std::vector<CompiledTool> tools;
  build_argument_validators(tools, R"([{"name":"x","parameters":{}}])");
  const struct {
    const char* text;
    bool complete;
  } cases[] = {
      {"[{\"name\":\"x\",\"arguments\":{\"a\":\"b\"", true},
      {"[{\"name\":\"x\",\"arguments\":{\"a\":[1]", true},
      {"[{\"name\":\"x\",\"arguments\":{\"a\":1}", true},
      {"[{\"name\":\"x\",\"arguments\":{\"a\":1}},", true},
      {"[{\"name\":\"x\",\"arguments\":{\"a\":[1", false},
      {"[{\"name\":\"x\",\"arguments\":{\"a\":1", false},
      {"[{\"name\":\"x\",\"arguments\":{\"a\":\"b", false},
      {"[{\"name\":\"x\",\"arguments\":{", false},
      {"[", false},
  };
  for (const auto& c : cases) {
    DecoderState s;
    s.tools = &tools;
    for (const char* p = c.text; *p; ++p) ASSERT_TRUE(accept_call_char(s, uint8_t(*p))) << c.text;
    EXPECT_EQ(is_branch_complete(s), c.complete) << c.text;
  }
}
