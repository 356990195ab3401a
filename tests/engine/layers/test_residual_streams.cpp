// Residual streams: the Sinkhorn normalisation (double path for n = 4, log
// domain otherwise), and the pre-mix and post stage against their formulas
// on hand-made layers, with tokens independent of the pool split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/forward.h"
#include "engine/kernels/activation_quant.h"
#include "engine/kernels/cpu_features.h"
#include "engine/kernels/fast_math.h"
#include "engine/kernels/int8_dot.h"
#include "engine/kernels/thread_pool.h"
#include "engine/layers/feed_forward.h"
#include "engine/layers/residual_streams.h"
#include "engine/model/fp16.h"
#include "../ffn_weights.h"
#include "../kernel_paths.h"

namespace {

// Checks the stream code by recomputing its formulas in plain loops and, for most cases, demanding
// identical bits, so the order of multiply-adds in the expected values matters as much as the
// formula. One helper struct owns a layer's weights and another the token buffers, and each fills
// a view of raw pointers that the engine calls work through. The stream tests run the pre-mix
// first, then copy its output in as the residual, then run the post stage, which overwrites the
// streams in place. Fixed seeds let a test rebuild the starting streams after that overwrite.
std::vector<float> random_floats(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// A layer of n streams of width d with random int8 stream matrices and a
// small random feed-forward block (E = d).
struct Layer {
  int32_t d, n;
  // Holds raw pointers into the vectors of this same struct, so the Layer must outlive each call
  // that uses it, and a copied Layer would still point at the original's weights.
  StreamLayer sl;
  std::vector<uint16_t> premix_bias, gate_bias, mix_bias, post_norm, ffn_norm;
  std::vector<int8_t> premix, gate, mix;
  std::vector<float> premix_s, gate_s, mix_s;
  std::vector<int32_t> perm;
  std::vector<float> vecs[5], factors[6], router, mixture;

  // zero_tail zeroes the three bias vectors only; the matrices and norms stay random. The alphas
  // are not set here, so a test that wants the matrices to count sets them itself.
  Layer(int32_t d_, int32_t n_, uint32_t seed, bool zero_tail) : d(d_), n(n_) {
    std::mt19937 rng(seed);
    // Captures zero_tail by reference, so each call sees its value at that moment. The random
    // branch maps 0 .. 2000 onto -1 .. 1 before scaling; the zero branch draws nothing, so the
    // same seed gives different matrices with and without zero_tail.
    auto fp16s = [&](size_t count, float scale) {
      std::vector<uint16_t> v(count);
      for (auto& h : v) h = zero_tail ? 0 : float_to_fp16(scale * ((rng() % 2001) / 1000.0f - 1.0f));
      return v;
    };
    auto int8s = [&](size_t count) {
      std::vector<int8_t> v(count);
      // The remainder 0 .. 254 becomes -127 .. 127, so -128 does not occur. The inner cast to int
      // comes first because the generator is unsigned and the subtraction would wrap.
      for (auto& c : v) c = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
      return v;
    };
    premix_bias = fp16s(n, 1.0f);
    gate_bias = fp16s(n, 1.0f);
    mix_bias = fp16s(n * n, 1.0f);
    // Ends the zeroing for the two norms below, which works only because the lambda reads this
    // variable by reference.
    zero_tail = false;
    post_norm = fp16s(d, 0.2f);
    ffn_norm = fp16s(d, 0.2f);
    // One row per stream, each spanning all n streams joined (n * d codes). The mixing matrix has
    // n * n such rows, one per logit, which is why it is n times larger and has n * n row scales.
    premix = int8s(static_cast<size_t>(n) * n * d);
    gate = int8s(static_cast<size_t>(n) * n * d);
    mix = int8s(static_cast<size_t>(n) * n * n * d);
    premix_s.assign(n, 0.001f);
    gate_s.assign(n, 0.001f);
    mix_s.assign(n * n, 0.001f);
    const int32_t E = d;
    perm.resize(E);
    // A true permutation as long as E is not a multiple of 7; with E = 32 it starts 3, 10, 17, 24,
    // 31, 6.
    for (int32_t i = 0; i < E; ++i) perm[i] = (i * 7 + 3) % E;
    for (int i = 0; i < 5; ++i) vecs[i] = random_floats(E, seed + i);
    sl.ffn_shape.d = d;
    sl.ffn_shape.E = E;
    // Fills b and c, which the factor loop below reads for its sizes, so it must come first.
    ffn_factor_sizes(E, &sl.ffn_shape.b, &sl.ffn_shape.c);
    for (int i = 0; i < 6; ++i) {
      // Even factors are b by b, odd ones c by c.
      const int32_t k = i % 2 == 0 ? sl.ffn_shape.b : sl.ffn_shape.c;
      factors[i] = random_floats(k * k, seed + 10 + i, 0.3f);
    }
    router = random_floats(static_cast<size_t>(d) * 8, seed + 20, 0.1f);
    mixture = random_floats(static_cast<size_t>(8) * E, seed + 21, 0.3f);
    sl.d = d;
    sl.n = n;
    sl.layer_gate = 0.7f;
    sl.premix_bias = premix_bias.data();
    sl.gate_bias = gate_bias.data();
    sl.mix_bias = mix_bias.data();
    sl.premix_matrix = premix.data();
    sl.premix_row_scales = premix_s.data();
    sl.gate_matrix = gate.data();
    sl.gate_row_scales = gate_s.data();
    sl.mix_matrix = mix.data();
    sl.mix_row_scales = mix_s.data();
    sl.post_norm = post_norm.data();
    sl.ffn_norm = ffn_norm.data();
    sl.ffn_shape.perm1 = sl.ffn_shape.perm2 = perm.data();
    bind_ffn_weights(sl.ffn, vecs, factors, router, mixture);
  }
};

// The buffers of T tokens.
struct Rows {
  std::vector<float> streams, input, normed, scales, residual, proj, post, ffn_in, ffn_out, observed;
  std::vector<int8_t> codes;
  // Raw pointers into the vectors above; resizing one of those after construction could leave its
  // pointer dangling.
  StreamRows r;
  Rows(int32_t T, int32_t d, int32_t n, uint32_t seed) {
    streams = random_floats(static_cast<size_t>(T) * n * d, seed, 2.0f);
    input.resize(T * d);
    normed.resize(static_cast<size_t>(T) * n * d);
    codes.resize(static_cast<size_t>(T) * n * d);
    scales.resize(T);
    proj = random_floats(T * d, seed + 1);
    post.resize(T * d);
    ffn_in.resize(T * d);
    ffn_out.resize(T * d);
    observed.resize(T * d);
    r.stream_rows = streams.data();
    r.layer_input = input.data();
    r.premix_normed_rows = normed.data();
    r.premix_codes = codes.data();
    r.premix_scales = scales.data();
    // Stays null until set_residual_to_input, which must run before the post stage.
    r.residual_rows = nullptr;
    r.proj_rows = proj.data();
    r.post_rows = post.data();
    r.ffn_in_rows = ffn_in.data();
    r.ffn_out_rows = ffn_out.data();
    r.observed_rows = observed.data();
  }
  // Takes a snapshot of the layer input, so call it after the pre-mix; any earlier and the
  // residual would be the zeros that input starts with.
  void set_residual_to_input() {
    residual = input;
    r.residual_rows = residual.data();
  }
};

}  // namespace

TEST(Sinkhorn, IdentityLogitsTakeTheDoublePath) {
  float L[16] = {}, M[16];
  // Index i * 5 walks the diagonal of the 4 by 4 matrix: 0, 5, 10, 15.
  for (int i = 0; i < 4; ++i) L[i * 5] = 1.0f;
  sinkhorn_normalize(L, M, 4, 20);
  // Symmetry makes one softmax per row doubly stochastic already: e / (e + 3) is about 0.4754 on
  // the diagonal and 1 / (e + 3) about 0.1749 elsewhere.
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(M[r * 4 + k], r == k ? 0.47536689f : 0.174877703f);
}

TEST(Sinkhorn, RankOneLogitsGiveExactlyAQuarter) {
  float L[16], M[16];
  // Each logit is a row term plus a column term, so its exponential is a row factor times a column
  // factor. Scaling rows and columns cancels both, leaving 1/4 everywhere.
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) L[r * 4 + k] = 0.5f * r - 0.25f * k;
  sinkhorn_normalize(L, M, 4, 20);
  for (float v : M) EXPECT_EQ(v, 0.25f);
}

