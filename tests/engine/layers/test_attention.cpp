#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernels/cpu_features.h"
#include "engine/kernels/fast_math.h"
#include "engine/kernels/hadamard.h"
#include "engine/kernels/thread_pool.h"
#include "engine/layers/attention.h"
#include "engine/layers/attention_single.h"
#include "engine/layers/kv_cache.h"
#include "kv_cache_fixture.h"

namespace {

// Restores the processor flag after a test that switches it.
struct FlagGuard {
  unsigned char saved = cpu_feature_flag();
  bool saved_vector = cpu_use_vector();
  ~FlagGuard() {
    set_cpu_feature_flag(saved);
    set_cpu_use_vector(saved_vector);
  }
};

bool have_int8_dot() { return cpu_detect_int8_dot(); }

KvTestSetup attention_setup(int32_t bits, int32_t hq, int32_t dqk, int32_t dv) {
  KvTestSetup s;
  s.shape.layer_count = 2;
  s.shape.query_heads = hq;
  s.shape.kv_heads = 2;
  s.shape.qk_head_dim = dqk;
  s.shape.v_head_dim = dv;
  s.shape.model_dim = 64;
  s.shape.global_layer_mask = 0b01;  // layer 0 global, layer 1 local
  s.shape.local_window = 12;
  s.global_ring = 32;
  s.local_ring = 16;
  s.bits = bits;
  return s;
}

// The general attention of `tokens` tokens from `first`, with head blocks
// as the cache shape selects them unless `allow_blocks` is false.
std::vector<float> general(const KvCache& cache, ThreadPool& pool, int32_t layer, int32_t first,
                           int32_t tokens, const std::vector<float>& q, bool allow_blocks = true) {
  const KvShape& sh = cache.shape;
  std::vector<float> out(size_t(tokens) * sh.query_heads * sh.v_head_dim, -7.0f);
  AttendHeadsJob job;
  int32_t items = make_attend_heads_job(job, cache, layer, first, tokens, sh.query_heads,
                                        q.data(), out.data());
  if (!allow_blocks && job.heads_per_item > 1) {
    job.heads_per_item = 1;
    items = sh.query_heads * tokens;
  }
  run_attend_heads(pool, job, items);
  return out;
}

std::vector<float> layer_attention(const KvCache& cache, ThreadPool& pool, int32_t layer,
                                   int32_t first, int32_t tokens, const std::vector<float>& q) {
  const KvShape& sh = cache.shape;
  std::vector<float> out(size_t(tokens) * sh.query_heads * sh.v_head_dim, -7.0f);
  attend_layer(cache, pool, layer, first, tokens, q.data(), out.data());
  return out;
}

// Float attention over the dequantised int8 cache, in double.
std::vector<float> float_reference(const KvCache& cache, int32_t layer, int32_t first,
                                   int32_t tokens, const std::vector<float>& q) {
  const KvShape& sh = cache.shape;
  const int32_t hq = sh.query_heads, hkv = sh.kv_heads, dqk = sh.qk_head_dim, dv = sh.v_head_dim;
  const int32_t group = hq / hkv;
  const int32_t ring = kv_layer_ring(cache, layer);
  const int32_t floor = std::max(first + tokens - ring, cache.prefix_slots);
  std::vector<float> out(size_t(tokens) * hq * dv);
  std::vector<int32_t> live(size_t(cache.prefix_slots + ring + 1));
  for (int32_t t = 0; t < tokens; ++t) {
    const int32_t n = collect_live_slots(cache, kv_layer_slot_map(cache, layer), ring,
                                         kv_layer_is_local(cache, layer), first + t, floor,
                                         live.data());
    for (int32_t h = 0; h < hq; ++h) {
      const int32_t g = h / group;
      const float* x = q.data() + (size_t(t) * hq + h) * dqk;
      std::vector<double> w(static_cast<size_t>(n));
      double mx = -1e300, sum = 0;
      for (int32_t j = 0; j < n; ++j) {
        const size_t s = size_t(live[size_t(j)]);
        double d = 0;
        for (int32_t i = 0; i < dqk; ++i)
          d += double(x[i]) * cache.k_int8[layer][(s * hkv + g) * dqk + i] *
               cache.k_scales[layer][s * hkv + g];
        w[size_t(j)] = d / std::sqrt(double(dqk));
        mx = std::max(mx, w[size_t(j)]);
      }
      for (double& v : w) sum += (v = std::exp(v - mx));
      for (int32_t e = 0; e < dv; ++e) {
        double acc = 0;
        for (int32_t j = 0; j < n; ++j) {
          const size_t s = size_t(live[size_t(j)]);
          acc += w[size_t(j)] / sum * cache.v_int8[layer][(s * hkv + g) * dv + e] *
                 cache.v_scales[layer][s * hkv + g];
        }
        out[(size_t(t) * hq + h) * dv + e] = float(acc);
      }
    }
  }
  return out;
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

}  // namespace

TEST(GeneralAttention, FirstTokenIsItsOwnDecodedValueRow) {
  FlagGuard guard;
  for (int32_t bits : {0, 2, 3, 4}) {
    KvCache cache;
    init_test_cache(cache, attention_setup(bits, 4, 32, 16));
    ThreadPool pool;
    construct_thread_pool(pool, 2);
    ASSERT_TRUE(reset_kv_sequence(cache, 128, 0));
    const std::vector<float> q = feed_random(cache, pool, 0, 1, 11);
    const KvShape& sh = cache.shape;
    for (unsigned char flag : {0, 1}) {
      if (flag && !have_int8_dot()) continue;
      set_cpu_feature_flag(flag);
      for (int32_t layer = 0; layer < 2; ++layer) {
        const std::vector<float> out = general(cache, pool, layer, 0, 1, q);
        for (int32_t h = 0; h < sh.query_heads; ++h) {
          const int32_t g = h / 2;
          std::vector<float> row(static_cast<size_t>(sh.v_head_dim));
          if (bits == 0) {
            for (int32_t e = 0; e < sh.v_head_dim; ++e)
              row[size_t(e)] = cache.v_scales[layer][g] * float(cache.v_int8[layer][g * 16 + e]);
          } else {
            const float c = cache.v_norms[layer][g] * cache.kv_decode_scale;
            const uint8_t* codes = cache.v_codes[layer] + g * (bits * 16 / 8);
            for (int32_t e = 0; e < sh.v_head_dim; ++e)
              row[size_t(e)] = c * float(cache.kv_code_book[unpack_kv_code(codes, e, bits)]);
            hadamard_transform_scaled(row.data(), sh.v_head_dim);
          }
          for (int32_t e = 0; e < sh.v_head_dim; ++e)
            ASSERT_EQ(out[size_t(h * 16 + e)], row[size_t(e)])
                << "bits " << bits << " layer " << layer << " head " << h << " e " << e;
        }
      }
    }
  }
}

TEST(GeneralAttention, ZeroQueryAveragesAndEmptyCodesGiveZero) {
  FlagGuard guard;
  set_cpu_feature_flag(0);
  for (int32_t bits : {0, 4}) {
    KvCache cache;
    init_test_cache(cache, attention_setup(bits, 6, 32, 16));
    ThreadPool pool;
    construct_thread_pool(pool, 2);
    ASSERT_TRUE(reset_kv_sequence(cache, 128, 2));
    feed_sequence(cache, pool, 9, 17);
    // An all-zero query scores every live slot 0: the plain mean of the
    // live value rows (global layer 0: all nine positions).
    const std::vector<float> q(6 * 32, 0.0f);
    const std::vector<float> out = general(cache, pool, 0, 8, 1, q);
    for (int32_t h = 0; h < 6; ++h) {
      const int32_t g = h / 3;
      std::vector<double> mean(16, 0.0);
      for (int32_t slot = 0; slot < 9; ++slot) {
        std::vector<float> row(16);
        if (bits == 0) {
          for (int32_t e = 0; e < 16; ++e)
            row[size_t(e)] = cache.v_scales[0][slot * 2 + g] * cache.v_int8[0][(slot * 2 + g) * 16 + e];
        } else {
          for (int32_t e = 0; e < 16; ++e)
            row[size_t(e)] = cache.v_norms[0][slot * 2 + g] * cache.kv_decode_scale *
                             cache.kv_code_book[unpack_kv_code(
                                 cache.v_codes[0] + slot * (bits * 32 / 8) + g * (bits * 16 / 8), e,
                                 bits)];
          hadamard_transform_scaled(row.data(), 16);
        }
        for (int32_t e = 0; e < 16; ++e) mean[size_t(e)] += row[size_t(e)] / 9.0;
      }
      for (int32_t e = 0; e < 16; ++e)
        EXPECT_NEAR(out[size_t(h * 16 + e)], mean[size_t(e)], 1e-5) << bits << " " << h;
    }
  }
  // A coded cache whose codes and norms are all 0 (a fresh mapping) gives
  // zero scores and a zero output, also after the final transform.
  KvCache cache;
  init_test_cache(cache, attention_setup(3, 4, 32, 16));
  ThreadPool pool;
  construct_thread_pool(pool, 1);
  ASSERT_TRUE(reset_kv_sequence(cache, 64, 0));
  ASSERT_TRUE(prepare_kv_positions(cache, 0, 5));
  std::vector<float> q(4 * 32, 0.5f);
  for (float v : general(cache, pool, 0, 4, 1, q)) EXPECT_EQ(v, 0.0f);
  // Head blocks: the largest divisor of the group up to four that leaves an
  // item per thread, over the int8 cache (2 key/value heads here).
  KvCache int8_cache, coded;
  init_test_cache(int8_cache, attention_setup(0, 6, 64, 64));
  init_test_cache(coded, attention_setup(3, 6, 64, 64));
  const struct {
    int32_t query_heads, tokens, threads, want;
  } blocks[] = {{2, 1, 1, 1},  {4, 1, 1, 2}, {6, 1, 1, 3}, {8, 1, 1, 4},  {10, 1, 1, 1}, {12, 1, 1, 3},
                {16, 1, 4, 4}, {7, 1, 1, 1}, {8, 2, 1, 4}, {16, 1, 8, 2}, {12, 1, 8, 1}, {12, 1, 4, 3},
                {12, 2, 8, 3}};
  for (const auto& b : blocks)
    EXPECT_EQ(attention_heads_per_item(int8_cache, b.tokens, b.query_heads, b.threads), b.want)
        << b.query_heads << " heads, " << b.threads << " threads";
  EXPECT_EQ(attention_heads_per_item(coded, 1, 8, 1), 1);
}

TEST(GeneralAttention, IdenticalWithFlagSetAndClearAndInHeadBlocks) {
  FlagGuard guard;
  // Groups of 4, 3 and 2 query heads (blocks of as many), head widths
  // around the value kernels' column blocks.
  const struct {
    int32_t bits, query_heads, dqk, dv;
  } shapes[] = {{0, 8, 64, 64}, {3, 8, 64, 64}, {0, 6, 32, 40}, {0, 4, 48, 20}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(testing::Message() << "bits " << shape.bits << " heads " << shape.query_heads << " dqk "
                                    << shape.dqk << " dv " << shape.dv);
    const int32_t bits = shape.bits;
    KvCache cache;
    init_test_cache(cache, attention_setup(bits, shape.query_heads, shape.dqk, shape.dv));
    ThreadPool pool;
    construct_thread_pool(pool, 4);
    ASSERT_TRUE(reset_kv_sequence(cache, 256, 5));
    int32_t first = 0;
    feed_sequence(cache, pool, 70, 5, &first);  // wraps both rings
    const std::vector<float> q = feed_random(cache, pool, 70, 6, 99);
    for (int32_t layer = 0; layer < 2; ++layer) {
      set_cpu_feature_flag(0);
      const std::vector<float> clear_many = general(cache, pool, layer, 70, 6, q);
      const std::vector<float> clear_one = general(cache, pool, layer, 70, 1, q);
      const std::vector<float> clear_one_single = general(cache, pool, layer, 70, 1, q, false);
      EXPECT_EQ(general(cache, pool, layer, 70, 6, q, false), clear_many);
      set_cpu_use_vector(false);  // the portable loops
      EXPECT_EQ(general(cache, pool, layer, 70, 6, q), clear_many);
      EXPECT_EQ(general(cache, pool, layer, 70, 1, q), clear_one);
      set_cpu_use_vector(guard.saved_vector);
      if (have_int8_dot()) {
        set_cpu_feature_flag(1);
        EXPECT_EQ(general(cache, pool, layer, 70, 6, q), clear_many);
        EXPECT_EQ(general(cache, pool, layer, 70, 1, q), clear_one);
      }
      EXPECT_EQ(clear_one, clear_one_single);  // head blocks: the bits of single heads
      // One token of a call equals the same token's row of the larger call.
      EXPECT_TRUE(std::equal(clear_one.begin(), clear_one.end(), clear_many.begin()));
    }
  }
}

TEST(GeneralAttention, LiveRowKernelsMatchPlainLoops) {
  // Rows of int8 values (all of -128 .. 127) at scattered slots, against
  // the plain sums: lengths around the 16- and 32-value steps of the dots
  // and the 8- and 64-column blocks of the value sums, slot counts around
  // the blocks of two and four.
  FlagGuard guard;
  set_cpu_feature_flag(0);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(-128, 127), slot(0, 39);
  std::uniform_real_distribution<float> coeff(-2.0f, 2.0f);
  struct Case {
    int32_t n, count;
  };
  for (const Case c : {Case{64, 0}, Case{64, 1}, Case{64, 4}, Case{64, 9}, Case{16, 3}, Case{20, 5},
                       Case{7, 6}, Case{72, 7}, Case{136, 13}, Case{200, 4}, Case{32, 5}, Case{96, 8}}) {
    const int64_t stride = c.n + 3;  // rows that do not start on a vector boundary
    std::vector<int8_t> rows(size_t(40 * stride + c.n));
    for (auto& v : rows) v = int8_t(byte(rng));
    std::vector<int8_t> q(size_t(c.n));
    for (auto& v : q) v = int8_t(byte(rng));
    if (c.n > 1) q[0] = q[1] = -128;
    std::vector<int32_t> slots(size_t(c.count) + 1);
    for (auto& v : slots) v = slot(rng);
    std::vector<float> coeffs(size_t(c.count) + 1);
    for (auto& v : coeffs) v = coeff(rng);
    const int8_t* base = rows.data() + 1;

    std::vector<int32_t> want_dots(size_t(c.count));
    std::vector<float> want_out(size_t(c.n)), start(size_t(c.n));
    for (int32_t e = 0; e < c.n; ++e) want_out[size_t(e)] = start[size_t(e)] = coeff(rng);
    for (int32_t j = 0; j < c.count; ++j) {
      const int8_t* r = base + slots[size_t(j)] * stride;
      uint32_t d = 0;
      for (int32_t i = 0; i < c.n; ++i) d += uint32_t(int32_t(q[size_t(i)]) * r[i]);
      want_dots[size_t(j)] = int32_t(d);
      for (int32_t e = 0; e < c.n; ++e) want_out[size_t(e)] += coeffs[size_t(j)] * float(r[e]);
    }
    for (bool vector : {true, false}) {
      set_cpu_use_vector(vector && guard.saved_vector);
      std::vector<int32_t> dots(size_t(c.count) + 1, 7);
      dot_live_rows(q.data(), base, slots.data(), c.count, stride, c.n, dots.data());
      EXPECT_TRUE(std::equal(want_dots.begin(), want_dots.end(), dots.begin()))
          << "n " << c.n << " count " << c.count << " vector " << vector;
      EXPECT_EQ(dots[size_t(c.count)], 7);  // nothing written past the count
      // 1 to 5 heads' dots over the same rows: with the codes of q (two of
      // them -128) and with codes of -127 .. 127 only.
      for (bool full_range : {true, false}) {
        for (int32_t heads = 1; heads <= 5; ++heads) {
          std::vector<int8_t> qs(size_t(heads) * size_t(c.n));
          for (auto& v : qs) v = int8_t(full_range ? byte(rng) : std::max(byte(rng), -127));
          if (full_range && c.n > 1) qs[qs.size() - 1] = -128;
          std::vector<int32_t> want(size_t(heads) * size_t(c.count));
          for (int32_t b = 0; b < heads; ++b)
            for (int32_t j = 0; j < c.count; ++j) {
              const int8_t* r = base + slots[size_t(j)] * stride;
              uint32_t d = 0;
              for (int32_t i = 0; i < c.n; ++i) d += uint32_t(int32_t(qs[size_t(b) * c.n + i]) * r[i]);
              want[size_t(b) * c.count + j] = int32_t(d);
            }
          std::vector<int32_t> got(want.size() + 1, 7);
          dot_live_rows_heads(qs.data(), heads, base, slots.data(), c.count, stride, c.n, got.data());
          EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()))
              << "n " << c.n << " count " << c.count << " heads " << heads << " full range " << full_range;
          EXPECT_EQ(got.back(), 7);
        }
      }
      std::vector<float> out = start;
      add_scaled_live_rows(out.data(), base, slots.data(), coeffs.data(), c.count, stride, c.n);
      EXPECT_EQ(out, want_out) << "n " << c.n << " count " << c.count << " vector " << vector;
      // Blocks of 1 to 5 heads over the same rows, each head with
      // coefficients of its own: each gives the bits of its own call.
      for (int32_t heads = 1; heads <= 5; ++heads) {
        std::vector<std::vector<float>> outs(size_t(heads), start), want(size_t(heads), start);
        std::vector<std::vector<float>> head_coeffs(size_t(heads), coeffs);
        std::vector<float*> out_ptrs;
        std::vector<const float*> coef_ptrs;
        for (int32_t b = 0; b < heads; ++b) {
          for (float& v : head_coeffs[size_t(b)]) v = coeff(rng);
          add_scaled_live_rows(want[size_t(b)].data(), base, slots.data(), head_coeffs[size_t(b)].data(), c.count,
                               stride, c.n);
          out_ptrs.push_back(outs[size_t(b)].data());
          coef_ptrs.push_back(head_coeffs[size_t(b)].data());
        }
        add_scaled_live_rows_heads(out_ptrs.data(), coef_ptrs.data(), heads, base, slots.data(), c.count, stride,
                                   c.n);
        EXPECT_EQ(outs, want) << "n " << c.n << " count " << c.count << " heads " << heads;
      }
    }
  }
}

