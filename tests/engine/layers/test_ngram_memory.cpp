// N-gram memory layers: hash rows, the int8 value rows, the causal dilated
// convolution reading back the cached values, the gate, and layers left out
// of the run list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/engine_context.h"
#include "engine/forward.h"
#include "engine/kernels/fast_math.h"
#include "engine/layers/kv_cache.h"
#include "engine/layers/ngram_memory.h"
#include "tools/modelwriter/model_writer.h"

namespace {

NgramShape two_orders(uint32_t stride = 0) {
  NgramShape s;
  s.buckets = 1000;
  s.row_dim = 8;
  s.tables = 4;
  s.orders = 2;
  s.stride = stride ? stride : 2;  // 0 in the header means the tables per order
  s.lengths[0] = 2;
  s.lengths[1] = 3;
  return s;
}

void start_sequence(EngineContext& e) {
  ASSERT_TRUE(reset_kv_sequence(e.kv, static_cast<int32_t>(e.config.context_length), 0));
  e.cached_ids.clear();
  e.conv_state.assign(e.conv_state.size(), 0.0f);
  e.conv_position = 0;
}

}  // namespace

TEST(NgramMemory, HashRows) {
  const int32_t ids[] = {5, 17, 42, 7};
  const NgramShape s = two_orders();
  const int64_t want[] = {219, 1189, 2846, 3491};
  for (uint32_t v = 0; v < 4; ++v) EXPECT_EQ(ngram_table_row(s, ids, 3, v), want[v]) << v;
  // Position 0: orders of length >= 2 read zeros; length 2 starts at 1,
  // length 3 at 2.
  for (uint32_t v = 0; v < 4; ++v) EXPECT_EQ(ngram_table_row(s, ids, 0, v), -1);
  EXPECT_GE(ngram_table_row(s, ids, 1, 0), 0);
  EXPECT_EQ(ngram_table_row(s, ids, 1, 2), -1);
  // Each table stays inside its own rows v*B .. v*B + B - 1.
  for (int32_t p = 2; p < 4; ++p)
    for (uint32_t v = 0; v < 4; ++v) {
      const int64_t r = ngram_table_row(s, ids, p, v);
      EXPECT_GE(r, int64_t{1000} * v);
      EXPECT_LT(r, int64_t{1000} * (v + 1));
    }
  // Length 0 hashes the seed alone (same row everywhere); length 1 the
  // current token only.
  NgramShape z = two_orders();
  z.lengths[0] = 0;
  z.lengths[1] = 1;
  EXPECT_EQ(ngram_table_row(z, ids, 0, 1), ngram_table_row(z, ids, 3, 1));
  const int32_t other[] = {9, 9, 9, 7};
  EXPECT_EQ(ngram_table_row(z, ids, 3, 2), ngram_table_row(z, other, 3, 2));
  EXPECT_NE(ngram_table_row(z, ids, 2, 2), ngram_table_row(z, ids, 3, 2));
}

TEST(NgramMemory, ValueRowsRoundTrip) {
  std::vector<float> v(64, 0.0f), back(64, 9.0f);
  std::vector<int8_t> codes(64, 5);
  float scales[2] = {0, 0};
  encode_memory_row(v.data(), 64, codes.data(), scales);
  EXPECT_EQ(scales[0], 1.0f);
  EXPECT_EQ(scales[1], 1.0f);
  for (int8_t c : codes) EXPECT_EQ(c, 0);
  decode_memory_row(codes.data(), scales, 64, back.data());
  for (float x : back) EXPECT_EQ(x, 0.0f);
  for (int i = 0; i < 32; ++i) v[32 + i] = 0.25f * (i - 16);  // block max 4
  encode_memory_row(v.data(), 64, codes.data(), scales);
  EXPECT_EQ(scales[1], 4.0f * 0.007874016f);
  EXPECT_EQ(codes[32], -127);
  decode_memory_row(codes.data(), scales, 64, back.data());
  for (int i = 32; i < 64; ++i) EXPECT_NEAR(back[i], v[i], scales[1] * 0.5f + 1e-7f);
}

TEST(NgramMemory, GateFollowsItsFormula) {
  const int32_t d = 32;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(2 * d), k(2 * d), o(2 * d), h(2 * d);
  for (int i = 0; i < 2 * d; ++i) {
    x[i] = dist(rng);
    k[i] = dist(rng);
    o[i] = dist(rng);
    h[i] = dist(rng);
  }
  k[d] = 0.0f;
  auto want = h;
  for (int t = 0; t < 2; ++t) {
    const float* xt = x.data() + t * d;
    const float* kt = k.data() + t * d;
    const float rx = 1.0f / sqrtf(sum_of_squares(xt, d) / d + 1e-6f);
    const float rk = 1.0f / sqrtf(sum_of_squares(kt, d) / d + 1e-6f);
    std::vector<float> q(d), kk(d);
    for (int i = 0; i < d; ++i) {
      q[i] = xt[i] * rx;
      kk[i] = kt[i] * rk;
    }
    const float g = 1.0f / (1.0f + fast_exp(-(dot_f32(q.data(), kk.data(), d) / sqrtf(32.0f))));
    for (int i = 0; i < d; ++i) want[t * d + i] = std::fma(g, o[t * d + i], want[t * d + i]);
  }
  gate_memory_output(d, x.data(), k.data(), o.data(), h.data(), 0, 2);
  EXPECT_EQ(0, std::memcmp(h.data(), want.data(), h.size() * 4));
}

