#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/kernels/cpu_features.h"
#include "engine/kernels/thread_pool.h"
#include "engine/layers/attention.h"
#include "engine/layers/attention_single.h"
#include "engine/layers/attention_tokens.h"
#include "engine/layers/kv_cache.h"
#include "kv_cache_fixture.h"

namespace {

struct FlagGuard {
  unsigned char saved = cpu_feature_flag();
  ~FlagGuard() { set_cpu_feature_flag(saved); }
};

std::vector<int8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<int> byte(-128, 127);
  std::vector<int8_t> v(n);
  for (auto& x : v) x = int8_t(byte(rng));
  return v;
}

std::vector<uint8_t> random_planes(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<int> seven(0, 127);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = uint8_t(seven(rng));
  return v;
}

}  // namespace

TEST(ManyTokenAttention, KernelsMatchReference) {
  if (!cpu_detect_int8_dot()) GTEST_SKIP() << "no 8-bit dot-product instructions";
  FlagGuard guard;
  set_cpu_feature_flag(1);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0.001f, 0.1f);
  // Scores: row counts around the blocks of four, windows that end inside a
  // block of sixteen, an odd first slot, the extreme codes.
  for (int32_t dqk : {16, 32, 48, 64, 128, 256}) {
    for (int32_t rows : {1, 3, 4, 7, 70}) {
      const int32_t kv_heads = 3, slots = 90, first = 5, n = 77, stride = 83;
      std::vector<int8_t> q8 = random_bytes(rng, size_t(rows) * dqk);
      std::vector<int8_t> keys = random_bytes(rng, size_t(slots) * kv_heads * dqk);
      q8[0] = -128;
      keys[size_t(first) * kv_heads * dqk] = -128;
      std::vector<float> qs(static_cast<size_t>(rows)), ks(size_t(slots) * kv_heads);
      for (auto& v : qs) v = unit(rng);
      for (auto& v : ks) v = unit(rng);
      std::vector<float> a(size_t(rows) * stride, -1.0f), b = a;
      score_slot_window(q8.data(), qs.data(), rows, dqk, keys.data() + dqk, kv_heads * dqk,
                        ks.data() + 1, kv_heads, first, n, a.data(), stride);
      score_slot_window_reference(q8.data(), qs.data(), rows, dqk, keys.data() + dqk,
                                  kv_heads * dqk, ks.data() + 1, kv_heads, first, n, b.data(),
                                  stride);
      ASSERT_EQ(a, b) << dqk << " " << rows;  // also nothing past n written
    }
  }
  // Interleaved values, and the weighted sums over them against the sums
  // over the transposed rows they came from.
  for (int32_t dv : {4, 20, 64, 128}) {
    for (int32_t length : {16, 48, 64, 80, 320}) {
      const int32_t stride = 336;
      std::vector<int8_t> values_t = random_bytes(rng, size_t(dv) * stride);
      std::vector<int8_t> a(size_t(length) * dv + 64, 9), b = a;
      interleave_value_slots(values_t.data(), stride, dv, length, a.data());
      interleave_value_slots_reference(values_t.data(), stride, dv, length, b.data());
      ASSERT_EQ(a, b) << dv << " " << length;
      for (int32_t group : {1, 2, 3, 5, 8}) {
        const size_t plane_size = size_t(length) + 32;
        std::vector<uint8_t> planes = random_planes(rng, 3 * size_t(group) * plane_size);
        std::fill(planes.begin(), planes.begin() + std::min<size_t>(planes.size(), 16), 127);
        std::vector<float> factors(static_cast<size_t>(group));
        for (int32_t l = 0; l < group; ++l) factors[size_t(l)] = 1e-7f * float(l + 1);
        const int32_t acc_stride = dv + 2;
        std::vector<float> got(size_t(group) * acc_stride, -1.0f), plain = got, rows = got;
        accumulate_interleaved_planes(planes.data(), plane_size, group, length, a.data(), dv,
                                      got.data(), acc_stride, factors.data());
        accumulate_interleaved_planes_reference(planes.data(), plane_size, group, length,
                                                a.data(), dv, plain.data(), acc_stride,
                                                factors.data());
        accumulate_value_planes_group(planes.data(), plane_size, group, length, values_t.data(),
                                      stride, dv, rows.data(), acc_stride, factors.data());
        ASSERT_EQ(got, plain) << dv << " " << length << " " << group;
        ASSERT_EQ(got, rows) << dv << " " << length << " " << group;
      }
    }
  }
}