TEST(GeneralAttention, ScoreAndWeightKernelsMatchPlainLoops) {
  // Counts around the 8-lane steps; scores of both zeros, of NaN (from an
  // infinite key scale times a zero dot), of -inf and below -1e30. The
  // scores and weights are the plain loops' bits; the maximum the same
  // number (which of two zeros may differ), so the exponentials that
  // subtract it are the same bits.
  FlagGuard guard;
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> dot(-40000, 40000);
  std::uniform_real_distribution<float> unit(0.001f, 0.05f);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int32_t count;
    int kind;  // 0 random, 1, 4 and 5 zeros of both signs, 2 with NaN and -inf, 3 all below -1e30
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{7, 0}, Case{8, 0}, Case{9, 0}, Case{19, 0}, Case{64, 0},
                       Case{12, 1}, Case{17, 1}, Case{12, 4}, Case{17, 4}, Case{16, 2}, Case{11, 2},
                       Case{10, 3}, Case{16, 5}}) {
    std::vector<int32_t> dots(size_t(c.count));
    std::vector<float> ks(size_t(c.count)), vs(size_t(c.count));
    for (int32_t j = 0; j < c.count; ++j) {
      dots[size_t(j)] = dot(rng);
      ks[size_t(j)] = unit(rng);
      vs[size_t(j)] = unit(rng);
      if (c.kind == 1 || c.kind == 4) {
        // Key scales of both signs, dots of the opposite sign or 0: every
        // score is negative or a zero, +0 and -0 both (kind 4 starts with
        // -0, which the plain loop keeps).
        const int sign = (j % 2 == 0) == (c.kind == 1) ? 1 : -1;
        ks[size_t(j)] = 0.5f * float(sign);
        dots[size_t(j)] = j % 3 == 0 ? 0 : -sign * (j % 3);
      }
      if (c.kind == 2 && j % 5 == 2) {
        ks[size_t(j)] = inf;
        dots[size_t(j)] = j % 2 ? 0 : -3;  // NaN or -inf
      }
      if (c.kind == 3) ks[size_t(j)] = -1e32f, dots[size_t(j)] = 1 + j;
      if (c.kind == 5) {
        // Negative scores, +0 at slot 1 and -0 at slot 8: the plain loop
        // keeps +0, a lane-wise maximum may keep -0 (it does on AVX2).
        ks[size_t(j)] = j == 8 ? -0.5f : 0.5f;
        dots[size_t(j)] = j == 1 || j == 8 ? 0 : -1;
      }
    }
    const float f = c.kind == 1 || c.kind >= 4 ? 1.0f : 0.125f;
    std::vector<float> want(size_t(c.count) + 1, 3.0f);
    float want_max = -1e30f;
    for (int32_t j = 0; j < c.count; ++j) {
      want[size_t(j)] = (ks[size_t(j)] * float(dots[size_t(j)])) * f;
      if (want[size_t(j)] > want_max) want_max = want[size_t(j)];
    }
    std::vector<float> want_e(want.begin(), want.end() - 1);
    for (float& e : want_e) e = fast_exp(e - want_max);
    std::vector<float> want_c = want_e;
    for (int32_t j = 0; j < c.count; ++j) want_c[size_t(j)] = vs[size_t(j)] * (want_c[size_t(j)] * 0.75f);
    auto bits = [](const std::vector<float>& v) {
      std::vector<uint32_t> b(v.size());
      if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
      return b;
    };
    for (bool vector : {true, false}) {
      set_cpu_use_vector(vector && guard.saved_vector);
      SCOPED_TRACE("count " + std::to_string(c.count) + " kind " + std::to_string(c.kind) + " vector " +
                   std::to_string(vector));
      std::vector<float> scores(size_t(c.count) + 1, 3.0f);
      const float max = score_live_slots(dots.data(), ks.data(), f, c.count, scores.data());
      EXPECT_EQ(bits(scores), bits(want));  // nothing written past the count
      EXPECT_EQ(max, want_max);
      std::vector<float> e(scores.begin(), scores.end() - 1);
      for (float& x : e) x = fast_exp(x - max);
      EXPECT_EQ(bits(e), bits(want_e));
      weight_live_slots(e.data(), vs.data(), 0.75f, c.count);
      EXPECT_EQ(bits(e), bits(want_c));
    }
  }
}