TEST(NgramMemory, ConvolutionReadsTheCachedValues) {
  ModelWriterConfig c = tiny_config();
  c.memory_layer_count = 1;
  c.memory_layer_ids[0] = 1;
  c.memory_conv_taps = 3;
  c.memory_conv_dilation = 2;
  std::vector<uint8_t> image = write_model(c);
  auto engine = open_engine(image.data(), image.size(), 1, 0);
  ASSERT_TRUE(engine);
  EngineContext& e = *engine;
  const int32_t d = static_cast<int32_t>(e.config.model_dim);
  start_sequence(e);
  e.cached_ids = {11, 12, 13, 14, 15};
  forward_tokens(e, 0, nullptr, 0, nullptr);
  const KvCache& kv = e.kv;
  const float* conv = e.memory_layers[0].memory_conv.data();
  const std::vector<float>& out = e.forward.memory_out_rows[0];
  auto cached_row = [&](int32_t p) {
    std::vector<float> r(d);
    decode_memory_row(kv.memory_rows + static_cast<int64_t>(p) * d,
                      kv.memory_row_scales + static_cast<int64_t>(p) * (d / 32), d, r.data());
    return r;
  };
  // Position 4 sees taps 0, 1, 2 at positions 4, 2, 0; position 1 only
  // itself (tap 1 would reach position -1).
  for (int32_t p : {1, 4}) {
    std::vector<float> want(d, 0.0f);
    for (int32_t i = 0; i < 3 && p - 2 * i >= 0; ++i) {
      const auto r = cached_row(p - 2 * i);
      for (int32_t j = 0; j < d; ++j) want[j] = std::fma(r[j], conv[i * d + j], want[j]);
    }
    EXPECT_EQ(0, std::memcmp(out.data() + p * d, want.data(), d * 4)) << p;
  }
}

TEST(NgramMemory, LayerOutsideTheRunListIsNeitherLookedUpNorCached) {
  ModelWriterConfig c = tiny_config();
  c.layer_count = 3;
  c.memory_layer_count = 1;
  c.memory_layer_ids[0] = 1;  // depth 2 runs layers 0 and 2
  std::vector<uint8_t> image = write_model(c);
  auto engine = open_engine(image.data(), image.size(), 1, 2);
  ASSERT_TRUE(engine);
  EngineContext& e = *engine;
  ASSERT_EQ(e.run_layers, (std::vector<int32_t>{0, 2}));
  start_sequence(e);
  e.cached_ids = {21, 22, 23};
  ASSERT_FALSE(forward_tokens(e, 0, nullptr, -1, nullptr).empty());
  const int64_t bytes = static_cast<int64_t>(e.kv.memory_slot_count) * e.config.model_dim;
  for (int64_t i = 0; i < bytes; ++i) ASSERT_EQ(e.kv.memory_rows[i], 0) << i;
}

TEST(NgramMemory, SeedStrides) {
  const int32_t ids[] = {5, 17, 42, 7};
  ModelConfig c;
  c.memory_buckets = 1000;
  c.memory_row_dim = 8;
  c.memory_tables = 6;
  c.memory_orders = 2;
  c.ngram_lengths[0] = 2;
  c.ngram_lengths[1] = 2;
  // Stride 0: the orders are seeded Q = 3 apart, seeds 1 .. 6 without gaps,
  // so every table hashes differently.
  const NgramShape s0 = ngram_shape_of(c);
  EXPECT_EQ(s0.stride, 3u);
  c.memory_seed_stride = 3;
  const NgramShape s3 = ngram_shape_of(c);
  for (uint32_t v = 0; v < 6; ++v) EXPECT_EQ(ngram_table_row(s0, ids, 3, v), ngram_table_row(s3, ids, 3, v));
  // Stride 1 < Q: table 1 (order 0, j 1) and table 3 (order 1, j 0) share
  // seed 2 and the same n-gram length, yet each reads only its own rows.
  c.memory_seed_stride = 1;
  const NgramShape s1 = ngram_shape_of(c);
  const int64_t r1 = ngram_table_row(s1, ids, 3, 1), r3 = ngram_table_row(s1, ids, 3, 3);
  EXPECT_EQ(r1 % 1000, r3 % 1000);
  EXPECT_EQ(r1 / 1000, 1);
  EXPECT_EQ(r3 / 1000, 3);
}

