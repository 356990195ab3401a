// Feeding a sequence that moves backwards as well as forwards: re-feeding
// positions whose ring slots were overwritten, probe rewinds and the
// bounded snapshot history, chunked feeds, decode snapshots, trimming the
// conversation to make room, and feeds whose cache cannot grow.
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine_context.h"
#include "engine/forward.h"
#include "engine/layers/kv_cache.h"
#include "engine/sequence_reset.h"
#include "engine_fixture.h"
#include "runtime/sequence_state.h"
#include "runtime/session_state.h"

namespace {

std::vector<int32_t> slice(const std::vector<int32_t>& v, size_t from, size_t to) {
  return std::vector<int32_t>(v.begin() + ptrdiff_t(from), v.begin() + ptrdiff_t(to));
}

// A global ring of `ring` slots behind the fixed prefix, set directly.
void use_ring(EngineContext& e, int32_t ring) {
  e.kv.global_ring = ring;
  e.kv.local_ring = 0;
  e.kv.max_ring = ring;
  e.kv.memory_ring = ring;
}

bool same_probe_state(const EngineContext& a, const EngineContext& b) {
  const auto sa = snapshot_probe_state(a), sb = snapshot_probe_state(b);
  if (sa.size() != sb.size() || sa.empty()) return false;
  for (size_t i = 0; i < sa.size(); ++i)
    if (!same_floats(sa[i].acc, sb[i].acc) || !same_floats(sa[i].sum, sb[i].sum) ||
        !same_floats(sa[i].max, sb[i].max))
      return false;
  return true;
}

int32_t last_snapshot_position(const EngineContext& e) {
  return e.snapshot_history.empty() ? -1 : e.snapshot_history.back().position;
}

}  // namespace

// 3 prefix slots and a ring of 4: after positions 5..11 were fed, a feed
// that goes back to position 8 finds slot 5 holding position 9, so it feeds
// 5, 6, 7 again before the new id. Logits and probe states then equal those
// of a sequence that never went past 8; with nothing stale only the given
// ids are fed.
TEST(SequenceState, RefeedsOverwrittenRingSlotsLikeAnUninterruptedFeed) {
  TestEngine interrupted = open_test_engine(plain_attention_config());
  TestEngine reference = open_test_engine(plain_attention_config());
  ASSERT_TRUE(interrupted.engine && reference.engine);
  const std::vector<int32_t> ids = random_ids(*interrupted, 12, 3);
  const std::vector<int32_t> next = {ids[0]};
  std::vector<float> got, want;

  for (TestEngine* t : {&interrupted, &reference}) {
    use_ring(**t, 4);
    ASSERT_TRUE(reset_sequence_state(**t, 64, 3));
    rebuild_head_probes(**t);
    ASSERT_TRUE(evaluate_tokens(**t, slice(ids, 0, 5), 0, nullptr, 0, nullptr));
  }
  ASSERT_TRUE(evaluate_tokens(*interrupted, slice(ids, 5, 12), 5, nullptr, 0, nullptr));
  ASSERT_EQ(interrupted->kv.slot_positions[5], 9);
  ASSERT_TRUE(evaluate_tokens(*interrupted, next, 8, nullptr, -1, &got));
  EXPECT_EQ(last_snapshot_position(*interrupted), 5) << "the feed did not start at the stale position";

  std::vector<int32_t> tail = slice(ids, 5, 8);
  tail.push_back(next[0]);
  ASSERT_TRUE(evaluate_tokens(*reference, tail, 5, nullptr, -1, &want));
  ASSERT_EQ(got.size(), config_logit_rows(interrupted->config));
  EXPECT_TRUE(same_floats(got, want));
  EXPECT_TRUE(same_probe_state(*interrupted, *reference));
  EXPECT_EQ(interrupted->cached_ids, reference->cached_ids);

  // Nothing stale: only the given id runs, from its own position.
  ASSERT_TRUE(evaluate_tokens(*interrupted, {ids[1]}, 9, nullptr, -1, &got));
  ASSERT_TRUE(evaluate_tokens(*reference, {ids[1]}, 9, nullptr, -1, &want));
  EXPECT_EQ(last_snapshot_position(*interrupted), 9);
  EXPECT_TRUE(same_floats(got, want));
}

