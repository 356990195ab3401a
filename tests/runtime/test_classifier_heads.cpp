// The classifier heads: exact biases from zero weights and from empty
// probes, the gate's decision from its probabilities, missing heads,
// unobserved blocks, full logits after a listed prefill, and side passes
// that leave every byte of the session as it was (also after a relocation
// raised the prefix slot count without laying the cache out again).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/engine_context.h"
#include "engine/model/fp16.h"
#include "engine/forward.h"
#include "engine/probes.h"
#include "engine/sequence_reset.h"
#include "engine_fixture.h"
#include "runtime/classifier_heads.h"
#include "runtime/sequence_state.h"
#include "runtime/side_forward.h"
#include "runtime/turn_decode_state.h"

namespace {

void set_floats(ModelWriterConfig& c, const std::string& name, std::vector<float> values) {
  const uint64_t index = writer_tensor_index(c, name);
  ASSERT_NE(index, kTensorSizeInvalid) << name;
  c.tensor_floats[index] = std::move(values);
}

// The tiny model whose three heads have all-zero classifier weights.
ModelWriterConfig zero_classifier_config(std::vector<float> gate_bias) {
  ModelWriterConfig c = tiny_config();
  const size_t row = size_t(c.head_projection) * c.model_dim;
  set_floats(c, "encoder.classifier", std::vector<float>(c.encoder_outputs * row, 0.0f));
  set_floats(c, "verifier.classifier", std::vector<float>(row, 0.0f));
  set_floats(c, "verifier.classifier_bias", {0.75f});
  set_floats(c, "call_gate.classifier", std::vector<float>(3 * row, 0.0f));
  set_floats(c, "call_gate.classifier_bias", std::move(gate_bias));
  return c;
}

std::vector<float> fp16_values(const TensorView& t) {
  std::vector<float> out(t.size / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = fp16_to_float(load_fp16_bits(t.data + 2 * i));
  return out;
}

// Everything of the session's sequence a side pass must leave alone.
struct SessionBytes {
  std::vector<uint8_t> cache;
  std::vector<int32_t> cached_ids, slots, local_slots;
  std::vector<float> conv_state, last_hidden, rope_cos;
  int32_t conv_position, max_slots, capacity, prefix_slots, layout_prefix_slots, recorded_position;
  uint8_t recording;
  std::vector<int8_t*> k_int8, v_int8, v_int8_t;
  std::vector<float*> k_scales;
  int8_t* memory_rows;
  std::vector<int32_t> history_positions;
  std::vector<ProbeState> probes, prefix_probes;
  DecodeSnapshot prefix_decode;

  explicit SessionBytes(const EngineContext& e)
      : cache(cache_bytes(e)), cached_ids(e.cached_ids), slots(e.kv.slot_positions),
        local_slots(e.kv.local_slot_positions), conv_state(e.conv_state), last_hidden(e.last_hidden),
        rope_cos(e.rope_last_cos), conv_position(e.conv_position), max_slots(e.kv.max_slots),
        capacity(e.kv.cache_capacity), prefix_slots(e.kv.prefix_slots),
        layout_prefix_slots(e.kv.layout_prefix_slots), recorded_position(e.recorded_position),
        recording(e.probe_recording), k_int8(e.kv.k_int8), v_int8(e.kv.v_int8), v_int8_t(e.kv.v_int8_t),
        k_scales(e.kv.k_scales), memory_rows(e.kv.memory_rows), probes(snapshot_probe_state(e)),
        prefix_probes(e.prefix_probe_snapshot.states), prefix_decode(e.prefix_decode_snapshot) {
    for (const ProbeSnapshotEntry& entry : e.snapshot_history) history_positions.push_back(entry.position);
  }
};

void expect_same_session(const SessionBytes& a, const SessionBytes& b) {
  EXPECT_TRUE(a.cache == b.cache) << "cached rows changed";
  EXPECT_EQ(a.cached_ids, b.cached_ids);
  EXPECT_EQ(a.slots, b.slots);
  EXPECT_EQ(a.local_slots, b.local_slots);
  EXPECT_TRUE(same_floats(a.conv_state, b.conv_state));
  EXPECT_TRUE(same_floats(a.last_hidden, b.last_hidden));
  EXPECT_TRUE(same_floats(a.rope_cos, b.rope_cos));
  EXPECT_EQ(a.conv_position, b.conv_position);
  EXPECT_EQ(a.max_slots, b.max_slots);
  EXPECT_EQ(a.capacity, b.capacity);
  EXPECT_EQ(a.prefix_slots, b.prefix_slots);
  EXPECT_EQ(a.layout_prefix_slots, b.layout_prefix_slots);
  EXPECT_EQ(a.recording, b.recording);
  EXPECT_EQ(a.recorded_position, b.recorded_position);
  EXPECT_EQ(a.k_int8, b.k_int8) << "the cache regions moved";
  EXPECT_EQ(a.v_int8, b.v_int8);
  EXPECT_EQ(a.v_int8_t, b.v_int8_t);
  EXPECT_EQ(a.k_scales, b.k_scales);
  EXPECT_EQ(a.memory_rows, b.memory_rows);
  EXPECT_EQ(a.history_positions, b.history_positions);
  ASSERT_EQ(a.probes.size(), b.probes.size());
  for (size_t i = 0; i < a.probes.size(); ++i) {
    EXPECT_TRUE(same_floats(a.probes[i].acc, b.probes[i].acc));
    EXPECT_TRUE(same_floats(a.probes[i].sum, b.probes[i].sum));
  }
  ASSERT_EQ(a.prefix_probes.size(), b.prefix_probes.size());
  for (size_t i = 0; i < a.prefix_probes.size(); ++i)
    EXPECT_TRUE(same_floats(a.prefix_probes[i].acc, b.prefix_probes[i].acc));
  EXPECT_TRUE(same_floats(a.prefix_decode.conv_state, b.prefix_decode.conv_state));
  EXPECT_EQ(a.prefix_decode.conv_position, b.prefix_decode.conv_position);
}

// A session as set-up leaves it: prefix fed with probes recording and the
// prefix snapshots saved, then some conversation.
void start_session(EngineContext& e, const std::vector<int32_t>& ids, int32_t prefix) {
  ASSERT_TRUE(reset_sequence_state(e, int32_t(e.config.context_length), prefix));
  rebuild_head_probes(e);
  const std::vector<int32_t> head(ids.begin(), ids.begin() + prefix);
  ASSERT_TRUE(evaluate_tokens(e, head, 0, nullptr, -1, nullptr));
  save_probe_snapshot(e);
  save_prefix_snapshot(e);
  const std::vector<int32_t> rest(ids.begin() + prefix, ids.end());
  ASSERT_TRUE(evaluate_tokens(e, rest, prefix, nullptr, -1, nullptr));
}

}  // namespace

// Zero classifier weights give exactly the bias, and a gate biased (0, 2, 0)
// decides for the empty list; a probe that pooled nothing gives the bias of
// any head; the verifier's score is the sigmoid of its bias.
TEST(ClassifierHeads, ZeroWeightsAndEmptyProbesGiveExactlyTheBias) {
  TestEngine t = open_test_engine(zero_classifier_config({0.0f, 2.0f, 0.0f}));
  ASSERT_TRUE(t.engine);
  EngineContext& e = *t;
  ASSERT_TRUE(head_present(e.encoder_head) && head_present(e.verifier_head) && head_present(e.gate_head));
  const std::vector<int32_t> ids = random_ids(e, 30, 1);

  std::unique_ptr<PoolingProbe> probe = make_pooling_probe(e, e.encoder_head, &ids);
  ASSERT_TRUE(run_side_forward(e, ids, *probe, 0));
  EXPECT_EQ(evaluate_head(e, *probe, e.encoder_head), fp16_values(*e.encoder_head.classifier_bias));

  std::vector<float> want = {0.0f, 2.0f, 0.0f};
  softmax_in_place(want);
  const std::vector<float> p = compute_gate_probabilities(e, ids, 0);
  EXPECT_EQ(p, want);
  TurnDecodeState state;
  decide_gate(state, p, read_gate_thresholds(e));
  EXPECT_TRUE(state.gate_consulted);
  EXPECT_EQ(state.gate_decision, 1);
  EXPECT_TRUE(state.empty_list_mode);
  EXPECT_FALSE(state.text_mode);
  EXPECT_EQ(state.gate_probability, double(want[1]));

  EXPECT_EQ(compute_verifier_score(e, ids, 0), 1.0f / (1.0f + std::exp(-0.75f)));

  // Random weights, nothing pooled: zero rows in, the bias out.
  TestEngine r = open_test_engine(tiny_config());
  ASSERT_TRUE(r.engine);
  for (const ClassifierHead* head : {&r->encoder_head, &r->verifier_head, &r->gate_head}) {
    std::unique_ptr<PoolingProbe> fresh = make_pooling_probe(*r, *head, &ids);
    EXPECT_EQ(evaluate_head(*r, *fresh, *head), fp16_values(*head->classifier_bias));
  }
}

// The gate's decisions in their order, a NaN ending in calls, and a gate
// with the wrong number of values counting as not consulted.
TEST(ClassifierHeads, GateDecisionTable) {
  const std::vector<float> t = {0.5f, 0.2f, 0.4f};
  const float nan = std::nanf("");
  const struct {
    std::vector<float> p;
    bool consulted;
    int32_t decision;
    double probability;
  } cases[] = {
      {{0.1f, 0.8f, 0.1f}, true, 1, 0.8f},
      {{0.35f, 0.5f, 0.15f}, true, 0, 0.35f},  // p1 - p0 below t1
      {{0.2f, 0.3f, 0.5f}, true, 2, 0.5f},
      {{0.7f, 0.2f, 0.1f}, true, 0, 0.7f},
      {{nan, nan, nan}, true, 0, nan},
      {{0.5f, 0.5f}, false, 0, 1.0},
  };
  for (const auto& c : cases) {
    TurnDecodeState s;
    decide_gate(s, c.p, t);
    EXPECT_EQ(s.gate_consulted, c.consulted);
    EXPECT_EQ(s.gate_decision, c.decision);
    if (std::isnan(c.probability))
      EXPECT_TRUE(std::isnan(s.gate_probability));
    else
      EXPECT_EQ(s.gate_probability, c.probability);
    EXPECT_EQ(s.text_mode, c.consulted && c.decision == 2);
    EXPECT_EQ(s.start_rules, !(c.consulted && c.decision == 2));
  }
}

// Missing heads and empty id lists: -1 and empty results; present heads give
// probabilities that sum to 1 and a score in [0, 1].
TEST(ClassifierHeads, MissingHeadsAndRanges) {
  TestEngine bare = open_test_engine(minimal_config());
  ASSERT_TRUE(bare.engine);
  const std::vector<int32_t> ids = random_ids(*bare, 10, 2);
  EXPECT_EQ(compute_verifier_score(*bare, ids, 0), -1.0f);
  EXPECT_TRUE(compute_gate_probabilities(*bare, ids, 0).empty());
  EXPECT_TRUE(read_gate_thresholds(*bare).empty());

  TestEngine t = open_test_engine(tiny_config());
  ASSERT_TRUE(t.engine);
  EXPECT_EQ(compute_verifier_score(*t, {}, 0), -1.0f);
  EXPECT_TRUE(compute_gate_probabilities(*t, {}, 0).empty());
  const std::vector<float> p = compute_gate_probabilities(*t, ids, 3);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_NEAR(p[0] + p[1] + p[2], 1.0, 1e-6);
  const float v = compute_verifier_score(*t, ids, 3);
  EXPECT_GE(v, 0.0f);
  EXPECT_LE(v, 1.0f);
  EXPECT_EQ(read_gate_thresholds(*t), (std::vector<float>{0.5f, 0.5f, 0.5f}));
}

// Pooled rows of a block the probe never observed (a layer the depth
// setting skips) take no part, whatever they hold.
TEST(ClassifierHeads, UnobservedBlocksGetNoWeight) {
  TestEngine t = open_test_engine(tiny_config());
  ASSERT_TRUE(t.engine);
  const EngineContext& e = *t;
  const ClassifierHead& head = e.gate_head;
  const size_t per_block = head.query_gains->dims[1], d = e.config.model_dim;
  const size_t queries = head.query_gains->dims[0] * per_block;
  std::vector<float> pooled(queries * d);
  for (size_t i = 0; i < pooled.size(); ++i) pooled[i] = std::sin(float(i));
  const std::vector<int32_t> map = {0, 2};  // block 1 unobserved
  const std::vector<float> base = combine_pooled_queries(e, pooled, map, head);
  for (size_t i = per_block * d; i < 2 * per_block * d; ++i) pooled[i] = 100.0f * std::cos(float(i));
  EXPECT_TRUE(same_floats(combine_pooled_queries(e, pooled, map, head), base));
  // Observed, the same rows change the result.
  EXPECT_FALSE(same_floats(combine_pooled_queries(e, pooled, {0, 1, 2}, head), base));
}

// After a prefill that listed two ids, the full logits are the all-rows
// logits the forward pass would have given; none before any feed.
TEST(ClassifierHeads, FullLogitsEqualTheAllRowsFeed) {
  TestEngine listed = open_test_engine(tiny_config());
  TestEngine all = open_test_engine(tiny_config());
  ASSERT_TRUE(listed.engine && all.engine);
  const std::vector<int32_t> ids = random_ids(*listed, 21, 4);
  const int32_t two[2] = {6, 10};
  std::vector<float> some, every;
  ASSERT_TRUE(reset_sequence_state(*listed, 256, 0));
  EXPECT_TRUE(compute_full_logits(*listed).empty());
  ASSERT_TRUE(evaluate_tokens(*listed, ids, 0, two, 2, &some));
  ASSERT_TRUE(reset_sequence_state(*all, 256, 0));
  ASSERT_TRUE(evaluate_tokens(*all, ids, 0, nullptr, -1, &every));
  EXPECT_TRUE(same_floats(compute_full_logits(*listed), every));
  EXPECT_EQ(some[6], every[6]);
}

// Read off the session's own probes after they observed the whole
// sequence, the gate gives the bits of a side pass over the same ids.
TEST(ClassifierHeads, SessionProbesAgreeWithASidePass) {
  TestEngine t = open_test_engine(tiny_config());
  ASSERT_TRUE(t.engine);
  EngineContext& e = *t;
  const std::vector<int32_t> ids = random_ids(e, 45, 6);
  start_session(e, ids, 0);
  ASSERT_TRUE(e.probe_recording);
  ASSERT_EQ(e.recorded_position, 45);
  std::vector<float> direct = evaluate_head(e, *e.gate_probe, e.gate_head);
  softmax_in_place(direct);
  EXPECT_TRUE(same_floats(direct, compute_gate_probabilities(e, ids, 0)));
}

// Side passes of all three heads leave the session's cache bytes, slot
// maps, sequence state, probes and snapshots as they were, and the next
// step gives the logits it gives without them.
TEST(ClassifierHeads, SidePassesLeaveTheSessionUntouched) {
  TestEngine t = open_test_engine(tiny_config());
  TestEngine twin = open_test_engine(tiny_config());
  ASSERT_TRUE(t.engine && twin.engine);
  EngineContext& e = *t;
  const std::vector<int32_t> ids = random_ids(e, 60, 7);
  start_session(e, ids, 12);
  start_session(*twin, ids, 12);
  const SessionBytes before(e);

  const std::vector<int32_t> other = random_ids(e, 90, 8);
  EXPECT_EQ(compute_gate_probabilities(e, other, 20).size(), 3u);
  EXPECT_GE(compute_verifier_score(e, other, 20), 0.0f);
  std::unique_ptr<PoolingProbe> probe = make_pooling_probe(e, e.encoder_head, &other);
  ASSERT_TRUE(run_side_forward(e, other, *probe, 0));
  expect_same_session(before, SessionBytes(e));

  std::vector<float> got, want;
  ASSERT_TRUE(decode_step(e, ids[3], 60, nullptr, -1, &got));
  ASSERT_TRUE(decode_step(*twin, ids[3], 60, nullptr, -1, &want));
  EXPECT_TRUE(same_floats(got, want));
}

// A relocation moves the block into the fixed slots by raising the prefix
// slot count without laying the cache out again. With local layers the
// region offsets depend on that count, so a side pass must lay the cache
// out with the count it was laid out with: every region keeps its address
// and the next step reads the rows where they are.
TEST(ClassifierHeads, SidePassAfterRaisedPrefixSlotsKeepsTheLayout) {
  ModelWriterConfig c = tiny_config();
  c.local_window = 16;
  c.global_layer_mask = 1;  // layer 0 global, layer 1 local
  TestEngine t = open_test_engine(c);
  TestEngine twin = open_test_engine(c);
  ASSERT_TRUE(t.engine && twin.engine);
  EngineContext& e = *t;
  ASSERT_EQ(e.kv.local_ring, 16);
  ASSERT_LT(e.kv.local_ring, e.kv.global_ring);
  const std::vector<int32_t> ids = random_ids(e, 30, 9);
  for (TestEngine* x : {&t, &twin}) {
    start_session(**x, ids, 8);
    (*x)->kv.prefix_slots = 14;  // what a relocation leaves: the layout still has 8
  }
  ASSERT_EQ(e.kv.layout_prefix_slots, 8);
  const SessionBytes before(e);
  EXPECT_EQ(compute_gate_probabilities(e, random_ids(e, 40, 10), 14).size(), 3u);
  expect_same_session(before, SessionBytes(e));

  std::vector<float> got, want;
  ASSERT_TRUE(decode_step(e, ids[5], 30, nullptr, -1, &got));
  ASSERT_TRUE(decode_step(*twin, ids[5], 30, nullptr, -1, &want));
  EXPECT_TRUE(same_floats(got, want));
}