TEST(Sinkhorn, OtherSizesAreDoublyStochastic) {
  // A single entry must normalise to 1 whatever its logit.
  float one = 3.0f, out = 0.0f;
  sinkhorn_normalize(&one, &out, 1, 20);
  EXPECT_EQ(out, 1.0f);
  for (int32_t n : {2, 3, 5, 8}) {
    const auto L = random_floats(n * n, 100 + n, 3.0f);
    std::vector<float> M(n * n);
    sinkhorn_normalize(L.data(), M.data(), n, 20);
    for (int32_t i = 0; i < n; ++i) {
      float row = 0.0f, col = 0.0f;
      for (int32_t j = 0; j < n; ++j) {
        row += M[i * n + j];
        col += M[j * n + i];
        EXPECT_GT(M[i * n + j], 0.0f);
      }
      // When row and column scaling alternate, the side scaled last sums to 1 up to rounding while
      // the other keeps the convergence error. The looser row bound and tighter column bound
      // expect columns last.
      EXPECT_NEAR(row, 1.0f, 1e-3f) << n;
      EXPECT_NEAR(col, 1.0f, 1e-5f) << n;
    }
  }
}

TEST(Sinkhorn, EveryKernelPathGivesTheReferenceBits) {
  for (const KernelPath& path : kernel_paths()) {
    ScopedKernelPath use(path);
    for (int32_t n : {1, 2, 3, 4, 5, 6, 7, 8}) {
      for (float spread : {0.5f, 3.0f, 60.0f}) {  // 60: far into the exponential's clamps
        const auto L = random_floats(n * n, 300 + n, spread);
        std::vector<float> want(n * n), got(n * n);
        sinkhorn_normalize_reference(L.data(), want.data(), n, 20);
        sinkhorn_normalize(L.data(), got.data(), n, 20);
        // Comparing bytes is stricter than comparing floats, since it also tells -0 from 0.
        ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float)))
            << path.name << " " << n << " " << spread;
      }
    }
  }
}

