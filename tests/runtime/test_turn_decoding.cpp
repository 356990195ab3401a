// The turn through its logits seam: a scripted model makes the decoder
// meet exact logits, gate figures and verifier figures while every forward
// pass still runs, so that the rules of the loop are checked on the result
// JSON, the return value and the session a host sees: the prefill's listed
// logits and the call list's shortlist, the gate's three outcomes, the
// token budget from 0 to 8, lists cut off by the budget, the trigger
// restriction and its faults, the forced mode, fitting a turn to the
// context, the newline and bracket ids, deep nesting, a cache that cannot
// grow, sessions without tools and tool-result turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/forward.h"
#include "engine/layers/kv_cache.h"
#include "runtime/globals.h"
#include "runtime/session_state.h"
#include "runtime/turn_decoding.h"
#include "schema/schema_compile.h"
#include "turn_fixture.h"

namespace {

const char kTools[] =
    R"([{"type":"function","function":{"name":"Set Light","description":"Switch a light",)"
    R"("parameters":{"type":"object","properties":{"Room":{"type":"string"},"on":{"type":"boolean"}},)"
    R"("required":["Room"]},"triggers":["\\blights?\\b"]}},)"
    R"({"name":"play_music","parameters":{"type":"object","properties":{"genre":{"type":"string"}}}},)"
    R"({"name":"ping","parameters":{}}])";

const char kLightCall[] = R"([{"name":"set_light","arguments":{"room":"kitchen"}}])";
const char kMusicCall[] = R"([{"name":"play_music","arguments":{"genre":"jazz"}}])";
const char kPing[] = R"([{"name":"ping","arguments":{}}])";

ModelWriterConfig roomy_config(float t0 = 0.5f, float t1 = 0.4f, float t2 = 0.9f) {
  ModelWriterConfig c = tiny_config();
  c.context_length = 2048;
  c.gate_thresholds[0] = t0;
  c.gate_thresholds[1] = t1;
  c.gate_thresholds[2] = t2;
  return c;
}

class TurnDecoding : public testing::Test {
 protected:
  void TearDown() override { drop_session(); }

  EngineContext& open(const ModelWriterConfig& config = roomy_config(), const std::string& tools = kTools) {
    EngineContext* e = set_up_session(config, "", tools);
    EXPECT_NE(e, nullptr) << g_runtime.last_error;
    if (e == nullptr) throw std::runtime_error("no session");
    return *e;
  }

  // A scripted model that writes `reasoning` and then the list, with the
  // verifier at 0.9 and the gate choosing calls.
  static ScriptedModel call_model(const EngineContext& e, const std::string& list, const std::string& reasoning = "ok") {
    ScriptedModel m;
    m.script = call_turn_script(e.vocab, reasoning, byte_ids(e.vocab, list));
    m.verifier = 0.9;
    m.gate = {0.9f, 0.05f, 0.05f};
    return m;
  }

  static size_t computed(const std::vector<float>& logits) {
    return size_t(std::count_if(logits.begin(), logits.end(), [](float v) { return v > kLogitNotComputed; }));
  }
};

}  // namespace