// A feed from a position with a saved probe state restores it and drops it
// with every newer entry; from a position between saved states recording
// stops; the history keeps the newest 32 entries.
TEST(SequenceState, ProbesRewindToSavedPositionsOnly) {
  // Without a convolution history, feeding from an earlier position needs
  // no decode snapshot to give the same rows.
  TestEngine t = open_test_engine(plain_attention_config());
  ASSERT_TRUE(t.engine);
  EngineContext& e = *t;
  const std::vector<int32_t> ids = random_ids(e, 48, 5);
  ASSERT_TRUE(reset_sequence_state(e, 256, 0));
  rebuild_head_probes(e);
  ASSERT_EQ(e.observers.probes.size(), 2u);
  ASSERT_TRUE(e.probe_recording);

  ASSERT_TRUE(evaluate_tokens(e, slice(ids, 0, 40), 0, nullptr, 0, nullptr));
  ASSERT_EQ(e.snapshot_history.size(), 2u);  // calls at 0 and 32
  const auto at_32 = e.snapshot_history[1].states;
  ASSERT_TRUE(evaluate_tokens(e, slice(ids, 40, 44), 40, nullptr, 0, nullptr));
  const auto after_44 = snapshot_probe_state(e);

  // Back to 32: the saved state comes back, and feeding the same ids again
  // reaches the same pooled state bit for bit.
  ASSERT_TRUE(decode_step(e, ids[32], 32, nullptr, 0, nullptr));
  ASSERT_EQ(e.snapshot_history.size(), 2u);
  EXPECT_EQ(e.snapshot_history.back().position, 32);
  EXPECT_TRUE(same_floats(e.snapshot_history.back().states[0].acc, at_32[0].acc));
  ASSERT_TRUE(evaluate_tokens(e, slice(ids, 33, 44), 33, nullptr, 0, nullptr));
  const auto again = snapshot_probe_state(e);
  EXPECT_TRUE(same_floats(again[1].acc, after_44[1].acc));
  EXPECT_TRUE(same_floats(again[1].sum, after_44[1].sum));
  EXPECT_TRUE(e.probe_recording);

  // Position 20 has no saved state (only 0 and older than the newest).
  ASSERT_TRUE(decode_step(e, ids[20], 20, nullptr, 0, nullptr));
  EXPECT_FALSE(e.probe_recording);

  // A fresh recording over 33 one-token feeds keeps positions 1 .. 32.
  rebuild_head_probes(e);
  e.cached_ids.clear();
  for (int32_t p = 0; p < 33; ++p) ASSERT_TRUE(decode_step(e, ids[size_t(p)], p, nullptr, 0, nullptr));
  ASSERT_EQ(e.snapshot_history.size(), 32u);
  EXPECT_EQ(e.snapshot_history.front().position, 1);
  EXPECT_EQ(e.snapshot_history.back().position, 32);
}

// 70 ids run as calls of 32, 32 and 6, and only the last computes logits,
// and only for the listed ids.
TEST(SequenceState, FeedsInChunksWithListedLogitsOnTheLast) {
  TestEngine t = open_test_engine(tiny_config());
  ASSERT_TRUE(t.engine);
  EngineContext& e = *t;
  ASSERT_EQ(forward_chunk_limit(e), 32);
  ASSERT_TRUE(reset_sequence_state(e, 256, 0));
  rebuild_head_probes(e);
  const int32_t listed[2] = {6, 10};
  std::vector<float> logits;
  ASSERT_TRUE(evaluate_tokens(e, random_ids(e, 70, 9), 0, listed, 2, &logits));
  ASSERT_EQ(e.snapshot_history.size(), 3u);
  EXPECT_EQ(e.snapshot_history[1].position, 32);
  EXPECT_EQ(e.snapshot_history[2].position, 64);
  EXPECT_EQ(e.cached_ids.size(), 70u);
  ASSERT_EQ(logits.size(), config_logit_rows(e.config));
  for (size_t i = 0; i < logits.size(); ++i) {
    if (i == 6 || i == 10)
      EXPECT_GT(logits[i], kLogitNotComputed);
    else
      ASSERT_EQ(logits[i], kLogitNotComputed) << i;
  }

  // No ids and nothing stale: the fed ids are only cut to the start.
  ASSERT_TRUE(evaluate_tokens(e, {}, 50, nullptr, -1, &logits));
  EXPECT_TRUE(logits.empty());
  EXPECT_EQ(e.cached_ids.size(), 50u);
}

