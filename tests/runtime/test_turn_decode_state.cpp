// The turn's decoding record: its fresh state, the probability rule shared
// by the decoding loop, the value stage and the result, and the mask of
// the control ids the model never generates.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/forward.h"
#include "runtime/turn_decode_state.h"

TEST(TurnDecodeState, StartsFresh) {
  const TurnDecodeState s;
  EXPECT_FALSE(s.gate_consulted || s.in_reasoning || s.in_call_list || s.finished);
  EXPECT_EQ(s.gate_probability, 1.0);
  EXPECT_TRUE(s.start_rules);
  EXPECT_EQ(s.last_token, -1);
  EXPECT_EQ(s.newline_id, -1);
  EXPECT_EQ(s.decoder.state, kCallExpectListOpen);
  EXPECT_EQ(s.decoder.settled, 1);
  EXPECT_TRUE(s.call_ids.empty() && s.logits.empty());
}

TEST(TurnDecodeState, TokenProbabilityIgnoresStruckOutLogits) {
  const float off = kLogitNotComputed;
  const struct {
    std::vector<float> logits;
    int32_t token;
    double want;
  } cases[] = {
      {{0.0f, 0.0f}, 1, 0.5},
      {{1.0f, off, 1.0f, off}, 0, 0.5},
      {{std::log(3.0f), 0.0f}, 0, 3.0 / (3.0 + 1.0)},
      {{}, 0, 1.0},
      {{0.5f}, 3, 1.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(token_probability(c.logits, c.token), c.want, 1e-7);
}

TEST(TurnDecodeState, MasksTheIdsNeverGenerated) {
  std::vector<float> logits(16, 1.0f);
  mask_never_generated(logits);
  for (int32_t id = 0; id < 16; ++id) {
    const bool masked = id == 4 || id == 8 || id == 9 || id == 12 || id == 13;
    EXPECT_EQ(logits[size_t(id)], masked ? kLogitNotComputed : 1.0f) << id;
  }
  std::vector<float> short_logits(9, 1.0f);  // holds 4 and 8 only
  mask_never_generated(short_logits);
  EXPECT_EQ(short_logits[4], kLogitNotComputed);
  EXPECT_EQ(short_logits[8], kLogitNotComputed);
}