// A turn that decodes a reasoning block and one call: the whole result,
// the count, the session's growth, the tool-result flag; the prefill
// computes only the logits of 6 and 10, and the call list asks only for the
// pieces that can start with an admissible byte.
TEST_F(TurnDecoding, ScriptedCallTurn) {
  EngineContext& e = open();
  SessionState& s = session_of(e);
  ScriptedModel m = call_model(e, kLightCall);
  m.verifier = 0.75;
  const size_t history_before = s.history.size();
  std::vector<int32_t> turn;
  int32_t decoded = 0;
  g_runtime.tool_result_expected = 0;
  const std::string result = run_user_turn(e, "turn on the kitchen light", 200, &m, &decoded, &turn);
  EXPECT_EQ(without_rates(result),
            "{\"type\":\"call\",\"success\":true,\"error\":null,\"error_code\":null,\"reason\":null,"
            "\"function_calls\":[{\"name\":\"Set Light\",\"arguments\":{\"Room\":\"kitchen\"}}],"
            "\"suppressed_calls\":[],\"reasoning\":\"ok\",\"confidence\":0.7500,\"prefill_tps\":#,\"decode_tps\":#,"
            "\"peak_ram_mb\":#,\"validation\":{\"ungrounded\":[],\"negation\":false}}");
  EXPECT_EQ(decoded, int32_t(m.script.size()) - 1);  // the end id is not counted
  EXPECT_EQ(g_runtime.tool_result_expected, 1);
  ASSERT_EQ(s.history.size(), history_before + turn.size() + m.script.size());
  EXPECT_TRUE(std::equal(m.script.begin(), m.script.end(), s.history.end() - ptrdiff_t(m.script.size())));
  EXPECT_EQ(s.session_position, s.prefix_length + int32_t(s.history.size()));

  ASSERT_FALSE(m.seen.empty());
  const std::vector<float>& prefill = m.seen.front().second;
  EXPECT_EQ(computed(prefill), 2u);
  EXPECT_GT(prefill[kReasoningOpenId], kLogitNotComputed);
  EXPECT_GT(prefill[kCallsOpenId], kLogitNotComputed);
  // The callback after 10 is the list's first: only pieces starting with
  // "[", then 11 and 5.
  const size_t after_open = m.start + 5;  // 6, "o", "k", 7, newline, then 10 at this length
  const auto it = std::find_if(m.seen.begin(), m.seen.end(), [&](const auto& v) { return v.first == after_open + 1; });
  ASSERT_NE(it, m.seen.end());
  EXPECT_EQ(computed(it->second), s.piece_table.first_byte_ids[uint8_t('[')].size() + 2);
  EXPECT_GT(it->second[kCallsCloseId], kLogitNotComputed);
  EXPECT_GT(it->second[kTurnEndId], kLogitNotComputed);
}

// The gate's three outcomes: the empty list (forced "[]" at the gate's
// probability), a text reply (full logits, no call list), and calls.
TEST_F(TurnDecoding, GateOutcomes) {
  {
    EngineContext& e = open(roomy_config(0.5f, 0.4f, 0.9f));
    ScriptedModel m = call_model(e, kLightCall);
    m.gate = {0.2f, 0.7f, 0.1f};  // 0.7 >= 0.5 and 0.5 >= 0.4
    int32_t decoded = 0;
    const std::string r = run_user_turn(e, "kitchen please", 100, &m, &decoded);
    EXPECT_EQ(without_rates(r),
              "{\"type\":\"call\",\"success\":true,\"error\":null,\"error_code\":null,\"reason\":null,"
              "\"function_calls\":[],\"suppressed_calls\":[],\"reasoning\":null,\"confidence\":0.7000,"
              "\"prefill_tps\":#,\"decode_tps\":#,\"peak_ram_mb\":#}");
    const std::vector<int32_t> empty = encode_text(e.vocab, "[]", false);
    EXPECT_EQ(decoded, int32_t(empty.size()) + 2);  // 10, "[]", 11
    EXPECT_EQ(g_runtime.tool_result_expected, 0);
    drop_session();
  }
  {
    EngineContext& e = open(roomy_config(0.5f, 0.6f, 0.05f));
    ScriptedModel m;
    m.script = byte_ids(e.vocab, "hi there");
    m.script.push_back(kTurnEndId);
    m.gate = {0.2f, 0.7f, 0.1f};  // 0.5 < 0.6, then 0.1 >= 0.05
    m.verifier = 0.9;
    int32_t decoded = 0;
    const std::string r = run_user_turn(e, "hello", 100, &m, &decoded);
    EXPECT_EQ(without_rates(r),
              "{\"type\":\"respond\",\"success\":true,\"error\":null,\"error_code\":null,\"reason\":null,"
              "\"function_calls\":[],\"suppressed_calls\":[],\"reasoning\":\"hi there\",\"confidence\":0.9000,"
              "\"prefill_tps\":#,\"decode_tps\":#,\"peak_ram_mb\":#}");
    EXPECT_EQ(decoded, 8);
    // The first step read the full logits of the prefill's last position.
    ASSERT_GE(m.seen.size(), 2u);
    EXPECT_EQ(computed(m.seen.front().second), 2u);
    EXPECT_EQ(computed(m.seen[1].second), size_t(config_logit_rows(e.config)));
    drop_session();
  }
  {
    EngineContext& e = open(roomy_config(0.5f, 0.4f, 0.9f));
    ScriptedModel m = call_model(e, kLightCall);
    m.gate = {0.8f, 0.1f, 0.1f};
    const std::string r = run_user_turn(e, "kitchen please", 100, &m);
    EXPECT_EQ(member_text(r, "function_calls"), R"([{"name":"Set Light","arguments":{"Room":"kitchen"}}])");
  }
}

