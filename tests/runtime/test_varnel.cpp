// The four exported functions as a host calls them: their table of errors
// and results (models of 11 and 12 bytes, a set-up before any load, a turn
// before any set-up with buffers of every length), which inputs keep the
// tool-result flag, the decode budget's clamp, a reset that returns to the
// start of the conversation, a reload that keeps the tool embeddings, and
// memory that runs out inside each function.
#include "runtime/varnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "engine_fixture.h"
#include "runtime/globals.h"
#include "runtime/prompt_text.h"
#include "runtime/session_state.h"
#include "runtime/turn_preparation.h"

// Allocation failures on demand: while armed on a thread, that thread's
// n-th allocation through operator new and every later one fail. Other
// threads (the engine's workers) allocate as usual.
namespace {
thread_local int64_t allocations_before_failure = -1;  // -1: disarmed
}  // namespace

// Kept out of line: the compiler must not pair an inlined free with the
// new-expressions it sees.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (allocations_before_failure == 0) throw std::bad_alloc();
  if (allocations_before_failure > 0) --allocations_before_failure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const char kNotInitialised[] = "{\"type\":\"error\",\"error\":\"varnel_init not called\"}";

class Exported : public testing::Test {
 protected:
  void SetUp() override {
    drop_engine();
    // One thread, as --threads 1 sets it: these tests run beside others,
    // and idle pool workers spin.
    g_runtime.thread_count = 1;
    g_runtime.tool_embedding_cache = ToolEmbeddingCache();
    g_runtime.tool_result_expected = 0;
    image = write_model(tiny_config());
  }
  void TearDown() override { drop_engine(); }
  static void drop_engine() {
    destroy_engine(g_runtime.engine);
    g_runtime.engine = nullptr;
  }
  void load_and_init(const std::string& tools = kOneTool) {
    ASSERT_EQ(varnel_load(image.data(), image.size()), 0) << g_runtime.last_error;
    ASSERT_GT(varnel_init("user: Ann", tools.c_str(), nullptr), 0) << g_runtime.last_error;
  }
  int32_t complete(const char* input, int32_t max_tokens) {
    char out[1 << 14];
    out[0] = '\0';
    const int32_t n = varnel_complete(input, max_tokens, out, sizeof out);
    result = out;
    return n;
  }
  static SessionState& session() { return *g_runtime.engine->session; }

  static constexpr const char* kOneTool =
      "[{\"name\":\"set_light\",\"parameters\":{\"type\":\"object\",\"properties\":{\"state\":{\"type\":\"string\","
      "\"enum\":[\"on\",\"off\"]}},\"required\":[\"state\"]}}]";
  std::vector<uint8_t> image;
  std::string result;
};

std::string seven_tools() {
  std::string out = "[";
  for (int i = 0; i < 7; ++i)
    out += std::string(i ? "," : "") + "{\"name\":\"tool" + std::to_string(i) + "\",\"description\":\"does " +
           std::to_string(i) + "\"}";
  return out + "]";
}

}  // namespace