// One token's general attention run by the parts of the job that makes
// its query rows: each part attends the items its own job would give it,
// only once the heads they read are final, and runs the tail of its heads
// only once every row of that job is; the output has the bits of the
// attention's own job. A rows' job of fewer parts runs nothing (the caller
// then attends after it), and the paths that would not run the general
// attention in parallel do not join.
TEST(JoinedAttention, PartsAttendOnceTheirHeadsAreFinal) {
  FlagGuard guard;
  set_cpu_feature_flag(0);
  KvCache cache;
  init_test_cache(cache, attention_setup(0, 8, 64, 64));
  ThreadPool pool;
  construct_thread_pool(pool, 4);
  ASSERT_TRUE(reset_kv_sequence(cache, 256, 5));
  feed_sequence(cache, pool, 70, 5);
  const std::vector<float> q = feed_random(cache, pool, 70, 1, 99);
  const KvShape& sh = cache.shape;
  struct Seen {
    std::mutex lock;
    std::vector<int32_t> heads;  // times each query head was handed over
    std::vector<int32_t> parts;  // parts_done calls per part
    int32_t early = 0;           // handed over before every row was final
    const std::atomic<int32_t>* rows_final = nullptr;
    int32_t rows_total = 0;
  };
  for (int32_t layer = 0; layer < 2; ++layer) {
    SCOPED_TRACE(layer);
    const std::vector<float> want = layer_attention(cache, pool, layer, 70, 1, q);
    Seen seen;
    seen.heads.assign(size_t(sh.query_heads), 0);
    seen.parts.assign(4, 0);
    AttentionTail tail;
    tail.user = &seen;
    tail.heads_done = [](void* user, int32_t h0, int32_t h1) {
      Seen& s = *static_cast<Seen*>(user);
      std::lock_guard<std::mutex> hold(s.lock);
      for (int32_t h = h0; h < h1; ++h) s.heads[size_t(h)] += 1;
      if (s.rows_final->load() < s.rows_total) s.early += 1;
    };
    tail.parts_done = [](void* user, int32_t part, int32_t) {
      Seen& s = *static_cast<Seen*>(user);
      std::lock_guard<std::mutex> hold(s.lock);
      s.parts[size_t(part)] += 1;
    };
    // The query arrives late, from the job's last part, which then marks
    // the heads final and, after a pause, the rest of its rows: a part
    // that read the query early or ran the tail early would show it.
    std::vector<float> query(q.size(), 0.0f), out(size_t(sh.query_heads) * sh.v_head_dim, -7.0f);
    JoinedAttention job;
    ASSERT_TRUE(prepare_joined_attention(cache, pool, layer, 70, query.data(), out.data(), &tail, job));
    EXPECT_EQ(job.parts, 4);
    std::vector<int32_t> finished(size_t(sh.query_heads + sh.kv_heads), 0);
    std::atomic<int32_t> rows_final{0};
    job.finished = finished.data();
    job.rows_final = &rows_final;
    job.rows_total = 10;
    seen.rows_final = &rows_final;
    seen.rows_total = 10;
    auto rows_job = [&](int32_t begin, int32_t end) {
      for (int32_t part = begin; part < end; ++part) {
        if (part == 3) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          std::copy(q.begin(), q.end(), query.begin());
          for (int32_t& f : finished) std::atomic_ref<int32_t>(f).store(1, std::memory_order_release);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          rows_final.store(10, std::memory_order_release);
        }
        run_joined_attention_part(job, part, 4);
      }
    };
    parallel_for(&pool, 4, rows_job);
    EXPECT_EQ(job.ran.load(), 1);
    EXPECT_EQ(out, want);
    EXPECT_EQ(seen.heads, std::vector<int32_t>(size_t(sh.query_heads), 1));
    EXPECT_EQ(seen.parts, std::vector<int32_t>(4, 1));
    EXPECT_EQ(seen.early, 0);

    // A rows' job of two parts: nothing runs, nothing waits.
    JoinedAttention fewer;
    ASSERT_TRUE(prepare_joined_attention(cache, pool, layer, 70, q.data(), out.data(), &tail, fewer));
    fewer.finished = finished.data();
    fewer.rows_final = &rows_final;
    for (int32_t part = 0; part < 2; ++part) run_joined_attention_part(fewer, part, 2);
    EXPECT_EQ(fewer.ran.load(), 0);
  }
  JoinedAttention none;
  std::vector<float> out(size_t(sh.query_heads) * sh.v_head_dim);
  AttentionTail tail;
  tail.heads_done = [](void*, int32_t, int32_t) {};
  EXPECT_FALSE(prepare_joined_attention(cache, pool, 0, 70, q.data(), out.data(), nullptr, none));
  ThreadPool one;
  construct_thread_pool(one, 1);
  EXPECT_FALSE(prepare_joined_attention(cache, one, 0, 70, q.data(), out.data(), &tail, none));
  if (have_int8_dot()) {
    set_cpu_feature_flag(1);
    EXPECT_FALSE(prepare_joined_attention(cache, pool, 0, 70, q.data(), out.data(), &tail, none));
  }
}