// Budgets of 0 to 8 tokens: the reasoning block closes at once, the list
// opens, the closing rules of the last four steps take "]" and 11.
TEST_F(TurnDecoding, TokenBudgetSweep) {
  const struct {
    int32_t budget;
    const char* type;
    const char* success;
    const char* error_code;
    const char* confidence;
    int32_t decoded;
  } cases[] = {
      {0, "\"respond\"", "true", "null", "0.0000", 0},
      {1, "\"respond\"", "true", "null", "0.0000", 1},         // 6
      {2, "\"respond\"", "true", "null", "0.0000", 2},         // 6 7
      {3, "\"respond\"", "true", "null", "0.0000", 3},         // 6 7 newline
      {4, "\"respond\"", "false", "\"truncated\"", "0.0000", 4},  // ... 10
      {5, "\"call\"", "false", "\"truncated\"", "0.9000", 5},     // ... [
      {6, "\"call\"", "false", "\"truncated\"", "0.9000", 6},     // ... ] closes the list
      {7, "\"call\"", "true", "null", "0.9000", 7},               // ... 11
      {8, "\"call\"", "true", "null", "0.9000", 7},               // ... 5, not counted
  };
  for (const auto& c : cases) {
    EngineContext& e = open();
    ScriptedModel m = call_model(e, kPing, "");
    int32_t decoded = -1;
    const std::string r = run_user_turn(e, "ping", c.budget, &m, &decoded);
    SCOPED_TRACE(r);
    EXPECT_EQ(member_text(r, "type"), c.type);
    EXPECT_EQ(member_text(r, "success"), c.success);
    EXPECT_EQ(member_text(r, "error_code"), c.error_code);
    EXPECT_EQ(member_text(r, "confidence"), c.confidence);
    EXPECT_EQ(member_text(r, "function_calls"), "[]");
    EXPECT_EQ(decoded, c.decoded);
    drop_session();
  }
}

// A list the budget cuts inside its second call keeps the first; one cut
// inside its first call is truncated.
TEST_F(TurnDecoding, ListsCutByTheBudget) {
  const std::string list = std::string(R"([{"name":"ping","arguments":{}},{"name":"play_music","arguments":{}}])");
  const size_t cut = list.find("play_") + 3;
  {
    EngineContext& e = open();
    ScriptedModel m = call_model(e, list, "");
    const std::string r = run_user_turn(e, "ping", int32_t(4 + cut), &m);
    EXPECT_EQ(member_text(r, "success"), "true") << r;
    EXPECT_EQ(member_text(r, "error"), "null");
    EXPECT_EQ(member_text(r, "reason"), "null");
    EXPECT_EQ(member_text(r, "function_calls"), kPing);
    drop_session();
  }
  {
    EngineContext& e = open();
    ScriptedModel m = call_model(e, list, "");
    const std::string r = run_user_turn(e, "ping", int32_t(4 + list.find("ping") + 2), &m);
    EXPECT_EQ(member_text(r, "success"), "false") << r;
    EXPECT_EQ(member_text(r, "error"), "\"tool call truncated: token budget exhausted\"");
    EXPECT_EQ(member_text(r, "error_code"), "\"truncated\"");
    EXPECT_EQ(member_text(r, "reason"), "\"runtime_failure\"");
    EXPECT_EQ(member_text(r, "function_calls"), "[]");
    EXPECT_EQ(member_text(r, "suppressed_calls"), "[]");
  }
}