namespace {

struct TokensCase {
  int32_t group, kv_heads, dqk, dv;
  int32_t global_ring, local_ring, local_window, prefix;
  int32_t history, tokens, threads;
  bool drop_first;  // the call's first position loses its slot
};

// Runs the call's attention both ways on every layer of the case: token by
// token through attend_single_token, and all tokens together.
void expect_same_as_token_by_token(const TokensCase& c) {
  SCOPED_TRACE(testing::Message() << "group " << c.group << " kv " << c.kv_heads << " dqk "
                                  << c.dqk << " dv " << c.dv << " history " << c.history
                                  << " tokens " << c.tokens << " threads " << c.threads);
  KvTestSetup s;
  s.shape.layer_count = 2;
  s.shape.query_heads = c.group * c.kv_heads;
  s.shape.kv_heads = c.kv_heads;
  s.shape.qk_head_dim = c.dqk;
  s.shape.v_head_dim = c.dv;
  s.shape.model_dim = 64;
  s.shape.global_layer_mask = 0b01;  // layer 0 global, layer 1 local
  s.shape.local_window = c.local_window;
  s.global_ring = c.global_ring;
  s.local_ring = c.local_ring;
  KvCache cache;
  init_test_cache(cache, s);
  ASSERT_TRUE(single_token_path_applies(cache));
  ThreadPool pool;
  construct_thread_pool(pool, c.threads);
  ASSERT_TRUE(reset_kv_sequence(cache, 4096, c.prefix));
  ASSERT_LE(c.tokens, kv_max_tokens_per_call(cache));
  feed_sequence(cache, pool, c.history, 41);
  const std::vector<float> q = feed_random(cache, pool, c.history, c.tokens, 43);
  ASSERT_FALSE(q.empty());
  if (c.drop_first) {
    cache.slot_positions[size_t(kv_slot_of(c.history, c.prefix, c.global_ring))] = -1;
    cache.local_slot_positions[size_t(kv_slot_of(c.history, c.prefix, c.local_ring))] = -1;
  }
  const KvShape& sh = cache.shape;
  const size_t out_size = size_t(c.tokens) * sh.query_heads * sh.v_head_dim;
  for (int32_t layer = 0; layer < 2; ++layer) {
    std::vector<float> alone(out_size, -7.0f), together(out_size, -7.0f);
    AttendHeadsJob heads;
    make_attend_heads_job(heads, cache, layer, c.history, c.tokens, sh.query_heads, q.data(),
                          alone.data());
    AttendTokensJob job = attend_tokens_job_of(heads, pool);
    run_attend_tokens(pool, job, c.tokens);
    AttendTokensJob both = job;
    both.out_rows = together.data();
    const bool ran = attend_tokens_together(both, c.tokens);
#if defined(VARNEL_ISA_X86)
    ASSERT_TRUE(ran);
#else
    // No vector form on this processor family: the call declines, writing
    // nothing, and the layer's dispatch attends token by token.
    ASSERT_FALSE(ran);
    EXPECT_EQ(std::count(together.begin(), together.end(), -7.0f), std::ptrdiff_t(out_size));
    together = alone;
#endif
    EXPECT_EQ(std::memcmp(alone.data(), together.data(), out_size * sizeof(float)), 0)
        << "layer " << layer;
    EXPECT_EQ(std::count(together.begin(), together.end(), -7.0f), 0) << "layer " << layer;
    // The layer's dispatch takes the same path.
    std::vector<float> dispatched(out_size, -7.0f);
    attend_layer(cache, pool, layer, c.history, c.tokens, q.data(), dispatched.data());
    EXPECT_EQ(std::memcmp(dispatched.data(), together.data(), out_size * sizeof(float)), 0)
        << "layer " << layer;
  }
}

}  // namespace

TEST(ManyTokenAttention, SameBitsAsTokenByToken) {
  if (!cpu_detect_int8_dot()) GTEST_SKIP() << "no 8-bit dot-product instructions";
  FlagGuard guard;
  set_cpu_feature_flag(1);
  const TokensCase cases[] = {
      // The sequence's start: the first token reads one slot.
      {1, 4, 64, 64, 640, 48, 40, 0, 0, 32, 1, false},
      // Live counts crossing one chunk (256) and two (512), with a prefix.
      {3, 4, 64, 64, 640, 48, 40, 7, 240, 32, 4, false},
      {2, 2, 32, 16, 640, 48, 40, 3, 500, 20, 2, false},
      // One key/value head on one thread: the chunk plan's m is 2 there,
      // which splits 128 to 256 live slots in two.
      {8, 1, 128, 128, 1024, 40, 33, 0, 150, 9, 1, false},
      {1, 1, 64, 64, 1024, 40, 33, 0, 530, 3, 1, false},
      {7, 1, 32, 64, 1024, 40, 33, 4, 200, 17, 4, false},
      // Both rings wrapping, the local window short of its ring.
      {5, 2, 16, 32, 64, 32, 20, 5, 150, 32, 3, false},
      {4, 2, 48, 20, 64, 32, 20, 2, 333, 2, 4, false},
      {6, 2, 256, 8, 96, 40, 40, 9, 700, 31, 2, false},
      // A token without live slots, first in the call; a slot missing from
      // the middle of the others' lists.
      {3, 2, 64, 64, 640, 48, 40, 0, 0, 8, 2, true},
      {2, 3, 64, 64, 640, 48, 40, 0, 300, 16, 1, true},
  };
  for (const TokensCase& c : cases) expect_same_as_token_by_token(c);
}