TEST(SingleTokenAttention, AgreesWithGeneralAttention) {
  if (!have_int8_dot()) GTEST_SKIP() << "no 8-bit dot-product instructions";
  FlagGuard guard;
  // Shapes: 64-wide heads in groups of 2, and groups of 3 with 32/16 (the
  // general attention takes both in head blocks of the group).
  struct Shape {
    int32_t hq, dqk, dv;
  };
  for (const Shape& shape : {Shape{4, 64, 64}, Shape{6, 32, 16}}) {
    for (int32_t threads : {1, 2, 4}) {
      KvCache cache;
      init_test_cache(cache, attention_setup(0, shape.hq, shape.dqk, shape.dv));
      ThreadPool pool;
      construct_thread_pool(pool, threads);
      ASSERT_TRUE(reset_kv_sequence(cache, 512, 7));
      feed_sequence(cache, pool, 90, 21);
      const int32_t tokens = 8;
      const std::vector<float> q = feed_random(cache, pool, 90, tokens, 23);
      for (int32_t layer = 0; layer < 2; ++layer) {
        set_cpu_feature_flag(0);
        const std::vector<float> ref_many = general(cache, pool, layer, 90, tokens, q);
        const std::vector<float> exact = float_reference(cache, layer, 90, tokens, q);
        set_cpu_feature_flag(1);
        const std::vector<float> fast_many = layer_attention(cache, pool, layer, 90, tokens, q);
        const std::vector<float> fast_one = layer_attention(cache, pool, layer, 97, 1,
            std::vector<float>(q.end() - shape.hq * shape.dqk, q.end()));
        // Values are unit normals coded in int8. The two paths differ only by
        // the 21-bit weight planes and the order of two float products:
        // within 1e-5 of each other. Both are within 2e-2 of the float
        // attention (the int8 query).
        EXPECT_LT(max_abs_diff(fast_many, ref_many), 1e-5f) << threads << " " << layer;
        EXPECT_LT(max_abs_diff(ref_many, exact), 2e-2f) << threads << " " << layer;
        EXPECT_LT(max_abs_diff(fast_many, exact), 2e-2f) << threads << " " << layer;
        // The last token alone (a long live list at 97: prefix + ring).
        const std::vector<float> last(ref_many.end() - shape.hq * shape.dv, ref_many.end());
        EXPECT_LT(max_abs_diff(fast_one, last), 1e-5f) << threads << " " << layer;
      }
    }
  }
}