// Trigger patterns restrict the list to the matched tools unless the input
// is negated; names that no tool of the turn has are dropped, so that the
// turn can still call the tools it has; a match prevails over a gate that
// chose the empty list; a matched turn keeps its calls at low confidence.
TEST_F(TurnDecoding, TriggerRestriction) {
  const struct {
    const char* input;
    const char* list;
    bool succeeds;
  } cases[] = {
      {"kitchen lights please", kLightCall, true},
      {"kitchen lights please", kMusicCall, false},  // only set_light may be named
      {"never mind the lights, some jazz", kMusicCall, false},  // an idiom: still restricted
      {"don't touch the lights, play jazz", kMusicCall, true},  // negated: no restriction
      {"play jazz", kMusicCall, true},
  };
  for (const auto& c : cases) {
    EngineContext& e = open();
    ScriptedModel m = call_model(e, c.list);
    m.verifier = 0.05;
    const std::string r = run_user_turn(e, c.input, 200, &m);
    SCOPED_TRACE(r);
    EXPECT_EQ(member_text(r, "success"), c.succeeds ? "true" : "false");
    EXPECT_EQ(member_text(r, "function_calls") != "[]", c.succeeds && std::string(c.list) == kLightCall);
    drop_session();
  }

  // The turn's tools block holds play_music alone (as retrieval may choose):
  // the matched set_light cannot restrict the list.
  {
    EngineContext& e = open();
    SessionState& s = session_of(e);
    build_argument_validators(s.validators, R"([{"name":"play_music","parameters":{"type":"object",)"
                                            R"("properties":{"genre":{"type":"string"}}}}])");
    ASSERT_EQ(s.validators.size(), 1u);
    EXPECT_TRUE(matched_trigger_tools(s.trigger_sets, "the lights", s.validators).empty());
    ScriptedModel m = call_model(e, kMusicCall);
    const std::string r = run_user_turn(e, "lights and jazz", 200, &m);
    EXPECT_EQ(member_text(r, "success"), "true") << r;
    EXPECT_EQ(member_text(r, "function_calls"), kMusicCall);
    drop_session();
  }
  // The gate chose the empty list, but a trigger matched: the call is made.
  {
    EngineContext& e = open(roomy_config(0.5f, 0.4f, 0.9f));
    ScriptedModel m = call_model(e, kLightCall);
    m.gate = {0.2f, 0.7f, 0.1f};
    const std::string r = run_user_turn(e, "kitchen lights", 200, &m);
    EXPECT_EQ(member_text(r, "function_calls"), R"([{"name":"Set Light","arguments":{"Room":"kitchen"}}])") << r;
  }
}

// --forced: the gate is not asked, a piece that would close the list
// before any call is struck ("]" and "}]", not "{]"), and calls are never
// withheld.
TEST_F(TurnDecoding, ForcedMode) {
  ModelWriterConfig config = roomy_config();
  config.extra_pieces = {"}]", "{]"};
  {
    EngineContext& e = open(config);
    const std::vector<int32_t> closing = list_close_pieces(session_of(e).piece_table);
    auto has = [&](const char* text) {
      const int32_t id = piece_to_id(e.vocab, text, std::strlen(text));
      return id >= 0 && std::find(closing.begin(), closing.end(), id) != closing.end();
    };
    EXPECT_TRUE(has("]"));
    EXPECT_TRUE(has("}]"));
    EXPECT_FALSE(has("{]"));
    EXPECT_FALSE(has("["));
    drop_session();
  }
  for (const bool forced : {false, true}) {
    EngineContext& e = open(config);
    g_runtime.forced = forced ? 1 : 0;
    ScriptedModel m = call_model(e, kPing);
    m.gate = {0.2f, 0.7f, 0.1f};  // the empty list, unless forced
    m.verifier = 0.05;
    // Where the list's "{" comes, "]" is far more likely.
    const size_t brace = size_t(std::find(m.script.begin(), m.script.end(), kCallsOpenId) - m.script.begin()) + 2;
    m.extra[brace] = {{byte_id(e.vocab, ']'), 20.0f}};
    const std::string r = run_user_turn(e, "ping", 200, &m);
    SCOPED_TRACE(r);
    if (forced) {
      EXPECT_EQ(member_text(r, "function_calls"), kPing);
      EXPECT_EQ(member_text(r, "confidence"), "0.0500");
    } else {
      EXPECT_EQ(member_text(r, "function_calls"), "[]");
      EXPECT_EQ(member_text(r, "success"), "true");
    }
    drop_session();
  }
}

