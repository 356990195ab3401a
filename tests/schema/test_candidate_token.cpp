/*
 * Checks the scan that takes token ids in a given order, keeps the first one the call decoder
 * accepts and goes on summing valid probability until it stops. A case sets pieces and logits,
 * calls begin() to derive the distribution and wire up the scan, then calls offer(). Results
 * arrive through pointers into the same Step, so begin() must run again after pieces or logits
 * change and before each new scan.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "schema/call_acceptor.h"
#include "schema/candidate_token.h"
#include "schema/decoder_state.h"
#include "schema/schema_node.h"

namespace {

// The values the turn owns for one step, with a scan referring to them;
// with `cache` set the scan takes its fast form.
struct Step {
  std::vector<std::string> pieces;
  PieceTable table;
  // Owned by the fixture and not cleared by begin(), so two scans in one test share the same cache
  // object.
  CandidateStepCache* cache = nullptr;
  std::vector<float> logits;
  std::vector<float> masked;
  LogitDistribution distribution;
  DecoderState decoder;
  DecoderState chosen_decoder;
  int32_t chosen_id = -1;
  double examined_mass = 0;
  double valid_mass = 0;
  int32_t extra_tries = 0;
  uint8_t stop = 0;
  // Points into this object, so a Step must not be copied or moved between begin() and its last
  // offer().
  CandidateScan scan;

  void begin() {
    // The scan overwrites examined entries here, while p() and the distribution keep reading the
    // untouched logits.
    masked = logits;
    distribution.logits = &logits;
    distribution.max_logit = -1e30;
    for (float l : logits) distribution.max_logit = std::max(distribution.max_logit, static_cast<double>(l));
    // Subtracting the maximum keeps every exponent at or below zero, so exp cannot overflow.
    // Logits {0, 10, 0, 0} give 1 + 3e^-10, about 1.00014, hence p(1) of about 0.99986.
    distribution.normaliser = 0;
    for (float l : logits) {
      if (l > -1e30f) distribution.normaliser += std::exp(static_cast<double>(l) - distribution.max_logit);
    }
    chosen_id = -1;
    examined_mass = valid_mass = 0;
    extra_tries = 0;
    stop = 0;
    chosen_decoder = DecoderState();
    table = build_piece_table(pieces);
    scan = CandidateScan{&chosen_id, &examined_mass, &extra_tries, &stop, &distribution, &decoder,
                         &valid_mass, &masked, &table, &chosen_decoder, cache};
  }
  double p(int32_t id) const {
    return std::exp(static_cast<double>(logits[id]) - distribution.max_logit) / distribution.normaliser;
  }
  // Offers ids in order until the scan stops; returns how many were offered.
  int offer(const std::vector<int32_t>& ids) {
    int n = 0;
    for (int32_t id : ids) {
      // Checked before the call, so the call that raises the stop flag is itself included in the
      // count.
      if (stop) break;
      try_candidate_token(scan, id);
      ++n;
    }
    return n;
  }
};

CompiledTool tool_with_properties(const std::string& name, const std::vector<std::string>& props) {
  CompiledTool t;
  t.name = name;
  t.parameters.kind = kSchemaObject;
  for (const std::string& p : props) {
    SchemaNode n;
    n.name = p;
    t.parameters.properties.push_back(n);
  }
  t.has_parameters = props.empty() ? 0 : 1;
  return t;
}

bool feed(DecoderState& s, const std::string& text) {
  for (char c : text) {
    if (!accept_call_char(s, static_cast<uint8_t>(c))) return false;
  }
  return true;
}

// Every case holds for the plain form and for the fast one.
class CandidateTokenTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) step.cache = &cache;
    tools = {tool_with_properties("t", {"b", "c"})};
    step.decoder.tools = &tools;
    // Each case starts just after the list opens, where either a call or the closing bracket may
    // follow.
    ASSERT_TRUE(feed(step.decoder, "["));
  }
  std::vector<CompiledTool> tools;
  CandidateStepCache cache;
  Step step;
};

TEST_P(CandidateTokenTest, FirstAcceptableThenMassStop) {
  step.pieces = {"x", "{", "]", "{\"name\""};
  step.logits = {0.0f, 10.0f, 0.0f, 0.0f};
  step.begin();
  ASSERT_GT(step.p(1), 0.99);
  // Id 1 is chosen and already covers over 0.99 of the mass, so the call for id 2 only raises the
  // stop flag, before counting an extra try. Id 3 is never offered.
  EXPECT_EQ(step.offer({1, 2, 3}), 2);
  EXPECT_EQ(step.chosen_id, 1);
  EXPECT_EQ(step.stop, 1);
  EXPECT_EQ(step.extra_tries, 0);
  EXPECT_DOUBLE_EQ(step.examined_mass, step.p(1));
  EXPECT_DOUBLE_EQ(step.valid_mass, step.p(1));
  EXPECT_EQ(step.masked[1], -1e30f);
  EXPECT_EQ(step.masked[2], 0.0f);  // the stopping call touches nothing
  EXPECT_EQ(step.chosen_decoder.state, kCallNameLiteral);
  // The turn's state is left as it was.
  EXPECT_EQ(step.decoder.state, kCallExpectCallOrEnd);
}

// Ids 0..28 do not fit and id 29 is chosen. Ids 30..53 are the 24 extra tries, and the call for id
// 54 raises the counter to 25 and stops. Only 54/60 of the mass has been examined by then, so the
// try limit ends the scan, not the mass.
TEST_P(CandidateTokenTest, TriesAtMost24AfterTheChoice) {
  std::vector<int32_t> order;
  for (int i = 0; i < 60; ++i) {
    step.pieces.push_back(i < 29 ? "x" : (i % 2 ? "{" : "]"));
    step.logits.push_back(0.0f);
    order.push_back(i);
  }
  step.pieces[11] = "x";  // the list-closing id is judged by state alone
  step.begin();
  EXPECT_EQ(step.offer(order), 29 + 1 + 25);
  EXPECT_EQ(step.chosen_id, 29);
  EXPECT_EQ(step.stop, 1);
  EXPECT_EQ(step.extra_tries, 25);
  EXPECT_NEAR(step.examined_mass, 54.0 / 60.0, 1e-12);
  EXPECT_NEAR(step.valid_mass, 25.0 / 60.0, 1e-12);  // ids 29..53 all fit after '['
  EXPECT_EQ(step.masked[53], -1e30f);
  EXPECT_EQ(step.masked[54], 0.0f);
}

TEST_P(CandidateTokenTest, ListCloseOnlyWhenTheListIsClosed) {
  step.pieces.assign(13, "x");
  step.pieces[11] = "]";  // its own text is never read
  step.pieces[12] = "{";
  step.logits.assign(13, 0.0f);
  step.logits[11] = 5.0f;
  step.logits[12] = 4.0f;
  ASSERT_TRUE(feed(step.decoder, R"({"name":"t","arguments":{}})"));
  ASSERT_EQ(step.decoder.state, kCallExpectNext);
  step.begin();
  step.offer({11});
  EXPECT_EQ(step.chosen_id, -1);
  EXPECT_EQ(step.masked[11], -1e30f);
  EXPECT_EQ(step.valid_mass, 0.0);
  EXPECT_EQ(step.stop, 0);

  ASSERT_TRUE(feed(step.decoder, "]"));
  // Restores the masked entry for id 11 and clears the results, while the decoder keeps the bytes
  // fed so far.
  step.begin();
  step.offer({11, 12});
  EXPECT_EQ(step.chosen_id, 11);
  EXPECT_DOUBLE_EQ(step.valid_mass, step.p(11));
  EXPECT_EQ(step.chosen_decoder.state, kCallExpectListOpen);  // no state recorded for 11
}

TEST_P(CandidateTokenTest, EmptyAndOutOfRangeTextsAreNeverChosen) {
  step.pieces = {"", "{"};
  step.logits = {9.0f, 1.0f, 8.0f};  // id 2 has a logit but no text
  step.begin();
  // Ids 7 and -1 have no logit and add no mass. Ids 0 and 2 together hold about 0.9997 of it, yet
  // the scan still reaches id 1, because mass alone does not stop it while nothing is chosen.
  step.offer({0, 2, 7, -1, 1});
  EXPECT_EQ(step.chosen_id, 1);
  EXPECT_EQ(step.masked[0], -1e30f);
  EXPECT_EQ(step.masked[2], -1e30f);
  EXPECT_NEAR(step.examined_mass, step.p(0) + step.p(1) + step.p(2), 1e-12);
  EXPECT_DOUBLE_EQ(step.valid_mass, step.p(1));
}

TEST_P(CandidateTokenTest, EveryByteOfTheTextMustFit) {
  ASSERT_TRUE(feed(step.decoder, R"({"name":"t","arguments":{"b":1)"));
  const DecoderState before = step.decoder;
  // With "b" already used, only "c" can still start a key. The first piece fails at its last byte
  // since no property starts with "a", the third repeats "b", and the bare comma fits, so ids 1
  // and 3 make up the valid mass.
  step.pieces = {",\"a", ",\"c", ",\"b", ","};
  step.logits = {3.0f, 2.0f, 1.0f, 0.0f};
  step.begin();
  step.offer({0, 1, 2, 3});
  EXPECT_EQ(step.chosen_id, 1);
  EXPECT_DOUBLE_EQ(step.valid_mass, step.p(1) + step.p(3));
  EXPECT_EQ(step.chosen_decoder.value_text, "c");
  EXPECT_EQ(step.chosen_decoder.args_text, R"({"b":1,"c)");
  // Only the chosen copy advanced.
  EXPECT_EQ(step.decoder.args_text, before.args_text);
  EXPECT_EQ(step.decoder.value_text, before.value_text);
  EXPECT_EQ(step.decoder.json.lexical, before.json.lexical);
  EXPECT_EQ(step.decoder.live_paths.size(), before.live_paths.size());
  EXPECT_EQ(step.decoder.live_paths[0][0].seen[0], before.live_paths[0][0].seen[0]);
}

TEST_P(CandidateTokenTest, NoEmptyListFlag) {
  step.pieces = {"]", "{"};
  step.logits = {2.0f, 1.0f};
  step.begin();
  step.offer({0, 1});
  EXPECT_EQ(step.chosen_id, 0);
  EXPECT_EQ(step.chosen_decoder.state, kCallListClosed);

  // The decoder still stands just after '[', so the flag alone turns "]" from the choice into a
  // refusal.
  step.decoder.no_empty_list = 1;
  step.begin();
  step.offer({0, 1});
  EXPECT_EQ(step.chosen_id, 1);
  EXPECT_DOUBLE_EQ(step.valid_mass, step.p(1));
}

INSTANTIATE_TEST_SUITE_P(PlainAndFast, CandidateTokenTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Fast" : "Plain"; });

}  // namespace