TEST(SingleTokenAttention, ManyChunksMatchOneChunk) {
  // A long global ring: 600 live slots are split over several chunks (four
  // with 4 threads, three with 1); the merge must agree with the general path.
  // With four key/value heads one thread has twelve work items in its range,
  // taken several at a time.
  if (!have_int8_dot()) GTEST_SKIP() << "no 8-bit dot-product instructions";
  FlagGuard guard;
  for (int32_t kv_heads : {2, 4})
  for (int32_t threads : {1, 3, 4}) {
    KvTestSetup s = attention_setup(0, 2 * kv_heads, 64, 64);
    s.shape.kv_heads = kv_heads;
    s.global_ring = 640;
    s.local_ring = 0;
    KvCache cache;
    init_test_cache(cache, s);
    ThreadPool pool;
    construct_thread_pool(pool, threads);
    ASSERT_TRUE(reset_kv_sequence(cache, 1024, 3));
    feed_sequence(cache, pool, 600, 31);
    const std::vector<float> q = feed_random(cache, pool, 600, 1, 37);
    set_cpu_feature_flag(0);
    const std::vector<float> ref = general(cache, pool, 0, 600, 1, q);
    set_cpu_feature_flag(1);
    const std::vector<float> fast = layer_attention(cache, pool, 0, 600, 1, q);
    EXPECT_LT(max_abs_diff(fast, ref), 1e-5f) << kv_heads << " " << threads;
  }
}