// A turn keeps all of its ids: the budget shrinks to the room left. Only a
// turn longer than the whole room loses its oldest ids, or with
// --fail-input-overflow ends with the overflow result.
TEST_F(TurnDecoding, FittingTheTurnToTheContext) {
  ModelWriterConfig config = roomy_config();
  config.context_length = 512;
  const std::string input(120, 'x');
  {
    EngineContext& e = open(config);
    SessionState& s = session_of(e);
    const int32_t room = int32_t(e.config.context_length) - s.prefix_length;
    ScriptedModel m = call_model(e, kPing);
    const std::vector<int32_t> ids = user_turn_ids(e, input);
    std::vector<int32_t> turn = ids;
    TurnModelSeam seam = m.seam();
    std::vector<char> out(1 << 14);
    // max_tokens as large as the context: the input stays whole.
    const int32_t decoded = run_turn(e, turn, int32_t(e.config.context_length), false, out.data(), 1 << 14, &seam);
    EXPECT_EQ(turn, ids);
    ASSERT_GE(s.history.size(), ids.size());
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), s.history.begin()));
    EXPECT_EQ(member_text(out.data(), "function_calls"), kPing);
    EXPECT_EQ(decoded, int32_t(m.script.size()) - 1);
    EXPECT_LE(s.session_position, int32_t(e.config.context_length));
    EXPECT_LT(int32_t(ids.size()), room);
    drop_session();
  }
  for (const bool refuse : {false, true}) {
    EngineContext& e = open(config);
    SessionState& s = session_of(e);
    g_runtime.fail_input_overflow = refuse ? 1 : 0;
    const int32_t room = int32_t(e.config.context_length) - s.prefix_length;
    const std::vector<int32_t> ids = user_turn_ids(e, std::string(size_t(room) + 30, 'y'));
    ASSERT_GT(int32_t(ids.size()), room);
    std::vector<int32_t> turn = ids;
    std::vector<char> out(1 << 14);
    g_runtime.tool_result_expected = 1;
    const int32_t r = run_turn(e, turn, 64, false, out.data(), 1 << 14);
    if (refuse) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(member_text(out.data(), "error"),
                "\"input exceeds the context window (" + std::to_string(ids.size()) + " tokens, " +
                    std::to_string(room) + " available)\"");
      EXPECT_TRUE(s.history.empty());
      EXPECT_EQ(s.session_position, s.prefix_length);
      EXPECT_EQ(g_runtime.tool_result_expected, 0);
    } else {
      EXPECT_EQ(r, 0);  // no room is left to decode
      EXPECT_EQ(turn, std::vector<int32_t>(ids.end() - room, ids.end()));
      EXPECT_EQ(s.history, turn);
      EXPECT_EQ(member_text(out.data(), "type"), "\"respond\"");
    }
    drop_session();
  }
}

// Near a full context the conversation is trimmed once, for the turn and
// its whole budget: every decoding step then feeds one new position.
TEST_F(TurnDecoding, TrimsOnceForTheTurnAndItsBudget) {
  ModelWriterConfig config = roomy_config();
  config.context_length = 512;
  EngineContext& e = open(config);
  SessionState& s = session_of(e);
  {
    ScriptedModel m = call_model(e, kPing, std::string(150, 'r'));
    run_user_turn(e, std::string(100, 'x'), 300, &m);
  }
  const int32_t before = s.session_position;
  ScriptedModel m = call_model(e, kPing, std::string(40, 'r'));
  const int32_t budget = 120;
  ASSERT_GT(before + 20 + budget, int32_t(e.config.context_length));
  const std::string r = run_user_turn(e, "ping", budget, &m);
  EXPECT_EQ(member_text(r, "function_calls"), kPing) << r;
  // The callbacks of the decoding steps, after the prefill's: one more fed
  // id each, and the turn and its budget fit.
  ASSERT_GT(m.seen.size(), 40u);
  for (size_t i = 1; i < m.seen.size(); ++i) EXPECT_EQ(m.seen[i].first, m.seen[i - 1].first + 1) << i;
  EXPECT_LE(m.seen.front().first + size_t(budget), size_t(e.config.context_length));
}