TEST(NgramMemory, TapsThatLeftTheRingAddNothing) {
  // Local ring 16, dilation 16: for positions 16 .. 23 tap 1 reaches the
  // position 16 back, whose slot the current position has just taken, so
  // only tap 0 contributes.
  ModelWriterConfig c = tiny_config();
  c.layer_count = 2;
  c.local_window = 16;
  c.global_layer_mask = 0x2;
  c.context_length = 256;
  c.memory_layer_count = 1;
  c.memory_layer_ids[0] = 0;
  c.memory_conv_taps = 2;
  c.memory_conv_dilation = 16;
  std::vector<uint8_t> image = write_model(c);
  auto engine = open_engine(image.data(), image.size(), 1, 0);
  ASSERT_TRUE(engine);
  EngineContext& e = *engine;
  const int32_t d = static_cast<int32_t>(e.config.model_dim);
  start_sequence(e);
  ASSERT_EQ(e.kv.memory_ring, 16);
  ASSERT_EQ(e.kv.prefix_slots, 0);
  for (int32_t i = 0; i < 24; ++i) e.cached_ids.push_back(30 + i);
  forward_tokens(e, 0, nullptr, 0, nullptr);  // runs as 16 + 8
  const std::vector<float>& out = e.forward.memory_out_rows[0];
  ASSERT_EQ(out.size(), static_cast<size_t>(8) * d);
  const float* conv = e.memory_layers[0].memory_conv.data();
  std::vector<float> r(d);
  for (int32_t t = 0; t < 8; ++t) {
    ASSERT_EQ(e.kv.local_slot_positions[t], 16 + t);
    decode_memory_row(e.kv.memory_rows + static_cast<int64_t>(t) * d,
                      e.kv.memory_row_scales + static_cast<int64_t>(t) * (d / 32), d, r.data());
    std::vector<float> want(d);
    for (int32_t j = 0; j < d; ++j) want[j] = std::fma(r[j], conv[j], 0.0f);
    EXPECT_EQ(0, std::memcmp(out.data() + static_cast<int64_t>(t) * d, want.data(), d * 4)) << t;
  }
}

TEST(NgramMemory, LayersSharingALayerIdBothAddInOrder) {
  // Two memory layers on the only layer: the residual is the layer input
  // plus both gated outputs, memory layer 0 first, both gated against the
  // same layer input.
  ModelWriterConfig c = tiny_config();
  c.layer_count = 1;
  c.memory_layer_count = 2;
  c.memory_layer_ids[0] = 0;
  c.memory_layer_ids[1] = 0;
  std::vector<uint8_t> image = write_model(c);
  auto engine = open_engine(image.data(), image.size(), 1, 0);
  ASSERT_TRUE(engine);
  EngineContext& e = *engine;
  const int32_t d = static_cast<int32_t>(e.config.model_dim);
  const int32_t T = 3;
  start_sequence(e);
  e.cached_ids = {40, 41, 42};
  forward_tokens(e, 0, nullptr, 0, nullptr);
  const ForwardBuffers& fb = e.forward;
  std::vector<float> h = fb.layer_input;
  for (int32_t m = 0; m < 2; ++m)
    gate_memory_output(d, fb.layer_input.data(), fb.memory_key_rows[m].data(),
                       fb.memory_out_rows[m].data(), h.data(), 0, T);
  ASSERT_EQ(fb.residual_rows.size(), h.size());
  EXPECT_EQ(0, std::memcmp(fb.residual_rows.data(), h.data(), h.size() * 4));
  EXPECT_NE(0, std::memcmp(fb.residual_rows.data(), fb.layer_input.data(), h.size() * 4));
}

// A dilation from 2^31 up is still a count of positions back: every tap
// past the first reaches before position 0 and adds nothing, so the output
// is tap 0 alone, whether the tokens come in one call or one at a time.
TEST(NgramMemory, DilationsPastTheSignedRangeReachBackOnly) {
  for (uint32_t dilation : {0x80000000u, 0xFFFFFFFFu}) {
    ModelWriterConfig c = tiny_config();
    c.memory_layer_count = 1;
    c.memory_layer_ids[0] = 0;
    c.memory_conv_taps = 3;
    c.memory_conv_dilation = dilation;
    std::vector<uint8_t> image = write_model(c);
    auto engine = open_engine(image.data(), image.size(), 1, 0);
    ASSERT_TRUE(engine) << dilation;
    EngineContext& e = *engine;
    const int32_t d = static_cast<int32_t>(e.config.model_dim);
    start_sequence(e);
    e.cached_ids = {11, 12, 13, 14, 15};
    forward_tokens(e, 0, nullptr, 0, nullptr);
    const std::vector<float>& out = e.forward.memory_out_rows[0];
    const float* conv = e.memory_layers[0].memory_conv.data();
    std::vector<float> r(d), want(d);
    for (int32_t p = 0; p < 5; ++p) {
      decode_memory_row(e.kv.memory_rows + static_cast<int64_t>(p) * d,
                        e.kv.memory_row_scales + static_cast<int64_t>(p) * (d / 32), d, r.data());
      for (int32_t j = 0; j < d; ++j) want[j] = std::fma(r[j], conv[j], 0.0f);
      EXPECT_EQ(0, std::memcmp(out.data() + static_cast<int64_t>(p) * d, want.data(), d * 4))
          << dilation << " position " << p;
    }
  }
}