TEST_F(Exported, ErrorsAndTheBuffersTheyWrite) {
  // No engine: every turn answers the not-initialised error, cut to its
  // buffer; a reset does nothing.
  struct Buffer {
    uint64_t length;
    size_t written;  // bytes of the error text, a NUL after them
  };
  for (const Buffer b : {Buffer{10, 9}, Buffer{49, 48}, Buffer{50, 49}, Buffer{500, 49}, Buffer{1, 0},
                         Buffer{0, 0}, Buffer{uint64_t(1) << 32, 49}}) {
    SCOPED_TRACE(b.length);
    std::vector<char> out(600, 'x');
    g_runtime.last_error = "earlier";
    EXPECT_EQ(varnel_complete("hi", 8, out.data(), b.length), -1);
    EXPECT_EQ(g_runtime.last_error, "varnel_init not called");
    EXPECT_EQ(std::string(out.data(), b.written), std::string(kNotInitialised, b.written));
    EXPECT_EQ(out[b.written], b.length == 0 ? 'x' : '\0');
    EXPECT_EQ(out[b.written + 1], 'x');
  }
  EXPECT_EQ(varnel_complete(nullptr, 8, nullptr, 100), -1);
  varnel_reset();
  EXPECT_EQ(g_runtime.engine, nullptr);
  EXPECT_EQ(varnel_init("", kOneTool, nullptr), -1);
  EXPECT_EQ(g_runtime.last_error,
            "no model loaded; pass a .zelk model to varnel_load or build with embedded weights");

  // 11 bytes are refused before the engine in place is touched; it still
  // answers turns. 12 bytes of garbage destroy it.
  load_and_init();
  EXPECT_EQ(varnel_load(image.data(), 11), -1);
  EXPECT_EQ(g_runtime.last_error, "invalid .zelk model");
  EXPECT_GE(complete("lights on", 2), 0) << result;
  EXPECT_TRUE(g_runtime.last_error.empty());
  const char garbage[12] = {'g', 'a', 'r', 'b', 'a', 'g', 'e', '.', 'z', 'e', 'l', 'k'};
  EXPECT_EQ(varnel_load(garbage, sizeof garbage), -1);
  EXPECT_EQ(g_runtime.last_error, "failed to load .zelk model");
  EXPECT_EQ(g_runtime.engine, nullptr);
  EXPECT_EQ(complete("lights on", 2), -1);
  EXPECT_EQ(result, kNotInitialised);

  // Loaded but not set up; a reset leaves it so.
  ASSERT_EQ(varnel_load(image.data(), image.size()), 0);
  varnel_reset();
  EXPECT_EQ(complete("lights on", 2), -1);
  EXPECT_EQ(result, kNotInitialised);
  g_runtime.last_error = "kept";
  varnel_reset();
  EXPECT_EQ(g_runtime.last_error, "kept") << "a reset leaves the error text alone";
}

// A tool result must be exactly one JSON value once blanks are stripped;
// any other input clears the flag before the turn runs and is a user turn.
TEST_F(Exported, WhichInputsKeepTheToolResultFlag) {
  struct Case {
    const char* input;
    bool kept;
  };
  const Case cases[] = {{"  {\"a\": [1, 2]}  \n", true}, {"hello", false},   {"", false},
                        {"{\"a\":1} and more", false},   {"1 2", true},       {"true false", false},
                        {" \"done\" ", true},            {nullptr, false},    {"[1,", false}};
  for (const Case& c : cases) EXPECT_EQ(is_single_json_value(c.input), c.kept) << (c.input ? c.input : "null");

  load_and_init();
  for (const Case& c : {cases[0], cases[1]}) {
    g_runtime.tool_result_expected = 1;
    const size_t at = session().history.size();
    ASSERT_GE(complete(c.input, 0), 0) << result;
    const std::vector<int32_t> fed(session().history.begin() + ptrdiff_t(at), session().history.end());
    EXPECT_EQ(std::count(fed.begin(), fed.end(), kToolResultOpenId), c.kept ? 1 : 0) << c.input;
  }
}

// The decode budget is clamped to 0 .. the context length: -5 decodes
// nothing, the largest count what the context leaves.
TEST_F(Exported, DecodeBudgetIsClamped) {
  load_and_init();
  EXPECT_EQ(complete("lights on", -5), 0) << result;
  EXPECT_EQ(session().history,
            encode_prompt(g_runtime.engine->vocab, user_turn_pieces("lights on", true), false));
  EXPECT_GE(complete("lights off", INT32_MAX), 0) << result;
  EXPECT_LE(session().session_position, int32_t(g_runtime.engine->config.context_length));
}

