// Turn preparation through varnel_complete, the way a host calls it: the
// turn texts the model is fed (first and later user turns, tool results
// with and without retrieval), the first-turn form kept by a refused turn,
// the retrieval path (a direct turn, three moves of the cached rows and
// then a rebuild, the dummy prefix of a block behind a bare begin id), and
// the budget of a new tools block (refusals that install nothing, a decode
// budget that shrinks instead of the input).
#include "runtime/turn_preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "engine/model/vocabulary.h"
#include "engine_fixture.h"
#include "runtime/globals.h"
#include "runtime/prompt_text.h"
#include "runtime/session_state.h"
#include "runtime/tool_retrieval.h"
#include "runtime/varnel.h"

namespace {

class TurnPreparation : public testing::Test {
 protected:
  void SetUp() override {
    drop_engine();
    // One thread, as --threads 1 sets it: these tests run beside others,
    // and idle pool workers spin.
    g_runtime.thread_count = 1;
    g_runtime.tool_embedding_cache = ToolEmbeddingCache();
    g_runtime.fail_input_overflow = 0;
    g_runtime.forced = 0;
  }
  void TearDown() override {
    drop_engine();
    g_runtime.fail_input_overflow = 0;
  }
  static void drop_engine() {
    destroy_engine(g_runtime.engine);
    g_runtime.engine = nullptr;
  }

  static EngineContext& load(const ModelWriterConfig& config) {
    const std::vector<uint8_t> image = write_model(config);
    EXPECT_EQ(varnel_load(image.data(), image.size()), 0) << g_runtime.last_error;
    return *g_runtime.engine;
  }
  static EngineContext& engine() { return *g_runtime.engine; }
  static SessionState& session() { return *g_runtime.engine->session; }

  // One turn; the result text is kept in `result`.
  int32_t complete(const std::string& input, int32_t max_tokens) {
    std::vector<char> out(1 << 16, '\0');
    const int32_t n = varnel_complete(input.c_str(), max_tokens, out.data(), out.size());
    result = out.data();
    return n;
  }

  // The ids of a turn text as the turn feeds them.
  static std::vector<int32_t> ids(const std::vector<PromptPiece>& pieces) {
    return encode_prompt(engine().vocab, pieces, false);
  }

  // Whether `history` holds `part` starting at `at`.
  static bool holds_at(const std::vector<int32_t>& history, size_t at, const std::vector<int32_t>& part) {
    return at + part.size() <= history.size() && std::equal(part.begin(), part.end(), history.begin() + ptrdiff_t(at));
  }

  std::string result;
};

// Short tools with one string parameter each.
std::string tools_json(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out += "{\"name\":\"tool" + std::to_string(i) +
           "\",\"parameters\":{\"type\":\"object\",\"properties\":{\"x\":{\"type\":\"string\"}}}}";
  }
  return out + "]";
}

ModelWriterConfig roomy_config() {
  ModelWriterConfig c = tiny_config();
  c.context_length = 2048;
  return c;
}

std::vector<int32_t> ascending(std::initializer_list<int32_t> v) { return std::vector<int32_t>(v); }

}  // namespace

// Without retrieval: the first user turn continues the prefix's user turn,
// later ones open their own, a tool result is stripped (an object put in
// brackets) and leaves the first-turn flag alone. With no decode budget the
// history holds exactly the fed turn texts.
TEST_F(TurnPreparation, TurnTextsWithoutRetrieval) {
  load(tiny_config());
  ASSERT_GT(varnel_init("", tools_json(1).c_str(), nullptr), 0);
  SessionState& s = session();
  ASSERT_GE(complete("hi", 0), 0) << result;
  EXPECT_EQ(s.history, ids(user_turn_pieces("hi", true)));
  EXPECT_EQ(s.first_turn, 0);
  size_t at = s.history.size();
  ASSERT_GE(complete("lights", 0), 0);
  EXPECT_TRUE(holds_at(s.history, at, ids(user_turn_pieces("lights", false))));

  struct Case {
    const char* input;
    const char* fed;
  };
  for (const Case c : {Case{" { \"ok\" : true, \"v\": \"a b\" } ", "[{\"ok\":true,\"v\":\"a b\"}]"},
                       Case{" [ 1, 2 ] ", "[1,2]"}}) {
    g_runtime.tool_result_expected = 1;
    at = s.history.size();
    ASSERT_GE(complete(c.input, 0), 0);
    EXPECT_TRUE(holds_at(s.history, at, ids(tool_result_turn_pieces(c.fed)))) << c.input;
    EXPECT_EQ(s.first_turn, 0);
  }
  EXPECT_EQ(s.latest_input, " [ 1, 2 ] ");
  EXPECT_EQ(s.transcript, "\nhi\nlights\n" + std::string(" { \"ok\" : true, \"v\": \"a b\" } ") + "\n [ 1, 2 ] ");
}