// Committed enum values feed several ids in one step, so a turn near a full
// context can feed more ids than the room it made for its budget. When it
// runs out of room while decoding, it trims once, for every step it has
// left; trimming for one id at a time would cut and re-feed the whole
// conversation at each of those steps.
TEST_F(TurnDecoding, CommittedValuesPastTheBudgetTrimOnce) {
  const std::string tools =
      R"([{"name":"pick","parameters":{"type":"object","properties":{)"
      R"("a":{"enum":["qzjx vwk","kitchen"]},"b":{"enum":["wvqz jxk","hall"]},)"
      R"("c":{"enum":["jxqw zkv","stairs"]},"note":{"type":"string"}}}}])";
  ModelWriterConfig config = roomy_config();
  config.context_length = 1024;
  EngineContext& e = open(config, tools);
  SessionState& s = session_of(e);
  const std::string varied = "the quick brown fox jumps over a lazy dog while five wizards box and quiz";
  const int32_t budget = 120;
  // Earlier turns fill the context, so that the last one trims for its
  // budget before it is prefilled.
  for (int turn = 0; s.session_position + 40 + budget <= int32_t(e.config.context_length); ++turn) {
    ASSERT_LT(turn, 10);
    ScriptedModel m = call_model(e, R"([{"name":"pick","arguments":{}}])", varied + varied + varied);
    run_user_turn(e, std::to_string(turn) + " " + varied, 300, &m);
  }

  std::vector<int32_t> list = byte_ids(e.vocab, R"([{"name":"pick","arguments":{"a":)");
  std::vector<int32_t> committed;
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"", "qzjx vwk"}, {",\"b\":", "wvqz jxk"},
                                   {",\"c\":", "jxqw zkv"}}) {
    append_ids(list, byte_ids(e.vocab, key));
    const std::vector<int32_t> ids = encode_text(e.vocab, "\"" + value + "\"", false, false);
    append_ids(list, ids);
    append_ids(committed, ids);
  }
  append_ids(list, byte_ids(e.vocab, ",\"note\":\"" + varied + varied + "\"}]"));
  ScriptedModel m = call_model(e, "");
  m.script = call_turn_script(e.vocab, "ok", list);
  m.keep_histories = true;
  // The three values outgrow their three steps by at least two ids.
  ASSERT_GE(committed.size(), 3u + 2u);
  const int32_t before = s.session_position;
  int32_t decoded = 0;
  std::vector<int32_t> turn;
  const std::string r = run_user_turn(e, "pick qzjx vwk, wvqz jxk and jxqw zkv", budget, &m, &decoded, &turn);
  ASSERT_GT(before + int32_t(turn.size()) + budget, int32_t(e.config.context_length));

  // The values were committed whole: the turn fed more ids than its budget
  // of steps. A cut of the conversation shows as a feed whose history does
  // not extend the one before.
  EXPECT_GT(decoded, budget) << r;
  ASSERT_GE(m.histories.size(), 2u);
  size_t cuts = 0;
  for (size_t i = 1; i < m.histories.size(); ++i) {
    const std::vector<int32_t>& before = m.histories[i - 1];
    const std::vector<int32_t>& now = m.histories[i];
    if (now.size() < before.size() || !std::equal(before.begin(), before.end(), now.begin())) ++cuts;
  }
  EXPECT_EQ(cuts, 1u) << r;
  EXPECT_LE(s.session_position, int32_t(e.config.context_length));
}

// The closing rules of a reasoning block: with 40 steps left and a model
// that never closes it, 7 comes at 32 steps left; after 7 the newline
// comes when "\n" is one piece, else 10 directly.
TEST_F(TurnDecoding, ReasoningBlockAndNewline) {
  {
    EngineContext& e = open();
    SessionState& s = session_of(e);
    ScriptedModel m;
    m.script = {kReasoningOpenId};
    append_ids(m.script, byte_ids(e.vocab, std::string(100, 'r')));
    std::vector<int32_t> turn;
    run_user_turn(e, "x", 40, &m, nullptr, &turn);
    const size_t before = turn.size();
    ASSERT_GE(s.history.size(), before + 11);
    const std::vector<int32_t> decoded(s.history.begin() + ptrdiff_t(before), s.history.end());
    EXPECT_EQ(decoded[0], kReasoningOpenId);
    EXPECT_EQ(decoded[8], kReasoningCloseId);  // steps 1 to 7 in the block, 32 left at step 8
    EXPECT_EQ(decoded[9], single_piece_id(e, "\n"));
    EXPECT_EQ(decoded[10], kCallsOpenId);
    EXPECT_EQ(piece_text(e.vocab, single_piece_id(e, "\n")), "\n");
    drop_session();
  }
  {
    ModelWriterConfig config = roomy_config();
    config.byte_fallback = false;  // "\n" encodes to the unknown id
    EngineContext& e = open(config);
    EXPECT_EQ(single_piece_id(e, "\n"), -1);
    EXPECT_EQ(piece_text(e.vocab, single_piece_id(e, "]")), "]");
    ScriptedModel m;
    m.script = {kReasoningOpenId, kReasoningCloseId, kCallsOpenId};
    append_ids(m.script, byte_ids(e.vocab, kPing));
    append_ids(m.script, {kCallsCloseId, kTurnEndId});
    m.verifier = 0.9;
    const std::string r = run_user_turn(e, "ping", 200, &m);
    EXPECT_EQ(member_text(r, "function_calls"), kPing) << r;
  }
}