// A decode snapshot taken before speculative steps brings the convolution
// history and rotary rows back, so the same step gives the same logits.
TEST(SequenceState, DecodeSnapshotRoundTrip) {
  TestEngine t = open_test_engine(tiny_config());
  ASSERT_TRUE(t.engine);
  EngineContext& e = *t;
  ASSERT_GT(e.config.conv_kernel, 1u);
  const std::vector<int32_t> ids = random_ids(e, 24, 11);
  ASSERT_TRUE(reset_sequence_state(e, 256, 0));
  ASSERT_TRUE(evaluate_tokens(e, slice(ids, 0, 20), 0, nullptr, 0, nullptr));
  const DecodeSnapshot s = snapshot_decode_state(e);
  EXPECT_EQ(s.conv_position, 20);

  std::vector<float> first, speculative, again;
  ASSERT_TRUE(decode_step(e, ids[20], 20, nullptr, -1, &first));
  for (int32_t p = 21; p < 24; ++p) ASSERT_TRUE(decode_step(e, ids[size_t(p)], p, nullptr, -1, &speculative));
  restore_decode_state(e, s);
  EXPECT_TRUE(same_floats(e.conv_state, s.conv_state));
  EXPECT_EQ(e.conv_position, 20);
  EXPECT_EQ(e.rope_last_position, s.rope_last_position);
  ASSERT_TRUE(decode_step(e, ids[20], 20, nullptr, -1, &again));
  EXPECT_TRUE(same_floats(first, again));

  // The prefix snapshot restores only at the position it was taken at.
  restore_decode_state(e, s);
  save_prefix_snapshot(e);
  ASSERT_TRUE(decode_step(e, ids[20], 20, nullptr, 0, nullptr));
  const std::vector<float> moved = e.conv_state;
  EXPECT_FALSE(restore_prefix_snapshot(e, 19));
  EXPECT_TRUE(same_floats(e.conv_state, moved));
  EXPECT_TRUE(restore_prefix_snapshot(e, 20));
  EXPECT_TRUE(same_floats(e.conv_state, s.conv_state));
}