// A first turn refused for its length was never fed: the next user turn
// still takes the first-turn form.
TEST_F(TurnPreparation, RefusedFirstTurnKeepsTheFirstTurnForm) {
  load(tiny_config());
  ASSERT_GT(varnel_init("", tools_json(1).c_str(), nullptr), 0);
  g_runtime.fail_input_overflow = 1;
  EXPECT_EQ(complete(std::string(400, 'a'), 4), -1);
  EXPECT_NE(result.find("\"error_code\":\"context_overflow\""), std::string::npos) << result;
  EXPECT_EQ(session().first_turn, 1);
  EXPECT_TRUE(session().history.empty());
  ASSERT_GE(complete("hi", 0), 0);
  EXPECT_EQ(session().history, ids(user_turn_pieces("hi", true)));
}

namespace {

// A retrieval session on the roomy model with seven short tools, whose
// choice a test steers: rows that score `chosen` tools +1 against the
// input's embedding and the others -1.
class RetrievalTurns : public TurnPreparation {
 protected:
  void SetUp() override {
    TurnPreparation::SetUp();
    load(roomy_config());
    ASSERT_GT(varnel_init(facts(), tools_json(7).c_str(), nullptr), 0) << g_runtime.last_error;
    ASSERT_TRUE(session().retrieval_enabled);
  }
  virtual const char* facts() const { return "user: Ann"; }

  void steer(const std::string& input, const std::vector<int32_t>& chosen) {
    EngineContext& e = engine();
    const std::vector<float> q =
        normalized_embedding(embed_text(e, input, e.kv.global_ring), e.encoder_head.classifier->dims[0]);
    for (size_t i = 0; i < session().tool_embedding_rows.size(); ++i) {
      const bool in = std::find(chosen.begin(), chosen.end(), int32_t(i)) != chosen.end();
      std::vector<float> row = q;
      for (float& v : row) v = in ? v : -v;
      session().tool_embedding_rows[i] = row;
    }
  }

  // The tools block of a selection, as the turn writes it.
  std::vector<int32_t> block_ids(const std::vector<int32_t>& selection) {
    std::string json = "[";
    for (size_t i = 0; i < selection.size(); ++i)
      json += (i ? "," : "") + session().tool_texts[size_t(selection[i])];
    return encode_prompt(engine().vocab, tools_block_pieces(json + "]"), session().prefix_length < 2);
  }

  std::vector<std::string> validator_names() {
    std::vector<std::string> names;
    for (const CompiledTool& t : session().validators) names.push_back(t.name);
    return names;
  }

  // The session's fed ids are the static prefix and the history.
  void expect_cache_follows_history() {
    std::vector<int32_t> want = session().prefix_ids;
    want.insert(want.end(), session().history.begin(), session().history.end());
    EXPECT_EQ(engine().cached_ids, want);
  }
};

}  // namespace

// A tool result reaches the model as given; the turn keeps the selection.
TEST_F(RetrievalTurns, ToolResultIsFedAsGiven) {
  steer("lights", {0, 1, 2, 3, 4});
  ASSERT_GE(complete("lights", 2), 0) << result;
  const std::vector<int32_t> selected = session().selected_tools;
  g_runtime.tool_result_expected = 1;
  const size_t at = session().history.size();
  const std::string given = " { \"ok\" : true } ";
  ASSERT_GE(complete(given, 0), 0) << result;
  EXPECT_TRUE(holds_at(session().history, at, ids(tool_result_turn_pieces(given))));
  EXPECT_EQ(session().selected_tools, selected);
}

