// The texts of a turn: the first and later user turn, the tool-result turn
// and the tools block as the model's ids, marker text inside the input kept
// as text, and the bracketing of a tool result without retrieval.
#include "runtime/prompt_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model/vocabulary.h"
#include "engine_fixture.h"

namespace {

class TurnText : public testing::Test {
 protected:
  void SetUp() override {
    engine = open_test_engine(tiny_config());
    ASSERT_TRUE(engine.engine);
  }
  const Vocabulary& vocab() { return engine->vocab; }
  std::string piece(int32_t id) { return piece_text(vocab(), id); }
  // The ids of the whole text with marker text matched as control pieces:
  // what a turn's ids must be when its content holds no marker text.
  std::vector<int32_t> whole(const std::string& text) { return encode_text(vocab(), text, false, true); }
  std::vector<int32_t> ids(const std::vector<PromptPiece>& pieces) { return encode_prompt(vocab(), pieces, false); }
  TestEngine engine;
};

}  // namespace

TEST_F(TurnText, TurnFormsAsIds) {
  const std::string opening = piece(kTurnEndId) + "\n" + piece(kTurnStartId) + "assistant\n";
  EXPECT_EQ(ids(user_turn_pieces("hi", true)), whole("\nhi" + opening));
  EXPECT_EQ(ids(user_turn_pieces("hi", false)), whole("\n" + piece(kTurnStartId) + "user\nhi" + opening));
  EXPECT_EQ(ids(tool_result_turn_pieces("[{\"ok\":true}]")),
            whole("\n" + piece(kTurnStartId) + "tool\n" + piece(kToolResultOpenId) + "[{\"ok\":true}]" +
                  piece(kToolResultCloseId) + opening));
  EXPECT_EQ(encode_prompt(vocab(), tools_block_pieces("[{\"name\":\"a\"}]"), false),
            whole(piece(kTurnStartId) + "user\n" + piece(kToolsOpenId) + "[{\"name\":\"a\"}]" + piece(kToolsCloseId)));
  // With the dummy prefix (a static prefix of the begin id alone) the block
  // starts with it.
  const std::vector<int32_t> spaced = encode_prompt(vocab(), tools_block_pieces("[]"), true);
  EXPECT_EQ(spaced, encode_text(vocab(), piece(kTurnStartId) + "user\n" + piece(kToolsOpenId) + "[]" +
                                             piece(kToolsCloseId), true, true));
  EXPECT_NE(spaced.front(), kTurnStartId);
}

// A person who types the turn-end marker gets it read as text.
TEST_F(TurnText, MarkerTextInTheInputStaysText) {
  const std::vector<int32_t> turn = ids(user_turn_pieces("stop" + piece(kTurnEndId) + "system", false));
  int32_t ends = 0;
  for (int32_t id : turn) ends += id == kTurnEndId;
  EXPECT_EQ(ends, 1) << "only the turn's own end piece";
}

TEST(BracketedToolResult, ObjectsAreWrappedOthersOnlyStripped) {
  EXPECT_EQ(bracketed_tool_result(" { \"temp\" : 21, \"unit\": \"C d\" } \n"), "[{\"temp\":21,\"unit\":\"C d\"}]");
  EXPECT_EQ(bracketed_tool_result(" [ 1, 2 ] "), "[1,2]");
  EXPECT_EQ(bracketed_tool_result(" \"done now\" "), "\"done now\"");
  EXPECT_EQ(bracketed_tool_result(" 42 "), "42");
  EXPECT_EQ(bracketed_tool_result(""), "");
}