TEST(SingleTokenAttention, SplitPlan) {
  struct Case {
    int32_t live, m, splits, chunk, chunks;
  };
  const Case cases[] = {{100, 4, 1, 112, 1},  {300, 4, 4, 80, 4}, {1000, 4, 4, 256, 4},
                        {300, 1, 2, 160, 2},  {1, 4, 1, 16, 1},   {256, 4, 4, 64, 4},
                        {257, 1, 2, 144, 2}};
  for (const Case& c : cases) {
    const AttentionSplit sp = plan_attention_split(c.live, c.m);
    EXPECT_EQ(sp.splits, c.splits) << c.live;
    EXPECT_EQ(sp.chunk, c.chunk) << c.live;
    EXPECT_EQ(sp.chunks, c.chunks) << c.live;
  }
}

TEST(SingleTokenAttention, WeightPlanesCombineWithoutOverflow) {
  // 16 near-uniform slots with value code 127: the high plane alone sums to
  // 16 * 127 * 127 * 16384, past the 32-bit range.
  std::vector<uint8_t> planes(3 * 16, 127);
  std::vector<int8_t> values(16, 127);
  float ref = 0, fast = 0;
  accumulate_value_planes_reference(planes.data(), planes.data() + 16, planes.data() + 32, 16,
                                    values.data(), 16, 1, &ref, 1.0f * 4.7683739e-7f);
  EXPECT_NEAR(ref, 16 * 127.0f, 1e-2f);
  if (!have_int8_dot()) GTEST_SKIP() << "no 8-bit dot-product instructions";
  FlagGuard guard;
  set_cpu_feature_flag(1);
  accumulate_value_planes(planes.data(), planes.data() + 16, planes.data() + 32, 16,
                          values.data(), 16, 1, &fast, 1.0f * 4.7683739e-7f);
  EXPECT_EQ(fast, ref);

  // The same through the whole single-token path.
  KvTestSetup s = attention_setup(0, 4, 64, 64);
  s.local_ring = 0;
  KvCache cache;
  init_test_cache(cache, s);
  ThreadPool pool;
  construct_thread_pool(pool, 2);
  ASSERT_TRUE(reset_kv_sequence(cache, 64, 0));
  ASSERT_TRUE(prepare_kv_positions(cache, 0, 16));
  const int32_t W = cache.layer_slot_stride[0];
  for (int32_t slot = 0; slot < 16; ++slot)
    for (int32_t h = 0; h < 2; ++h) {
      cache.k_scales[0][slot * 2 + h] = 1.0f;  // keys stay zero: equal scores
      cache.v_scales[0][slot * 2 + h] = 1.0f;
      for (int32_t e = 0; e < 64; ++e) {
        cache.v_int8[0][(slot * 2 + h) * 64 + e] = 127;
        cache.v_int8_t[0][(h * 64 + e) * W + slot] = 127;
      }
    }
  std::vector<float> q(4 * 64, 0.25f), out(4 * 64, 0.0f);
  ASSERT_TRUE(attend_single_token(cache, pool, 0, 15, q.data(), out.data(),
                                  cache.slot_positions.data(), 32, false, 0.125f, 0));
  for (float v : out) ASSERT_NEAR(v, 127.0f, 1e-3f);
}