TEST(ResidualStreams, NeutralTailWeighsTheHomeStream) {
  // All biases and alphas 0: pre-mix weights sigma(+-4), gates 1 (home) and
  // 2 sigma(-4), and a uniform mixing matrix.
  const int32_t d = 32, n = 4, T = 1;
  Layer layer(d, n, 3, /*zero_tail=*/true);
  layer.sl.home = 2;
  Rows rows(T, d, n, 4);
  // Kept because the post stage overwrites the streams, while its expected result needs the old
  // ones.
  const std::vector<float> old = rows.streams;
  premix_residual_streams(layer.sl, rows.r, 0, T);
  for (int32_t j = 0; j < d; ++j) {
    float want = 0.0f;
    // Accumulates from zero in stream order; another order could round differently and fail the
    // exact comparison.
    for (int32_t i = 0; i < n; ++i)
      want = std::fma(fast_sigmoid(i == 2 ? 4.0f : -4.0f), old[i * d + j], want);
    ASSERT_EQ(rows.input[j], want) << j;
  }
  rows.set_residual_to_input();
  layer_post_stage(layer.sl, rows.r, 0, T);
  // M is uniform (all logits 0): new_r = g_r * (y - x) + sum_k 0.25 * s_k.
  for (int32_t j = 0; j < d; ++j) {
    const float delta = rows.ffn_out[j] - rows.input[j];
    for (int32_t r = 0; r < n; ++r) {
      // For the other streams the gate is 2 / (1 + e^4), about 0.036, so nearly all of the layer's
      // change goes to stream 2. The gated change is the starting value and the old streams are
      // added onto it, in that order, to match the bits.
      float want = (r == 2 ? 1.0f : 2.0f / (1.0f + fast_exp(4.0f))) * delta;
      for (int32_t k = 0; k < n; ++k) want = std::fma(0.25f, old[k * d + j], want);
      ASSERT_EQ(rows.streams[r * d + j], want) << r << " " << j;
    }
  }
}