// The same choice twice takes the direct path; four changes in a row are
// three moves of the cached rows and then a rebuild; a choice that does
// not change but no longer fits builds a new block all the same. After
// each turn the validators are the block's tools and the cache holds the
// prefix and the history.
TEST_F(RetrievalTurns, DirectTurnsMovesAndARebuild) {
  SessionState& s = session();
  EngineContext& e = engine();
  steer("one", {0, 1, 2, 3, 4});
  ASSERT_GE(complete("one", 3), 0) << result;
  EXPECT_EQ(s.selected_tools, ascending({0, 1, 2, 3, 4}));
  EXPECT_EQ(s.block_length, int32_t(block_ids(s.selected_tools).size()));
  EXPECT_TRUE(holds_at(s.history, 0, block_ids(s.selected_tools)));
  EXPECT_TRUE(holds_at(s.history, size_t(s.block_length), ids(user_turn_pieces("one", true))));
  EXPECT_EQ(s.relocation_count, 1) << "the first block is placed behind the prefix by a move";
  expect_cache_follows_history();

  steer("two", {0, 1, 2, 3, 4});
  const std::vector<int32_t> before = s.history;
  ASSERT_GE(complete("two", 3), 0);
  EXPECT_TRUE(holds_at(s.history, 0, before)) << "the direct path only appends";
  EXPECT_TRUE(holds_at(s.history, before.size(), ids(user_turn_pieces("two", false))));
  EXPECT_EQ(s.relocation_count, 1);

  const std::vector<std::vector<int32_t>> choices = {{1, 2, 3, 4, 5}, {2, 3, 4, 5, 6}, {0, 2, 4, 5, 6}};
  for (size_t k = 0; k < choices.size(); ++k) {
    const std::string input = "turn " + std::to_string(k);
    steer(input, choices[k]);
    const std::vector<int32_t> conversation(s.history.begin() + s.block_length, s.history.end());
    ASSERT_GE(complete(input, 3), 0) << result;
    EXPECT_EQ(s.selected_tools, choices[k]);
    const std::vector<int32_t> block = block_ids(choices[k]);
    EXPECT_TRUE(holds_at(s.history, 0, block));
    EXPECT_TRUE(holds_at(s.history, block.size(), conversation)) << "the conversation is kept behind the block";
    EXPECT_EQ(s.relocation_count, k < 2 ? int32_t(k) + 2 : 0) << "turn " << k;
    std::vector<std::string> names;
    for (int32_t i : choices[k]) names.push_back("tool" + std::to_string(i));
    EXPECT_EQ(validator_names(), names);
    EXPECT_EQ(e.kv.prefix_slots, s.prefix_length + s.block_length);
    expect_cache_follows_history();
  }
  EXPECT_EQ(e.kv.layout_prefix_slots, e.kv.prefix_slots) << "the rebuild laid the cache out again";

  // The same choice with a budget that does not fit behind the history.
  const std::string input = "again";
  steer(input, choices.back());
  const int32_t big = int32_t(e.config.context_length) - s.session_position;
  ASSERT_GE(complete(input, big), 0) << result;
  EXPECT_EQ(s.relocation_count, 1) << "a new block, placed by a move";
  EXPECT_LE(s.session_position, int32_t(e.config.context_length));
  expect_cache_follows_history();
}

// A turn longer than the room behind a new block, with overlong turns
// refused: the overflow result, and nothing of the session but the
// transcript changes, the validators included.
TEST_F(RetrievalTurns, OverflowRefusalInstallsNothing) {
  steer("first", {0, 1, 2, 3, 4});
  ASSERT_GE(complete("first", 2), 0) << result;
  SessionState& s = session();
  const std::vector<int32_t> history = s.history, selected = s.selected_tools;
  const int32_t position = s.session_position, block = s.block_length;
  const std::vector<std::string> names = validator_names();
  const std::vector<int32_t> cached = engine().cached_ids;

  g_runtime.fail_input_overflow = 1;
  g_runtime.tool_result_expected = 1;
  const std::string input = std::string(2100, 'z');
  steer(input, {2, 3, 4, 5, 6});
  EXPECT_EQ(complete(input, 8), -1);
  EXPECT_NE(result.find("\"error_code\":\"context_overflow\""), std::string::npos) << result;
  EXPECT_EQ(g_runtime.tool_result_expected, 0);
  EXPECT_EQ(s.history, history);
  EXPECT_EQ(s.selected_tools, selected);
  EXPECT_EQ(s.session_position, position);
  EXPECT_EQ(s.block_length, block);
  EXPECT_EQ(validator_names(), names);
  EXPECT_EQ(engine().cached_ids, cached);
  EXPECT_EQ(s.latest_input, input);
  EXPECT_EQ(s.transcript.substr(s.transcript.size() - input.size()), input);
}