// Trimming: with room to spare nothing changes; a conversation of 100 ids
// with room for 40 keeps its last 40, fed again behind the block; with no
// room the conversation goes and nothing is fed; a block longer than the
// history is read only as far as the history goes.
TEST(SequenceState, MakeRoomKeepsPrefixAndBlockAndTheNewestConversation) {
  TestEngine t = open_test_engine(tiny_config());
  ASSERT_TRUE(t.engine);
  EngineContext& e = *t;
  SessionState& s = *e.session;
  const int32_t context = int32_t(e.config.context_length);
  const std::vector<int32_t> all = random_ids(e, 115, 13);  // prefix 10, block 5, conversation 100

  auto start = [&]() {
    ASSERT_TRUE(reset_sequence_state(e, context, 10));
    ASSERT_TRUE(evaluate_tokens(e, all, 0, nullptr, 0, nullptr));
    s.prefix_length = 10;
    s.block_length = 5;
    s.history = slice(all, 10, 115);
    s.session_position = 115;
  };

  start();
  ASSERT_TRUE(make_room_in_context(e, context - 115));
  EXPECT_EQ(s.history.size(), 105u);
  EXPECT_EQ(s.session_position, 115);

  start();
  ASSERT_TRUE(make_room_in_context(e, context - 15 - 40));
  std::vector<int32_t> want = slice(all, 10, 15);
  const std::vector<int32_t> last40 = slice(all, 75, 115);
  want.insert(want.end(), last40.begin(), last40.end());
  EXPECT_EQ(s.history, want);
  EXPECT_EQ(s.session_position, 55);
  std::vector<int32_t> cached = slice(all, 0, 15);
  cached.insert(cached.end(), last40.begin(), last40.end());
  EXPECT_EQ(e.cached_ids, cached);
  EXPECT_EQ(e.kv.slot_positions[size_t(kv_slot_of(54, 10, e.kv.global_ring))], 54);

  start();
  ASSERT_TRUE(make_room_in_context(e, context - 15));
  EXPECT_EQ(s.history, slice(all, 10, 15));
  EXPECT_EQ(s.session_position, 15);
  EXPECT_EQ(e.cached_ids.size(), 115u) << "nothing is fed when no conversation id is kept";

  // A block length past the history: the history counts as all block.
  start();
  s.history = slice(all, 10, 30);
  s.block_length = 50;
  s.session_position = 250;
  ASSERT_TRUE(make_room_in_context(e, 20));
  EXPECT_EQ(s.history, slice(all, 10, 30));
  EXPECT_EQ(s.session_position, 30);
}

namespace {

// A cache of 8 slots that needs to grow for more than 8 positions and
// whose growth cannot be mapped (a layout far beyond the address space).
void break_cache_growth(EngineContext& e) {
  e.kv.prefix_slots = 4;  // as a relocation leaves it: P + ring > capacity
  e.kv.shape.memory_layer_count = 1 << 30;
  e.kv.shape.model_dim = 1 << 20;
}

}  // namespace

// A feed whose cache cannot grow fails instead of carrying on: the fed ids
// end at the call that could not run, and a trim that fails leaves the
// session at what was fed.
TEST(SequenceState, FeedFailsWhenTheCacheCannotGrow) {
  TestEngine t = open_test_engine(tiny_config());
  ASSERT_TRUE(t.engine);
  EngineContext& e = *t;
  const std::vector<int32_t> ids = random_ids(e, 20, 17);
  use_ring(e, 8);
  ASSERT_TRUE(reset_sequence_state(e, 256, 0));
  ASSERT_EQ(e.kv.cache_capacity, 8);
  break_cache_growth(e);
  std::vector<float> logits = {1.0f};
  EXPECT_FALSE(evaluate_tokens(e, slice(ids, 0, 12), 0, nullptr, -1, &logits));
  EXPECT_EQ(e.cached_ids.size(), 8u) << "the first call (8 slots) runs, the one that must grow does not";
  EXPECT_TRUE(logits.empty());
  EXPECT_FALSE(decode_step(e, ids[8], 8, nullptr, -1, &logits));
  EXPECT_EQ(e.cached_ids.size(), 8u);

  TestEngine u = open_test_engine(tiny_config());
  ASSERT_TRUE(u.engine);
  EngineContext& f = *u;
  SessionState& s = *f.session;
  use_ring(f, 8);
  ASSERT_TRUE(reset_sequence_state(f, 256, 0));
  ASSERT_TRUE(evaluate_tokens(f, slice(ids, 0, 12), 0, nullptr, 0, nullptr));
  s.history = slice(ids, 0, 12);
  s.session_position = 12;
  break_cache_growth(f);
  // Room for 11 of the 12: they are fed again from 0, and the call past
  // the eighth slot cannot grow the cache.
  EXPECT_FALSE(make_room_in_context(f, 245));
  EXPECT_EQ(s.session_position, 8);
  EXPECT_EQ(s.history, slice(ids, 1, 9));
  EXPECT_EQ(f.cached_ids, s.history);
}
