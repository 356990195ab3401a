// The forward pass end to end on the writer's models: the determinism
// equalities bit for bit (one chunk vs several, [t0, t1] vs two one-token
// calls, flag set vs clear on the coded cache), over every writer
// configuration with 1 and 4 threads; listed logits; the result rules of
// count 0 and explicit observers; the rotary tables; the feed cap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/engine_context.h"
#include "engine/forward.h"
#include "engine/kernels/cpu_features.h"
#include "engine/layers/kv_cache.h"
#include "engine/probes.h"
#include "engine/sequence_reset.h"
#include "tools/modelwriter/model_writer.h"

namespace {

struct FlagRestore {
  unsigned char saved = cpu_feature_flag();
  ~FlagRestore() { set_cpu_feature_flag(saved); }
};

struct Model {
  std::vector<uint8_t> image;
  std::unique_ptr<EngineContext> engine;
};

Model open_model(const ModelWriterConfig& c, int32_t threads, int32_t depth = 0) {
  Model m;
  m.image = write_model(c);
  if (!m.image.empty()) m.engine = open_engine(m.image.data(), m.image.size(), threads, depth);
  return m;
}

// A fresh sequence: empty cache maps, no convolution history.
void start_sequence(EngineContext& e, int32_t prefix = 0) {
  ASSERT_TRUE(reset_sequence_state(e, static_cast<int32_t>(e.config.context_length), prefix));
}

std::vector<int32_t> random_ids(const EngineContext& e, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t rows = config_logit_rows(e.config);
  std::vector<int32_t> ids(n);
  for (int32_t& id : ids) id = static_cast<int32_t>(rng() % rows);
  return ids;
}

// Feeds ids from the current end in calls of the given sizes; returns the
// logits of the last call.
std::vector<float> feed(EngineContext& e, const std::vector<int32_t>& ids,
                        const std::vector<int>& sizes) {
  std::vector<float> logits;
  size_t at = 0;
  for (size_t s = 0; s < sizes.size(); ++s) {
    const int32_t first = static_cast<int32_t>(e.cached_ids.size());
    e.cached_ids.insert(e.cached_ids.end(), ids.begin() + at, ids.begin() + at + sizes[s]);
    at += sizes[s];
    const bool last = s + 1 == sizes.size();
    logits = forward_tokens(e, first, nullptr, last ? -1 : 0, nullptr);
  }
  return logits;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

std::vector<uint8_t> cache_bytes(const EngineContext& e) {
  const uint8_t* p = static_cast<const uint8_t*>(e.kv.cache_mapping.address);
  return std::vector<uint8_t>(p, p + e.kv.cache_mapping.length);
}

class CountingObserver : public HiddenStateObserver {
 public:
  void observe(const float* rows, int32_t first, int32_t count) override {
    calls.push_back({first, count});
    last.assign(rows, rows + count * width);
  }
  int32_t width = 0;
  std::vector<std::pair<int32_t, int32_t>> calls;
  std::vector<float> last;
};

}  // namespace

// One chunk vs several chunks of at least 2 tokens, and [t0, t1] vs two
// one-token calls: identical logits and cache bytes, on every writer
// configuration, with 1 and 4 threads; and the same logits with 1 and 4
// threads.
TEST(Forward, ChunkingDoesNotChangeABit) {
  FlagRestore restore;
  for (const NamedWriterConfig& nc : writer_variant_configs()) {
   for (int flag = 0; flag < (cpu_detect_int8_dot() ? 2 : 1); ++flag) {
    set_cpu_feature_flag(static_cast<unsigned char>(flag));
    std::vector<float> one_thread;
    for (int32_t threads : {1, 4}) {
      SCOPED_TRACE(nc.name + " flag " + std::to_string(flag) + " threads " + std::to_string(threads));
      Model m = open_model(nc.config, threads);
      ASSERT_TRUE(m.engine) << "the writer's model does not load";
      EngineContext& e = *m.engine;
      const int32_t cap = forward_chunk_limit(e);
      const int32_t total = std::min<int32_t>(12, cap >= 4 ? 12 : 2 * cap);
      const auto ids = random_ids(e, total, 17);

      start_sequence(e);
      const auto whole = feed(e, ids, {total});
      ASSERT_EQ(whole.size(), config_logit_rows(e.config));
      for (float v : whole) ASSERT_TRUE(std::isfinite(v));
      const auto bytes_whole = cache_bytes(e);
      const auto hidden_whole = e.last_hidden;
      if (threads == 1) one_thread = whole;
      EXPECT_TRUE(same_bits(whole, one_thread));
      if (flag == 0 && threads == 4 && cpu_use_vector()) {
        // The portable code gives the bits of the vector kernels.
        set_cpu_use_vector(false);
        start_sequence(e);
        const auto portable = feed(e, ids, {total});
        set_cpu_use_vector(true);
        EXPECT_TRUE(same_bits(whole, portable));
      }

      start_sequence(e);
      std::vector<int> sizes;
      for (int left = total; left > 0;) {
        int s = left >= 5 ? 3 : left;  // 3, 3, 3, 3 or 2-token tails
        if (left - s == 1) s = 2;
        if (s > cap) s = cap;
        sizes.push_back(s);
        left -= s;
      }
      const auto chunked = feed(e, ids, sizes);
      EXPECT_TRUE(same_bits(whole, chunked));
      EXPECT_TRUE(cache_bytes(e) == bytes_whole);
      EXPECT_TRUE(same_bits(hidden_whole, e.last_hidden));

      start_sequence(e);
      const auto pair = feed(e, {ids[0], ids[1]}, {2});
      start_sequence(e);
      const auto singles = feed(e, {ids[0], ids[1]}, {1, 1});
      EXPECT_TRUE(same_bits(pair, singles));
      // A different history gives different logits (the comparison is not
      // between constant outputs).
      start_sequence(e);
      const auto other = feed(e, {ids[1], ids[0]}, {2});
      EXPECT_FALSE(same_bits(pair, other));
    }
   }
  }
}

// The one-token step runs stages inside other stages' pool jobs (the query
// quantised in the q/k/v job's tail; with the flag clear, the attention
// taken by the q/k/v job's parts once their heads are finished; the output
// projection taken by the attention's parts once every head is gated and
// quantised). On a model wide enough for that (the projection in as many
// parts as the attention has), two one-token calls give the bits of one
// two-token call, and a run of one-token calls the same bits with 1 and 4
// threads (4 join the stages, 1 runs them one after the other).
TEST(Forward, OneTokenJoinedStagesKeepTheBits) {
  FlagRestore restore;
  ModelWriterConfig c = tiny_config();
  c.model_dim = 256;
  c.memory_row_dim = 64;
  c.query_heads = 4;
  c.kv_heads = 4;
  c.qk_head_dim = 64;
  c.v_head_dim = 64;
  c.ffn_dim = 256;
  for (int flag = 0; flag < (cpu_detect_int8_dot() ? 2 : 1); ++flag) {
    set_cpu_feature_flag(static_cast<unsigned char>(flag));
    std::vector<float> one_thread;
    for (int32_t threads : {1, 4}) {
      SCOPED_TRACE("flag " + std::to_string(flag) + " threads " + std::to_string(threads));
      Model m = open_model(c, threads);
      ASSERT_TRUE(m.engine) << "the writer's model does not load";
      EngineContext& e = *m.engine;
      const auto ids = random_ids(e, 6, 23);
      start_sequence(e);
      const auto pair = feed(e, {ids[0], ids[1]}, {2});
      start_sequence(e);
      EXPECT_TRUE(same_bits(pair, feed(e, {ids[0], ids[1]}, {1, 1})));
      start_sequence(e);
      const auto singles = feed(e, ids, {1, 1, 1, 1, 1, 1});
      if (threads == 1) one_thread = singles;
      EXPECT_TRUE(same_bits(singles, one_thread));
    }
  }
}

// The whole pass over the coded cache does not depend on the flag.
TEST(Forward, CodedCacheIgnoresTheFlag) {
  if (!cpu_detect_int8_dot()) GTEST_SKIP() << "no int8 dot-product instructions";
  FlagRestore restore;
  for (uint32_t bits : {2u, 3u, 4u}) {
    ModelWriterConfig c = tiny_config();
    c.kv_code_bits = bits;
    c.qk_head_dim = c.v_head_dim = 32;
    Model m = open_model(c, 4);
    ASSERT_TRUE(m.engine);
    EngineContext& e = *m.engine;
    ASSERT_EQ(e.kv.kv_bits, static_cast<int32_t>(bits));
    const auto ids = random_ids(e, 9, 5);
    std::vector<float> runs[2];
    for (int flag = 0; flag < 2; ++flag) {
      set_cpu_feature_flag(static_cast<unsigned char>(flag));
      start_sequence(e);
      runs[flag] = feed(e, ids, {5, 1, 3});
    }
    EXPECT_TRUE(same_bits(runs[0], runs[1])) << bits;
  }
}

TEST(Forward, ListedLogitsAreRowsOfTheFullComputation) {
  ModelWriterConfig c = tiny_config();
  c.vocab_size = 600;
  c.token_count = 512;  // logit rows: token_count
  Model m = open_model(c, 4);
  ASSERT_TRUE(m.engine);
  EngineContext& e = *m.engine;
  const auto ids = random_ids(e, 6, 3);
  start_sequence(e);
  const auto full = feed(e, ids, {6});
  ASSERT_EQ(full.size(), 512u);

  start_sequence(e);
  e.cached_ids = ids;
  const int32_t listed[] = {7, 400, 7, -1, 511, 512, 3};  // repeats and ids out of range
  const auto some = forward_tokens(e, 0, listed, 7, nullptr);
  ASSERT_EQ(some.size(), 512u);
  for (int32_t r = 0; r < 512; ++r) {
    const bool asked = r == 7 || r == 400 || r == 511 || r == 3;
    if (asked)
      EXPECT_EQ(some[r], full[r]) << r;
    else
      ASSERT_EQ(some[r], -1e30f) << r;
  }
  uint32_t bits;
  std::memcpy(&bits, &kLogitNotComputed, 4);
  EXPECT_EQ(bits, 0xF149F2CAu);
}

TEST(Forward, NoLogitsForCountZeroOrAnExplicitObserver) {
  Model m = open_model(tiny_config(), 1);
  ASSERT_TRUE(m.engine);
  EngineContext& e = *m.engine;
  const auto ids = random_ids(e, 4, 9);
  start_sequence(e);
  e.cached_ids = {ids[0], ids[1]};
  ASSERT_FALSE(forward_tokens(e, 0, nullptr, -1, nullptr).empty());
  const auto hidden = e.last_hidden;
  e.cached_ids.push_back(ids[2]);
  EXPECT_TRUE(forward_tokens(e, 2, nullptr, 0, nullptr).empty());
  EXPECT_TRUE(same_bits(hidden, e.last_hidden));

  CountingObserver obs;
  obs.width = static_cast<int32_t>(e.config.model_dim);
  e.cached_ids.push_back(ids[3]);
  EXPECT_TRUE(forward_tokens(e, 3, nullptr, -1, &obs).empty());
  EXPECT_TRUE(same_bits(hidden, e.last_hidden));
  // The scaled embeddings, then one observation per run layer.
  ASSERT_EQ(obs.calls.size(), 1 + e.run_layers.size());
  for (auto& call : obs.calls) EXPECT_EQ(call, std::make_pair(3, 1));
}

// The engine's observer list follows the session's feeds: a snapshot before
// each feed that continues at the recorded position; a gap switches the
// recording off.
TEST(Forward, ProbeRecordingFollowsContinuousFeeds) {
  Model m = open_model(tiny_config(), 1);
  ASSERT_TRUE(m.engine);
  EngineContext& e = *m.engine;
  start_sequence(e);  // clears probe recording, so it comes first
  PoolingProbe probe;
  const int32_t d = static_cast<int32_t>(e.config.model_dim);
  construct_pooling_probe(probe, 2, d, &e.cached_ids, std::vector<int32_t>(8, 0), 2);
  probe.queries.assign(2 * d, 0.01f);
  e.observers.probes = {&probe};
  e.probe_recording = 1;
  e.recorded_position = 0;
  e.snapshot_history.clear();
  const auto ids = random_ids(e, 8, 4);
  feed(e, ids, {3});
  EXPECT_EQ(e.recorded_position, 3);
  ASSERT_EQ(e.snapshot_history.size(), 1u);
  EXPECT_EQ(e.snapshot_history[0].position, 0);
  EXPECT_GT(probe.sum[0], 0.0f);
  feed(e, ids, {2});
  EXPECT_EQ(e.recorded_position, 5);
  ASSERT_EQ(e.snapshot_history.size(), 2u);
  EXPECT_EQ(e.snapshot_history[1].position, 3);
  // A feed that starts before the recorded position without a rewind.
  e.cached_ids.resize(4);
  const float before = probe.sum[0];
  e.cached_ids.push_back(ids[4]);
  e.cached_ids.push_back(ids[5]);
  forward_tokens(e, 4, nullptr, -1, nullptr);
  EXPECT_EQ(e.probe_recording, 0);
  EXPECT_EQ(probe.sum[0], before);
  e.observers.probes.clear();
}

TEST(Forward, LongFeedsAreSplitAtTheShortestRing) {
  // A local ring of 16 and a cap that forces a ring of 160: one call of 40
  // tokens must run as 16 + 16 + 8 and equal feeding those chunks by hand.
  ModelWriterConfig c = tiny_config();
  c.layer_count = 3;
  c.local_window = 16;
  c.global_layer_mask = 0x2;
  c.context_length = 256;
  Model m = open_model(c, 4);
  ASSERT_TRUE(m.engine);
  EngineContext& e = *m.engine;
  ASSERT_EQ(forward_chunk_limit(e), 16);
  const auto ids = random_ids(e, 40, 21);
  CountingObserver obs;
  obs.width = static_cast<int32_t>(e.config.model_dim);
  start_sequence(e);
  e.cached_ids = ids;
  forward_tokens(e, 0, nullptr, 0, &obs);
  ASSERT_EQ(obs.calls.size(), 3 * (1 + e.run_layers.size()));
  EXPECT_EQ(obs.calls.front(), std::make_pair(0, 16));
  EXPECT_EQ(obs.calls.back(), std::make_pair(32, 8));

  start_sequence(e);
  e.cached_ids = ids;
  const auto once = forward_tokens(e, 0, nullptr, -1, nullptr);
  EXPECT_EQ(e.cached_ids.size(), 40u);
  const auto bytes = cache_bytes(e);
  start_sequence(e);
  const auto by_hand = feed(e, ids, {16, 16, 8});
  EXPECT_TRUE(same_bits(once, by_hand));
  EXPECT_TRUE(cache_bytes(e) == bytes);
}

TEST(Forward, RotaryRowsByRotationAndByAngle) {
  Model m = open_model(tiny_config(), 1);
  ASSERT_TRUE(m.engine);
  EngineContext& e = *m.engine;
  const int32_t half = static_cast<int32_t>(e.config.qk_head_dim / 2);
  e.rope_last_position = -2;
  compute_rope_tables(e, 0, 3);  // by angle
  ASSERT_EQ(e.rope_cos.size(), static_cast<size_t>(3 * half));
  for (int32_t i = 0; i < half; ++i) {
    EXPECT_EQ(e.rope_cos[i], 1.0f);
    EXPECT_EQ(e.rope_sin[i], 0.0f);
    EXPECT_EQ(e.rope_cos[2 * half + i], cosf(e.rope_inv_freq[i] * 2.0f));
  }
  EXPECT_EQ(e.rope_last_position, 2);
  compute_rope_tables(e, 3, 1);  // one rotation of row 2
  EXPECT_EQ(e.rope_last_position, 3);
  for (int32_t i = 0; i < half; ++i) {
    EXPECT_NEAR(e.rope_cos[i], cosf(e.rope_inv_freq[i] * 3.0f), 2e-6f);
    EXPECT_EQ(e.rope_cos[i], e.rope_last_cos[i]);
  }
  compute_rope_tables(e, 9, 0);  // nothing to compute: the last row stays
  EXPECT_EQ(e.rope_last_position, 3);
  compute_rope_tables(e, 7, 1);  // a gap: by angle again
  for (int32_t i = 0; i < half; ++i) EXPECT_EQ(e.rope_sin[i], sinf(e.rope_inv_freq[i] * 7.0f));
}

// Starting a sequence clears what the last one left: fed ids, hidden state,
// convolution history (full size, zeros), slot maps and probe recording; a
// prefix larger than the context is clamped, and one tap keeps no history.
TEST(Forward, ResetSequenceStateStartsAfresh) {
  for (uint32_t taps : {1u, 4u}) {
    ModelWriterConfig c = tiny_config();
    c.conv_kernel = taps;
    Model m = open_model(c, 1);
    ASSERT_TRUE(m.engine);
    EngineContext& e = *m.engine;
    const int32_t ctx = static_cast<int32_t>(e.config.context_length);
    start_sequence(e);
    feed(e, random_ids(e, 9, 3), {9});
    ASSERT_FALSE(e.last_hidden.empty());
    EXPECT_EQ(e.conv_state.size(), conv_state_size(e));  // the size the pass itself uses
    e.probe_recording = 1;

    ASSERT_TRUE(reset_sequence_state(e, ctx, ctx + 50));
    EXPECT_TRUE(e.cached_ids.empty());
    EXPECT_TRUE(e.last_hidden.empty());
    EXPECT_EQ(e.probe_recording, 0);
    EXPECT_EQ(e.conv_position, 0);
    EXPECT_EQ(e.kv.prefix_slots, ctx);
    EXPECT_EQ(e.kv.max_slots, ctx);
    EXPECT_EQ(e.conv_state.size(), taps < 2 ? 0u : conv_state_size(e));
    for (float v : e.conv_state) ASSERT_EQ(v, 0.0f);
    for (int32_t p : e.kv.slot_positions) ASSERT_EQ(p, -1);
    for (int32_t p : e.kv.local_slot_positions) ASSERT_EQ(p, -1);
  }
}