TEST(ResidualStreams, OneStreamFollowsItsFormula) {
  const int32_t d = 64, n = 1, T = 1;
  Layer layer(d, n, 8, false);
  // Nonzero alphas make the matrix logits count. The mixing alpha can stay unset, because a 1 by 1
  // mixing matrix normalises to 1 for any logit.
  layer.sl.premix_alpha = 0.3f;
  layer.sl.gate_alpha = -0.7f;
  Rows rows(T, d, n, 9);
  const std::vector<float> s0 = rows.streams;
  premix_residual_streams(layer.sl, rows.r, 0, T);
  // The pre-mix projection from the jointly normalised, quantised streams.
  std::vector<float> z(d);
  const float r = 1.0f / sqrtf(sum_of_squares(s0.data(), d) / d + 0.000001f);
  for (int32_t i = 0; i < d; ++i) z[i] = s0[i] * r;
  std::vector<int8_t> codes(d);
  const float scale = quantize_block_int8(z.data(), d, codes.data());
  EXPECT_EQ(rows.scales[0], scale);
  float logit;
  gemv_int8_rows(codes.data(), layer.premix.data(), layer.premix_s.data(), d, 1, &logit, scale);
  // The only stream is the home stream, hence the +4 offset here and the 0 offset in the gate
  // below.
  const float w0 = fast_sigmoid(0.3f * logit + 4.0f + fp16_to_float(layer.premix_bias[0]));
  for (int32_t j = 0; j < d; ++j) ASSERT_EQ(rows.input[j], std::fma(w0, s0[j], 0.0f));

  rows.set_residual_to_input();
  layer_post_stage(layer.sl, rows.r, 0, T);
  float gl;
  // The gate reads the same codes and scale as the pre-mix, so the post stage depends on what the
  // pre-mix left in the rows.
  gemv_int8_rows(codes.data(), layer.gate.data(), layer.gate_s.data(), d, 1, &gl, scale);
  // Twice a sigmoid: the gate lies between 0 and 2 and is 1 at logit 0.
  const float g0 = 2.0f / (1.0f + fast_exp(-(-0.7f * gl + 0.0f + fp16_to_float(layer.gate_bias[0]))));
  for (int32_t j = 0; j < d; ++j) {
    const float want = std::fma(1.0f, s0[j], g0 * (rows.ffn_out[j] - rows.input[j]));
    ASSERT_EQ(rows.streams[j], want) << j;
    ASSERT_EQ(rows.observed[j], want * 1.0f);
  }
}

