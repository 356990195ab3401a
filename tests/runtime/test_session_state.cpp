// The session record's own steps: a turn's input recorded in the
// transcript, which keeps its newest part, and a new conversation.
#include "runtime/session_state.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/globals.h"

TEST(SessionState, TranscriptKeepsItsNewestPart) {
  struct Case {
    // Sizes in bytes: the transcript beforehand, the turn's input, and the transcript once the
    // input is recorded.
    size_t before, input, after;
  };
  // 16,000 + "\n" + 500 = 16,501 bytes: the last 12,288 stay; 16,381 stay whole.
  for (const Case c : {Case{16000, 500, 12288}, Case{16000, 380, 16381}, Case{0, 0, 1}}) {
    SessionState s;
    // Old text is all 'a' and input all 'b', so the tail check below can tell kept history from
    // the new turn.
    s.transcript.assign(c.before, 'a');
    const std::string input = std::string(c.input, 'b');
    record_turn_input(s, input);
    EXPECT_EQ(s.transcript.size(), c.after);
    EXPECT_EQ(s.latest_input, input);
    // The joining newline is added even to an empty transcript with an empty input, which is why
    // the third case ends at size 1.
    EXPECT_EQ(s.transcript.substr(s.transcript.size() - c.input - 1), "\n" + input);
  }
}

TEST(SessionState, StartConversationGoesBackToThePrefix) {
  SessionState s;
  // Fields that must be reset start at values the reset does not leave, so one it skipped would
  // fail below.
  s.prefix_length = 7;
  s.session_position = 90;
  s.first_turn = 0;
  s.history = {1, 2, 3};
  s.selected_tools = {0, 4};
  s.block_length = 2;
  s.base_facts = "date: x";
  s.transcript = "date: x\nhello";
  s.grounding_checks = 0;
  s.relocation_count = 2;
  g_runtime.tool_result_expected = 1;
  start_conversation(s);
  EXPECT_EQ(s.session_position, 7);
  EXPECT_EQ(s.first_turn, 1);
  EXPECT_TRUE(s.history.empty());
  EXPECT_TRUE(s.selected_tools.empty());
  EXPECT_EQ(s.block_length, 0);
  EXPECT_EQ(s.transcript, "date: x");
  EXPECT_EQ(s.grounding_checks, 1);
  EXPECT_EQ(s.relocation_count, 2) << "relocations in a row are counted across conversations";
  // This flag lives in the process-wide g_runtime, not in the session record, yet a new
  // conversation clears it too.
  EXPECT_EQ(g_runtime.tool_result_expected, 0);
}