namespace {

// Retrieval on a context of 512 with tools long enough that a block of five
// takes most of it.
class CrowdedRetrieval : public TurnPreparation {
 protected:
  void SetUp() override {
    TurnPreparation::SetUp();
    ModelWriterConfig c = tiny_config();
    c.context_length = 512;
    load(c);
    std::string tools = "[";
    for (int i = 0; i < 7; ++i)
      tools += std::string(i ? "," : "") + "{\"name\":\"tool" + std::to_string(i) + "\",\"description\":\"" +
               std::string(size_t(20 + 40 * (i % 2)), char('a' + i)) + "\"}";
    ASSERT_GT(varnel_init("", (tools + "]").c_str(), nullptr), 0) << g_runtime.last_error;
    ASSERT_TRUE(session().retrieval_enabled);
  }
};

}  // namespace

// A decode budget as long as the context: it shrinks to what is left behind
// the block and the turn, whose ids all reach the model.
TEST_F(CrowdedRetrieval, DecodeBudgetShrinksBehindTheBlock) {
  SessionState& s = session();
  const int32_t context = int32_t(engine().config.context_length);
  ASSERT_GE(complete("hello there", context), 0) << result;
  ASSERT_GE(s.history.size(), size_t(s.block_length));
  EXPECT_TRUE(holds_at(s.history, size_t(s.block_length), ids(user_turn_pieces("hello there", true))));
  EXPECT_LE(s.session_position, context);
  EXPECT_EQ(s.session_position, s.prefix_length + int32_t(s.history.size()));
}

// A block that leaves no room for the turn: refused even when overlong
// turns are trimmed, and nothing is installed.
TEST_F(CrowdedRetrieval, BlockThatFillsTheContextIsRefused) {
  SessionState& s = session();
  const std::vector<std::string> before_names = [&] {
    std::vector<std::string> n;
    for (const CompiledTool& t : s.validators) n.push_back(t.name);
    return n;
  }();
  // Tools of 2000 bytes each: any block of five is longer than the context.
  for (std::string& text : s.tool_texts) text.insert(text.size() - 2, std::string(2000, 'q'));
  EXPECT_EQ(complete("hi", 4), -1);
  EXPECT_NE(result.find("\"error_code\":\"context_overflow\""), std::string::npos) << result;
  EXPECT_NE(result.find(", 0 available)"), std::string::npos) << result;
  EXPECT_TRUE(s.history.empty());
  EXPECT_TRUE(s.selected_tools.empty());
  EXPECT_EQ(s.block_length, 0);
  EXPECT_EQ(s.session_position, s.prefix_length);
  std::vector<std::string> names;
  for (const CompiledTool& t : s.validators) names.push_back(t.name);
  EXPECT_EQ(names, before_names);
}

// Behind a static prefix of the begin id alone the block takes the dummy
// prefix; behind a system segment it does not.
TEST_F(TurnPreparation, BlockBehindABareBeginIdTakesTheDummyPrefix) {
  load(roomy_config());
  for (const char* facts : {"", "user: Ann"}) {
    SCOPED_TRACE(facts);
    ASSERT_GT(varnel_init(facts, tools_json(7).c_str(), nullptr), 0);
    ASSERT_EQ(session().prefix_length < 2, facts[0] == '\0');
    ASSERT_GE(complete("hi", 1), 0) << result;
    std::string json = "[";
    for (size_t i = 0; i < session().selected_tools.size(); ++i)
      json += (i ? "," : "") + session().tool_texts[size_t(session().selected_tools[i])];
    const std::vector<int32_t> block =
        encode_prompt(engine().vocab, tools_block_pieces(json + "]"), facts[0] == '\0');
    EXPECT_TRUE(holds_at(session().history, 0, block));
    EXPECT_EQ(session().history.front() == kTurnStartId, facts[0] != '\0');
  }
}

// A turn longer than the room behind a new block, with overlong turns
// trimmed: it keeps its newest ids, which fill the context, and no decode
// budget is left.
TEST_F(CrowdedRetrieval, LongTurnLosesItsOldestIds) {
  SessionState& s = session();
  const int32_t context = int32_t(engine().config.context_length);
  const std::string input = std::string(600, 'k') + " please";
  EXPECT_EQ(complete(input, 8), 0) << result;
  const std::vector<int32_t> turn = ids(user_turn_pieces(input, true));
  const size_t room = size_t(context - s.prefix_length - s.block_length);
  ASSERT_LT(room, turn.size());
  EXPECT_EQ(s.history.size(), size_t(s.block_length) + room);
  EXPECT_TRUE(holds_at(s.history, size_t(s.block_length), std::vector<int32_t>(turn.end() - ptrdiff_t(room), turn.end())));
  EXPECT_EQ(s.session_position, context);
}