// A reset goes back to the end of the static prefix: the next turn is fed
// and decoded exactly as the first turn after the set-up was. Two resets
// are one.
TEST_F(Exported, ResetStartsTheConversationAgain) {
  load_and_init();
  ASSERT_GE(complete("turn the light on", 6), 0) << result;
  const std::vector<int32_t> first = session().history;
  ASSERT_GE(complete("and off", 6), 0);
  g_runtime.tool_result_expected = 1;
  varnel_reset();
  EXPECT_EQ(g_runtime.tool_result_expected, 0);
  SessionState& s = session();
  EXPECT_EQ(s.session_position, s.prefix_length);
  EXPECT_TRUE(s.history.empty());
  EXPECT_EQ(s.first_turn, 1);
  EXPECT_EQ(s.transcript, s.base_facts);
  varnel_reset();
  EXPECT_EQ(s.session_position, s.prefix_length);
  ASSERT_GE(complete("turn the light on", 6), 0) << result;
  EXPECT_EQ(s.history, first);
}

// A reload of the same image needs a new set-up, which finds the tools'
// embeddings in the process-wide cache.
TEST_F(Exported, ReloadKeepsTheToolEmbeddings) {
  const std::string tools = seven_tools();
  load_and_init(tools);
  ASSERT_TRUE(session().retrieval_enabled);
  ASSERT_EQ(g_runtime.tool_embedding_cache.rows.size(), 7u);
  g_runtime.tool_embedding_cache.rows[0][0] = 42.0f;  // marks the rows in memory
  ASSERT_EQ(varnel_load(image.data(), image.size()), 0);
  EXPECT_EQ(complete("hi", 2), -1) << "a new engine needs a new set-up";
  ASSERT_GT(varnel_init("user: Ann", tools.c_str(), nullptr), 0);
  EXPECT_EQ(session().tool_embedding_rows[0][0], 42.0f);
}

// Memory that runs out at any allocation inside a function: -1 with an
// error text (and an error result in the buffer), never an exception; the
// process goes on, and the next calls work. Each function is run with its
// n-th allocation failing, for n from 0 in steps, until it needs fewer.
TEST_F(Exported, RunningOutOfMemoryIsAnError) {
  // Runs `call` with failures from the n-th allocation on, for growing n,
  // until it succeeds; `check` sees each failure. Returns the failures.
  auto sweep = [](int64_t step, const std::function<int32_t()>& call, const std::function<void(int32_t)>& check) {
    int32_t failures = 0;
    for (int64_t n = 0;; n += step) {
      allocations_before_failure = n;
      const int32_t r = call();
      allocations_before_failure = -1;
      if (r >= 0) return failures;
      check(int32_t(n));
      ++failures;
    }
  };

  EXPECT_GT(sweep(
                7, [&] { return varnel_load(image.data(), image.size()); },
                [](int32_t n) {
                  EXPECT_EQ(g_runtime.last_error, "failed to load .zelk model") << n;
                  EXPECT_EQ(g_runtime.engine, nullptr) << n;
                }),
            10);

  EXPECT_GT(sweep(
                17, [&] { return varnel_init("user: Ann", kOneTool, nullptr); },
                [](int32_t n) { EXPECT_EQ(g_runtime.last_error, "varnel_init: out of memory") << n; }),
            10);

  // A turn that fails writes an error result and starts the conversation
  // again; the next turn answers.
  ASSERT_GE(complete("lights on", 3), 0) << result;
  char out[256];
  EXPECT_GT(sweep(
                3, [&] { return varnel_complete("lights on", 3, out, sizeof out); },
                [&](int32_t n) {
                  EXPECT_EQ(g_runtime.last_error, "varnel_complete: out of memory") << n;
                  EXPECT_STREQ(out, "{\"type\":\"error\",\"error\":\"varnel_complete: out of memory\"}") << n;
                  EXPECT_TRUE(session().history.empty()) << n;
                  ASSERT_GE(complete("lights on", 3), 0) << n << ": " << result;
                }),
            10);
}