TEST(SingleTokenAttention, KernelsMatchReference) {
  if (!have_int8_dot()) GTEST_SKIP() << "no 8-bit dot-product instructions";
  FlagGuard guard;
  set_cpu_feature_flag(1);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(-128, 127), seven(0, 127);
  // Scores: every group size, rows of one, two and more 64-byte blocks
  // with and without a masked tail, slot counts around the blocks of
  // sixteen and their pairs, scattered slots, and codes of -128.
  for (int32_t group : {1, 2, 3, 4, 8})
    for (int32_t dqk : {16, 48, 64, 112, 128, 192, 256, 320})
      for (int32_t slots_n : {1, 2, 15, 17, 37, 256}) {
        const int32_t key_stride = 2 * dqk, rows = 300;
        std::vector<int8_t> q8(size_t(group) * dqk), keys(size_t(rows) * key_stride);
        for (auto& v : q8) v = int8_t(byte(rng));
        for (auto& v : keys) v = int8_t(byte(rng));
        q8[0] = -128;
        keys[0] = -128;
        if (slots_n == 17) {
          std::fill(q8.begin(), q8.end(), int8_t(-128));
          std::fill(keys.begin(), keys.end(), int8_t(-128));
        }
        std::vector<float> qs(static_cast<size_t>(group)), ks(size_t(rows) * 2);
        for (int32_t l = 0; l < group; ++l) qs[size_t(l)] = 0.25f * float(l + 1);
        for (auto& v : ks) v = 0.01f * float(seven(rng) + 1);
        std::vector<int32_t> slots(static_cast<size_t>(slots_n));
        for (int32_t i = 0; i < slots_n; ++i) slots[size_t(i)] = (i * 7) % rows;
        std::vector<float> a(size_t(group) * 256, -1.0f), b(size_t(group) * 256, -1.0f);
        score_chunk(q8.data(), qs.data(), group, dqk, keys.data(), key_stride, ks.data(), 2,
                    slots.data(), slots_n, a.data());
        score_chunk_reference(q8.data(), qs.data(), group, dqk, keys.data(), key_stride,
                              ks.data(), 2, slots.data(), slots_n, b.data());
        ASSERT_EQ(a, b) << group << " " << dqk << " " << slots_n;  // nothing past n either
      }
  std::vector<float> in, fast(300), plain(300);
  std::uniform_real_distribution<float> wide(-120.0f, 5.0f);
  for (int i = 0; i < 300; ++i) in.push_back(wide(rng));
  in[0] = NAN;
  in[1] = -INFINITY;
  in[2] = 88.37626f;
  in[3] = -88.37626f + 1.0f;
  exp_shifted(in.data(), 1.0f, fast.data(), 299);
  for (int i = 0; i < 299; ++i) plain[size_t(i)] = fast_exp(in[size_t(i)] - 1.0f);
  for (int i = 0; i < 299; ++i) ASSERT_EQ(fast[size_t(i)], plain[size_t(i)]) << in[size_t(i)];
  EXPECT_EQ(fast[299], 0.0f);  // past n: untouched
  // Softmax weights and planes: runs of consecutive slots and scattered
  // ones, partial blocks, and a chunk whose weights are all 0.
  for (int32_t n : {1, 15, 16, 37, 256}) {
    for (bool scattered : {false, true}) {
      std::vector<float> sc(static_cast<size_t>(n)), vs(static_cast<size_t>(n));
      std::vector<int32_t> sl(static_cast<size_t>(n));
      std::uniform_real_distribution<float> sd(-30.0f, 10.0f);
      for (int32_t k = 0; k < n; ++k) {
        sc[size_t(k)] = sd(rng);
        vs[size_t(k)] = 0.001f * float(seven(rng) + 1);
        sl[size_t(k)] = scattered ? 3 * k + (k % 2) : 40 + k;
      }
      if (n > 3) sc[3] = NAN;
      float sum_with_values = 0.0f;
      for (int zero = 0; zero < 2; ++zero) {
        if (zero) std::fill(vs.begin(), vs.end(), 0.0f);
        const int32_t base = sl[0] / 16 * 16, len = 3 * n + 32;
        std::vector<uint8_t> pa(3 * static_cast<size_t>(len)), pb(3 * static_cast<size_t>(len));
        std::vector<float> wa(static_cast<size_t>(n)), wb(static_cast<size_t>(n));
        const ChunkWeights a = chunk_weights(sc.data(), vs.data(), sl.data(), n, base, wa.data(),
                                             pa.data(), pa.data() + len, pa.data() + 2 * len);
        const ChunkWeights b =
            chunk_weights_reference(sc.data(), vs.data(), sl.data(), n, base, wb.data(),
                                    pb.data(), pb.data() + len, pb.data() + 2 * len);
        EXPECT_EQ(a.max, b.max) << n;
        EXPECT_EQ(a.sum, b.sum) << n;
        EXPECT_EQ(a.largest, b.largest) << n;
        EXPECT_EQ(wa, wb) << n;
        EXPECT_EQ(pa, pb) << n << scattered << zero;
        if (zero) {
          // All weighted exponentials 0: no plane byte, a zero factor (so
          // acc = 0), and the chunk's sum kept for the merge.
          EXPECT_EQ(a.largest, 0.0f);
          EXPECT_EQ(std::count(pa.begin(), pa.end(), uint8_t(0)), std::ptrdiff_t(pa.size()));
          EXPECT_EQ(std::memcmp(&a.sum, &sum_with_values, sizeof(float)), 0) << n;
          if (n <= 3) {
            EXPECT_GT(a.sum, 0.0f);  // no NaN score planted
          }
        } else {
          sum_with_values = a.sum;
        }
      }
    }
  }
  for (int32_t length : {16, 48, 64, 80, 192, 320}) {
    const int32_t dv = 5, stride = 320;
    std::vector<uint8_t> planes(3 * size_t(length));
    for (auto& v : planes) v = uint8_t(seven(rng));
    std::vector<int8_t> values(size_t(dv) * stride);
    for (auto& v : values) v = int8_t(byte(rng));
    std::vector<float> a(static_cast<size_t>(dv)), b(static_cast<size_t>(dv));
    accumulate_value_planes(planes.data(), planes.data() + length, planes.data() + 2 * length,
                            length, values.data(), stride, dv, a.data(), 3.0e-7f);
    accumulate_value_planes_reference(planes.data(), planes.data() + length,
                                      planes.data() + 2 * length, length, values.data(), stride,
                                      dv, b.data(), 3.0e-7f);
    EXPECT_EQ(a, b) << length;
  }
  // Several query heads over the same value rows: each head's results are
  // those of the one-head kernel, for rows shorter than one 64-byte block,
  // of whole blocks, and of blocks and a part; and a full chunk of the
  // largest plane bytes against value codes of -128, the largest sums the
  // kernel meets.
  const struct { int32_t length; bool extreme; } rows_cases[] = {
      {16, false}, {64, false}, {96, false}, {208, false}, {256, false}, {256, true}};
  for (const auto [length, extreme] : rows_cases) {
    for (int32_t group : {1, 3, 8, 9}) {
      const int32_t dv = 20, stride = 288;
      const size_t plane_size = 320;
      std::vector<uint8_t> planes(3 * size_t(group) * plane_size);
      for (auto& v : planes) v = extreme ? uint8_t(127) : uint8_t(seven(rng));
      std::vector<int8_t> values(size_t(dv) * stride);
      for (auto& v : values) v = extreme ? int8_t(-128) : int8_t(byte(rng));
      std::vector<float> factors(static_cast<size_t>(group));
      for (int32_t l = 0; l < group; ++l) factors[size_t(l)] = 1e-7f * float(l + 1);
      const int32_t acc_stride = dv + 2;
      std::vector<float> got(size_t(group) * acc_stride, -1.0f), want(static_cast<size_t>(dv));
      accumulate_value_planes_group(planes.data(), plane_size, group, length, values.data(), stride,
                                    dv, got.data(), acc_stride, factors.data());
      for (int32_t l = 0; l < group; ++l) {
        const uint8_t* high = planes.data() + 3 * size_t(l) * plane_size;
        accumulate_value_planes_reference(high, high + plane_size, high + 2 * plane_size, length,
                                          values.data(), stride, dv, want.data(),
                                          factors[size_t(l)]);
        for (int32_t e = 0; e < dv; ++e)
          ASSERT_EQ(got[size_t(l) * acc_stride + e], want[size_t(e)])
              << length << " " << group << " " << l << " " << extreme;
        EXPECT_EQ(got[size_t(l) * acc_stride + dv], -1.0f);  // nothing past dv
      }
    }
  }
}

