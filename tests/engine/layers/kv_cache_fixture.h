// Small hand-built caches for the cache and attention tests: no model file,
// just a shape, rings, random heads fed through the real append.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/kernels/thread_pool.h"
#include "engine/layers/kv_cache.h"
#include "engine/model/fp16.h"

struct KvTestSetup {
  KvShape shape;
  int32_t global_ring = 0;
  int32_t local_ring = 0;
  int32_t bits = 0;
};

// Levels of a b-bit code book, symmetric around 0, with their int8 book and
// global scale built the way the loader builds them.
inline void install_code_book(KvCache& cache, int32_t bits) {
  if (bits == 0) {
    set_kv_code_constants(cache, 0, nullptr, nullptr, 1.0f);
    return;
  }
  const int32_t count = 1 << bits;
  std::vector<float> levels(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i)
    levels[size_t(i)] = (float(i) - float(count - 1) / 2.0f) / float(count);
  float m = 0.0f;
  for (float v : levels) m = std::max(m, std::fabs(v));
  const float scale = m * 0.007874016f;
  std::vector<int8_t> book(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) book[size_t(i)] = int8_t(std::round(levels[size_t(i)] / scale));
  set_kv_code_constants(cache, bits, levels.data(), book.data(), scale);
}

inline void init_test_cache(KvCache& cache, const KvTestSetup& s) {
  cache.shape = s.shape;
  cache.global_ring = s.global_ring;
  cache.local_ring = s.local_ring;
  cache.max_ring = std::max(s.global_ring, s.local_ring);
  cache.memory_ring = s.local_ring != 0 ? s.local_ring : s.global_ring;
  install_code_book(cache, s.bits);
}

// Feeds positions first .. first+count-1 with random q, k, v (fixed seed):
// rotary rows of a base-100 table, unit norm weights with a little spread.
// Returns the finished (normed, rotated) query rows.
inline std::vector<float> feed_random(KvCache& cache, ThreadPool& pool, int32_t first,
                                      int32_t count, uint32_t seed) {
  const KvShape& sh = cache.shape;
  const int32_t hq = sh.query_heads, hkv = sh.kv_heads, dqk = sh.qk_head_dim, dv = sh.v_head_dim;
  const int32_t half = dqk / 2;
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<uint16_t> q_norm(static_cast<size_t>(dqk)), k_norm(static_cast<size_t>(dqk));
  for (int32_t i = 0; i < dqk; ++i) {
    q_norm[size_t(i)] = float_to_fp16(0.1f * nd(rng));
    k_norm[size_t(i)] = float_to_fp16(0.1f * nd(rng));
  }
  std::vector<float> cosines(size_t(count) * half), sines(size_t(count) * half);
  for (int32_t t = 0; t < count; ++t)
    for (int32_t i = 0; i < half; ++i) {
      const float angle = std::pow(100.0f, -2.0f * float(i) / float(dqk)) * float(first + t);
      cosines[size_t(t) * half + i] = std::cos(angle);
      sines[size_t(t) * half + i] = std::sin(angle);
    }
  std::vector<float> q(size_t(count) * hq * dqk), k(size_t(count) * hkv * dqk),
      v(size_t(count) * hkv * dv);
  for (float& x : q) x = nd(rng);
  for (float& x : k) x = nd(rng);
  for (float& x : v) x = nd(rng);
  if (!prepare_kv_positions(cache, first, first + count)) return {};
  const int32_t L = sh.layer_count;
  std::vector<float> finished;
  for (int32_t l = 0; l < L; ++l) {
    std::vector<float> ql = q, kl = k, vl = v;
    for (float& x : kl) x += 0.05f * float(l);
    FinishQkvJob job;
    job.query_heads = hq;
    job.q_rows = ql.data();
    job.qk_head_dim = dqk;
    job.q_norm = q_norm.data();
    job.k_norm = k_norm.data();
    job.cache = &cache;
    job.rope_cos = cosines.data();
    job.rope_sin = sines.data();
    job.rope_first = first;
    job.first = first;
    job.kv_heads = hkv;
    job.k_rows = kl.data();
    job.ring = kv_layer_ring(cache, l);
    job.v_head_dim = dv;
    job.v_rows = vl.data();
    job.layer = l;
    run_finish_qkv(pool, job, count);
    if (l == 0) finished = ql;
  }
  return finished;
}

// Feeds [0, n) in calls of at most kv_max_tokens_per_call tokens; returns
// the query rows of the last call.
inline std::vector<float> feed_sequence(KvCache& cache, ThreadPool& pool, int32_t n,
                                        uint32_t seed, int32_t* last_first = nullptr) {
  std::vector<float> q;
  const int32_t step = kv_max_tokens_per_call(cache);
  for (int32_t first = 0; first < n; first += step) {
    const int32_t count = std::min(step, n - first);
    q = feed_random(cache, pool, first, count, seed + uint32_t(first));
    if (last_first) *last_first = first;
  }
  return q;
}