// Arguments of a tool without parameters may nest as deep as the parser
// reads back (the list, the call and 62 containers of arguments); one more
// container is refused and the turn ends cut off, without a crash. (Runs
// of brackets are written in pieces of 1 to 4, in an order that the
// repetition ban lets through.)
TEST_F(TurnDecoding, DeepNestingStaysReadable) {
  ModelWriterConfig config = roomy_config();
  config.extra_pieces = {"[[[[", "]]]]"};
  for (const int depth : {61, 62}) {
    EngineContext& e = open(config);
    auto run_of = [&](char bracket) {
      static const int sizes[] = {1, 2, 3, 4, 3, 1, 4, 2, 2, 4, 1, 3};
      std::vector<int32_t> ids;
      for (int left = depth, i = 0; left > 0; ++i) {
        const int n = std::min(left, sizes[i % 12]);
        const std::string piece(size_t(n), bracket);
        ids.push_back(piece_to_id(e.vocab, piece.data(), piece.size()));
        left -= n;
      }
      return ids;
    };
    std::vector<int32_t> list = byte_ids(e.vocab, R"([{"name":"ping","arguments":{"a":)");
    append_ids(list, run_of('['));
    append_ids(list, run_of(']'));
    append_ids(list, byte_ids(e.vocab, "}}]"));
    ASSERT_EQ(std::count(list.begin(), list.end(), -1), 0);
    ScriptedModel m;
    m.script = call_turn_script(e.vocab, "", list);
    const std::string r = run_user_turn(e, "ping", 400, &m);
    SCOPED_TRACE(r);
    if (depth == 61) {
      EXPECT_EQ(member_text(r, "function_calls"), R"([{"name":"ping","arguments":{"a":)" +
                                                      std::string(size_t(depth), '[') +
                                                      std::string(size_t(depth), ']') + "}}]");
    } else {
      EXPECT_EQ(member_text(r, "error_code"), "\"truncated\"");
    }
    drop_session();
  }
}

// A feed whose key/value cache cannot grow ends the turn with an error
// result, and the session stays where its fed ids end.
TEST_F(TurnDecoding, CacheThatCannotGrow) {
  EngineContext& e = open();
  SessionState& s = session_of(e);
  e.kv.cache_capacity = s.session_position + 8;  // the turn's prefill must grow it
  e.kv.shape.memory_layer_count = 1 << 30;       // a layout beyond the address space
  e.kv.shape.model_dim = 1 << 20;
  ScriptedModel m = call_model(e, kPing);
  g_runtime.tool_result_expected = 1;
  int32_t decoded = -1;
  const std::string r = run_user_turn(e, "ping please, now", 100, &m, &decoded);
  EXPECT_EQ(member_text(r, "success"), "false") << r;
  EXPECT_EQ(member_text(r, "error"), "\"cannot map the key/value cache\"");
  EXPECT_EQ(member_text(r, "error_code"), "\"cache_failure\"");
  EXPECT_EQ(member_text(r, "reason"), "\"runtime_failure\"");
  EXPECT_EQ(member_text(r, "function_calls"), "[]");
  EXPECT_EQ(decoded, 0);
  EXPECT_EQ(g_runtime.tool_result_expected, 0);
  EXPECT_EQ(s.session_position, s.prefix_length + int32_t(s.history.size()));
  EXPECT_LE(size_t(s.session_position), e.cached_ids.size());
}