TEST(ResidualStreams, TokensAreIndependentOfThePoolSplit) {
  ThreadPool pool;
  construct_thread_pool(pool, 4);
  for (int32_t n : {1, 2, 4, 3}) {
    // Seven tokens do not divide evenly among four threads, so the split has uneven shares.
    const int32_t d = 64, T = 7;
    Layer layer(d, n, 30 + n, false);
    layer.sl.home = n - 1;
    layer.sl.premix_alpha = 0.3f;
    layer.sl.gate_alpha = 0.2f;
    layer.sl.mix_alpha = 0.4f;
    Rows together(T, d, n, 40);
    // Holds addresses, so the residual pointer set after the pre-mix is seen by the post stage
    // through the same job.
    StreamJob job{&layer.sl, &together.r};
    run_premix_streams(&pool, job, T);
    together.set_residual_to_input();
    run_layer_post_stage(&pool, job, T);
    for (int32_t t = 0; t < T; ++t) {
      Rows alone(1, d, n, 40);
      // The pooled run has already overwritten its streams, so the starting values are regenerated
      // from the same seed with the same T. The temporary lives until the copy ends.
      std::memcpy(alone.streams.data(), Rows(T, d, n, 40).streams.data() + t * n * d, n * d * 4);
      std::memcpy(alone.proj.data(), Rows(T, d, n, 40).proj.data() + t * d, d * 4);
      premix_residual_streams(layer.sl, alone.r, 0, 1);
      alone.set_residual_to_input();
      layer_post_stage(layer.sl, alone.r, 0, 1);
      ASSERT_EQ(0, std::memcmp(alone.streams.data(), together.streams.data() + t * n * d, n * d * 4))
          << n << " " << t;
      ASSERT_EQ(0, std::memcmp(alone.observed.data(), together.observed.data() + t * d, d * 4));
    }
  }
}

// A token's gates and mixing matrix made early (from the pre-mix alone)
// give the post stage's very bits; a mix that is not ready is made afresh,
// and a ready one is what the post stage uses (zero gates and matrix give
// zero streams).
TEST(ResidualStreams, EarlyStreamMixGivesTheSameStreams) {
  for (int32_t n : {1, 2, 3, 4}) {
    const int32_t d = 64;
    Layer layer(d, n, 50 + n, false);
    layer.sl.home = n - 1;
    layer.sl.gate_alpha = 0.2f;
    layer.sl.mix_alpha = 0.4f;
    // Builds fresh rows from one seed on each call, so the runs differ only in how the mix is
    // supplied.
    auto run = [&](StreamMix* mix, bool early) {
      Rows rows(1, d, n, 60);
      premix_residual_streams(layer.sl, rows.r, 0, 1);
      rows.set_residual_to_input();
      // Must follow the pre-mix, whose normalised codes feed the gates and the mixing logits.
      if (early) make_stream_mix(layer.sl, rows.r, 0, *mix);
      layer_post_stage(layer.sl, rows.r, 0, 1, mix);
      return rows.streams;
    };
    const std::vector<float> plain = run(nullptr, false);
    StreamMix made;
    EXPECT_EQ(run(&made, true), plain) << n;
    EXPECT_TRUE(made.ready);
    StreamMix unready;
    // A poison value: if the post stage used this mix despite its unset ready flag, the streams
    // would differ from the plain run.
    unready.M[0] = 99.0f;
    EXPECT_EQ(run(&unready, false), plain) << n;
    StreamMix zeros;
    zeros.ready = 1;
    // Float equality is wanted here, since a zero gate times a negative change can give -0, which
    // still equals 0.
    EXPECT_EQ(run(&zeros, false), std::vector<float>(static_cast<size_t>(n) * d, 0.0f)) << n;
  }
}

TEST(ResidualStreams, ZeroStreamsGiveScaleOneAndZeroCodes) {
  // All-zero streams: z = 0, scale 1, codes 0, so the pre-mix logits are 0
  // and the layer input is the zero sum (no NaN from the 0/0 of the norm).
  const int32_t d = 32, n = 2, T = 1;
  Layer layer(d, n, 5, false);
  Rows rows(T, d, n, 6);
  std::fill(rows.streams.begin(), rows.streams.end(), 0.0f);
  // Prefilled with 7 so that the zeros checked below must have been written by the pre-mix.
  std::fill(rows.codes.begin(), rows.codes.end(), int8_t{7});
  premix_residual_streams(layer.sl, rows.r, 0, T);
  EXPECT_EQ(rows.scales[0], 1.0f);
  for (int8_t c : rows.codes) ASSERT_EQ(c, 0);
  for (float z : rows.normed) ASSERT_EQ(z, 0.0f);
  for (float x : rows.input) ASSERT_EQ(x, 0.0f);
}