// The chunk merge's weighted sum of rows: the vector form against the
// plain one, bit for bit (compared as bytes, so that NaN and the sign of
// zero count), over row lengths around the vector width, one to several
// chunks, products of -0 (which the sum from +0 makes +0), a zero weight
// on an infinite value (NaN), and nothing written past n.
TEST(SingleTokenAttention, MergeRowsMatchReference) {
  FlagGuard guard;
  set_cpu_feature_flag(have_int8_dot() ? 1 : 0);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f), weight(0.0f, 1.0f);
  for (int32_t n : {1, 15, 16, 17, 64, 100})
    for (int32_t count : {1, 2, 3, 7}) {
      const size_t stride = size_t(n) + 5;
      std::vector<float> rows(stride * size_t(count)), weights(static_cast<size_t>(count));
      for (auto& v : rows) v = value(rng);
      for (auto& w : weights) w = weight(rng);
      rows[0] = -0.0f;
      if (count > 1) {
        rows[stride + size_t(n - 1)] = INFINITY;
        weights[1] = 0.0f;
      }
      std::vector<float> got(size_t(n) + 1, -1.0f), want(size_t(n) + 1, -1.0f);
      merge_chunk_rows(rows.data(), stride, weights.data(), count, 0.37f, n, got.data());
      merge_chunk_rows_reference(rows.data(), stride, weights.data(), count, 0.37f, n, want.data());
      ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * got.size()), 0) << n << " " << count;
      EXPECT_EQ(got[size_t(n)], -1.0f);
      if (count == 1) {
        EXPECT_FALSE(std::signbit(want[0])) << "the sum starts from +0";
      }
    }
}

TEST(SingleTokenAttention, TokenWithoutLiveSlots) {
  if (!have_int8_dot()) GTEST_SKIP() << "no 8-bit dot-product instructions";
  FlagGuard guard;
  set_cpu_feature_flag(1);
  KvTestSetup s = attention_setup(0, 4, 32, 16);
  s.local_ring = 0;
  KvCache cache;
  init_test_cache(cache, s);
  ThreadPool pool;
  construct_thread_pool(pool, 2);
  ASSERT_TRUE(reset_kv_sequence(cache, 128, 0));
  const std::vector<float> q = feed_random(cache, pool, 0, 4, 3);

  // Every map entry -1: no live slot, false, output untouched.
  std::vector<int32_t> empty_map(cache.slot_positions.size(), -1);
  std::vector<float> out(4 * 16, 5.0f);
  EXPECT_FALSE(attend_single_token(cache, pool, 0, 3, q.data(), out.data(), empty_map.data(), 32,
                                   false, 0.17f, 0));
  for (float v : out) EXPECT_EQ(v, 5.0f);

  // In a multi-token call a token whose only slot was taken from it gets
  // the general path's zero row, not the stale contents of its row.
  cache.slot_positions[0] = -1;
  std::vector<float> many = layer_attention(cache, pool, 0, 0, 4, q);
  for (int32_t i = 0; i < 4 * 16; ++i) EXPECT_EQ(many[size_t(i)], 0.0f) << i;
  for (int32_t i = 4 * 16; i < 4 * 4 * 16; ++i) EXPECT_NE(many[size_t(i)], -7.0f) << i;
}

TEST(GeneralAttention, CodedCachesFollowTheFloatAttention) {
  // Coded keys and values against a float attention over the decoded
  // entries (taken back to the natural domain): the int8 query and the
  // transform round-trip stay within a small tolerance.
  FlagGuard guard;
  set_cpu_feature_flag(0);
  for (int32_t bits : {2, 3, 4}) {
    KvCache cache;
    init_test_cache(cache, attention_setup(bits, 4, 32, 32));
    ThreadPool pool;
    construct_thread_pool(pool, 3);
    ASSERT_TRUE(reset_kv_sequence(cache, 256, 4));
    feed_sequence(cache, pool, 50, 41);
    const std::vector<float> q = feed_random(cache, pool, 50, 3, 43);
    for (int32_t layer = 0; layer < 2; ++layer) {
      const std::vector<float> out = general(cache, pool, layer, 50, 3, q);
      // Reference: decode, transform back, attend in double.
      const int32_t ring = kv_layer_ring(cache, layer);
      const int32_t floor = std::max(53 - ring, cache.prefix_slots);
      std::vector<int32_t> live(64);
      float worst = 0;
      for (int32_t t = 0; t < 3; ++t) {
        const int32_t n = collect_live_slots(cache, kv_layer_slot_map(cache, layer), ring,
                                             kv_layer_is_local(cache, layer), 50 + t, floor,
                                             live.data());
        ASSERT_GT(n, 0);
        for (int32_t h = 0; h < 4; ++h) {
          const int32_t g = h / 2;
          auto decode = [&](const uint8_t* codes, float norm) {
            std::vector<float> x(32);
            for (int32_t i = 0; i < 32; ++i)
              x[size_t(i)] = norm * cache.kv_decode_scale *
                             float(cache.kv_code_book[unpack_kv_code(codes, i, bits)]);
            hadamard_transform_scaled(x.data(), 32);
            return x;
          };
          std::vector<double> w(static_cast<size_t>(n));
          std::vector<std::vector<float>> vals;
          double mx = -1e300, sum = 0;
          for (int32_t j = 0; j < n; ++j) {
            const size_t s = size_t(live[size_t(j)]);
            const std::vector<float> k = decode(
                cache.k_codes[layer] + s * (bits * 64 / 8) + g * (bits * 32 / 8),
                cache.k_norms[layer][s * 2 + g]);
            vals.push_back(decode(cache.v_codes[layer] + s * (bits * 64 / 8) + g * (bits * 32 / 8),
                                  cache.v_norms[layer][s * 2 + g]));
            double d = 0;
            for (int32_t i = 0; i < 32; ++i) d += double(q[size_t((t * 4 + h) * 32 + i)]) * k[size_t(i)];
            w[size_t(j)] = d / std::sqrt(32.0);
            mx = std::max(mx, w[size_t(j)]);
          }
          for (double& v : w) sum += (v = std::exp(v - mx));
          for (int32_t e = 0; e < 32; ++e) {
            double acc = 0;
            for (int32_t j = 0; j < n; ++j) acc += w[size_t(j)] / sum * vals[size_t(j)][size_t(e)];
            worst = std::max(worst, float(std::fabs(acc - out[size_t((t * 4 + h) * 32 + e)])));
          }
        }
      }
      EXPECT_LT(worst, 2e-2f) << "bits " << bits << " layer " << layer;
    }
  }
}