// Without declared tools: the fixed answer ids are fed and the fixed
// result written.
TEST_F(TurnDecoding, SessionWithoutTools) {
  EngineContext& e = open(roomy_config(), "[]");
  SessionState& s = session_of(e);
  g_runtime.tool_result_expected = 1;
  std::vector<int32_t> turn;
  int32_t decoded = -1;
  const std::string r = run_user_turn(e, "hello", 50, nullptr, &decoded, &turn);
  EXPECT_EQ(decoded, 0);
  EXPECT_EQ(without_rates(r),
            "{\"type\":\"call\",\"success\":true,\"error\":null,\"function_calls\":[],\"suppressed_calls\":[],"
            "\"reasoning\":\"no tools declared, returning the empty call\",\"confidence\":1.0000,"
            "\"prefill_tps\":#,\"decode_tps\":#,\"peak_ram_mb\":#}");
  std::vector<int32_t> answer = {kCallsOpenId};
  append_ids(answer, encode_text(e.vocab, "[]", false));
  append_ids(answer, {kCallsCloseId, kTurnEndId});
  ASSERT_EQ(s.history.size(), turn.size() + answer.size());
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), s.history.end() - ptrdiff_t(answer.size())));
  EXPECT_EQ(g_runtime.tool_result_expected, 0);
}

// A tool-result turn: every logit from the prefill, no gate and no
// triggers, the model opens the list itself, and the list may not be empty.
TEST_F(TurnDecoding, ToolResultTurn) {
  for (const char* list : {kMusicCall, "[]"}) {
    EngineContext& e = open();
    SessionState& s = session_of(e);
    ScriptedModel m;
    m.script = {kCallsOpenId};
    append_ids(m.script, byte_ids(e.vocab, list));
    append_ids(m.script, {kCallsCloseId, kTurnEndId});
    m.gate = {0.2f, 0.7f, 0.1f};  // would choose the empty list
    m.verifier = 0.9;
    s.latest_input = "lights";  // would restrict the list to set_light
    std::vector<int32_t> ids = encode_text(e.vocab, "\n{\"ok\":true}", false);
    TurnModelSeam seam = m.seam();
    std::vector<char> out(1 << 14);
    run_turn(e, ids, 100, true, out.data(), 1 << 14, &seam);
    SCOPED_TRACE(out.data());
    EXPECT_EQ(computed(m.seen.front().second), size_t(config_logit_rows(e.config)));
    if (std::string(list) == kMusicCall) {
      EXPECT_EQ(member_text(out.data(), "function_calls"), kMusicCall);
    } else {
      EXPECT_EQ(member_text(out.data(), "error_code"), "\"truncated\"");
    }
    drop_session();
  }
}

// The choice outside the call list and the repetition ban.
TEST(TurnDecodingRules, OutsideTheCallListAndRepetitions) {
  std::vector<float> logits(16, 0.0f);
  for (int32_t id : {6, 7, 10, 11}) logits[size_t(id)] = 5.0f;
  TurnDecodeState s;
  EXPECT_EQ(choose_outside_call_list(s, logits), 6);  // the first of the best
  s.decoded_count = 1;
  EXPECT_EQ(choose_outside_call_list(s, logits), 10);
  s.text_ids = {20};
  EXPECT_EQ(choose_outside_call_list(s, logits), 0);
  s.text_ids.clear();
  s.text_mode = true;
  EXPECT_EQ(choose_outside_call_list(s, logits), 0);
  s.in_reasoning = true;
  EXPECT_EQ(choose_outside_call_list(s, logits), 7);
  EXPECT_EQ(choose_outside_call_list(s, {}), 0);

  const int32_t A = 20, B = 21, C = 22;
  const struct {
    std::vector<int32_t> ids;
    std::vector<int32_t> struck;
  } cases[] = {
      {{A, B, A, B, A, B, A, B, A, B, A, B}, {A}},
      {{B, A, B, A, B, A, B, A, B, A, B}, {}},  // 11 ids: short of six periods of 2
      {{C, C, C, C, C, C}, {C}},
      {{C, C, C, C, C}, {}},
      {{A, B, C, A, B, C, A, B, C, A, B, C, A, B, C, A, B, C}, {A}},
      {{A, B, A, B, A, B, A, B, A, B, A, C}, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> values(32, 1.0f);
    ban_repetition(c.ids, values);
    for (int32_t id = 0; id < 32; ++id) {
      const bool struck = std::find(c.struck.begin(), c.struck.end(), id) != c.struck.end();
      EXPECT_EQ(values[size_t(id)] == kLogitNotComputed, struck) << id;
    }
  }
}
