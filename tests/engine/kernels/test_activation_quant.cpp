/*
 * Checks that float activations turn into the same int8 codes, scales and code sums on each kernel
 * path the machine offers. Expected values come from the portable quantiser, for whole groups
 * after a plain Hadamard rotation of a zero-filled copy, and index arithmetic then gives the byte
 * where each code must lie. A path is chosen through a ScopedKernelPath, which changes global CPU
 * switches and restores them when it goes out of scope, so the kernel call under test has to run
 * inside that scope. Comparisons are exact: one differing rounding fails a test.
 */
#include "engine/kernels/activation_quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "engine/kernels/activation_quant_isa.h"
#include "engine/kernels/cpu_features.h"
#include "engine/kernels/hadamard.h"
#include "engine/kernels/thread_pool.h"
#include "../kernel_paths.h"

namespace {

// Draws advance the caller's generator, so adding or reordering calls changes the data of
// everything that follows in the same test.
std::vector<float> random_floats(size_t n, std::mt19937& rng, float spread = 3.0f) {
  std::normal_distribution<float> d(0.0f, spread);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// A value whose product with inv is exactly target (searched next to
// target / inv), or NaN when there is none close by.
float value_scaled_to(float target, float inv) {
  // The division is rounded, so multiplying back may miss the target by a few units in the last
  // place. Each step moves v to the neighbouring float on the side that brings the product closer.
  // If no float gives the exact product, v ends up hopping between two neighbours, and the step
  // limit ends the search.
  float v = target / inv;
  for (int step = 0; step < 64; ++step) {
    const float p = v * inv;
    if (p == target) return v;
    v = std::nextafter(v, p < target ? std::numeric_limits<float>::infinity()
                                     : -std::numeric_limits<float>::infinity());
  }
  // NaN tells the caller to leave this position without a planted tie.
  return std::numeric_limits<float>::quiet_NaN();
}

// The rotated, scaled group as a plain transform computes it.
std::vector<float> rotated_group(const std::vector<float>& x, int32_t length, int32_t g) {
  // Positions past length stay 0. With length 200, group 1 takes x[128] to x[199] and keeps 56
  // zeros.
  std::vector<float> v(128, 0.0f);
  for (int32_t i = 0; i < 128 && g * 128 + i < length; ++i) v[i] = x[g * 128 + i];
  hadamard_transform_scaled(v.data(), 128);
  return v;
}

}  // namespace

TEST(ActivationQuant, RoundsHalfAwayFromZeroAndSaturates) {
  // NaN compares false with everything, so a clamp written with comparisons could give either end;
  // the table fixes the result at -128. The input 0.49999997 guards against rounding by adding 0.5
  // and truncating, because that float sum is already 1.0 and would give 1 instead of 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    int out;
  } cases[] = {{0.0f, 0},     {0.49999997f, 0}, {0.5f, 1},      {-0.5f, -1},     {1.5f, 2},     {2.5f, 3},
               {-2.5f, -3},   {3.4999998f, 3},  {126.5f, 127},  {-127.5f, -128}, {127.4f, 127}, {1e9f, 127},
               {-1e9f, -128}, {-128.0f, -128},  {nan, -128},    {-0.0f, 0}};
  for (const Case& c : cases) EXPECT_EQ(round_to_int8(c.in), c.out) << c.in;
}

TEST(ActivationQuant, BlockQuantiserMatchesOnEveryPath) {
  std::mt19937 rng(3);
  for (int32_t n : {1, 7, 8, 31, 32, 33, 64, 100, 128, 1000}) {
    std::vector<float> v = random_floats(n, rng);
    // Exact halves after scaling: the largest magnitude 127 gives scale
    // 127 * 0.007874016, so plant values whose codes land on ties.
    v[0] = 127.0f;
    // Built with the same operations as the expected scale, one multiplication and then a
    // reciprocal, so that it can match the quantiser's factor bit for bit.
    const float inv_planted = 1.0f / (127.0f * kInt8ScaleFactor);
    std::vector<std::pair<int32_t, int>> ties;  // position, code away from zero
    // Every third position receives a tie and the rest keep their random values. Magnitudes stop
    // at about 125.5, below the 127 in v[0], so planting never changes the block's scale. The sign
    // alternates with k: k = 0 aims at 0.5 and expects 1, k = 3 aims at -3.5 and expects -4.
    for (int32_t i = 1, k = 0; i < n; i += 3, ++k) {
      const float half = static_cast<float>(k % 126) + 0.5f;
      const float target = k % 2 ? -half : half;
      const float tie = value_scaled_to(target, inv_planted);
      if (std::isnan(tie)) continue;
      v[i] = tie;
      ties.push_back({i, static_cast<int>(k % 2 ? -(k % 126) - 1 : k % 126 + 1)});
    }
    // Guards against the search failing everywhere, which would leave the tie checks below with
    // nothing to check. Shorter blocks have few candidate positions or none at all.
    if (n >= 8) {
      EXPECT_FALSE(ties.empty());
    }
    std::vector<int8_t> want(n);
    const float want_scale = quantize_block_int8_portable(v.data(), n, want.data());
    EXPECT_EQ(want[0], 127);
    // The planted values are ties only under this exact factor, so a scale off by one bit has to
    // stop the test before the codes are compared.
    ASSERT_EQ(1.0f / want_scale, inv_planted);
    for (const auto& [at, code] : ties) EXPECT_EQ(want[at], code) << at;
    for (const KernelPath& path : kernel_paths()) {
      ScopedKernelPath scoped(path);
      std::vector<int8_t> got(n);
      EXPECT_EQ(quantize_block_int8(v.data(), n, got.data()), want_scale) << path.name;
      EXPECT_EQ(got, want) << path.name << " n=" << n;
    }
    // The codes are defined by multiplying with the reciprocal. Dividing by the scale could round
    // differently and move a value across a tie.
    const float inv = 1.0f / want_scale;
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(want[i], round_to_int8(v[i] * inv));
  }
  // Zero and vanishing blocks get scale 1 and zero codes.
  for (float tiny : {0.0f, 1e-44f}) {
    // 1e-44 is a subnormal float; multiplied by the scale factor it rounds to 0, and the
    // reciprocal would be infinite. The codes start at 9 so that a quantiser returning early
    // without writing them is noticed.
    std::vector<float> z(40, 0.0f);
    z[5] = tiny;
    std::vector<int8_t> codes(40, 9);
    EXPECT_EQ(quantize_block_int8(z.data(), 40, codes.data()), 1.0f);
    for (int8_t c : codes) EXPECT_EQ(c, 0);
  }
}

#if defined(VARNEL_ISA_X86)
// The vector dealing of 128 codes into 2 or 4 planes and their sum, over
// every code value (the extremes -128 and 127 included), against the
// plain layout, for each form this machine runs.
TEST(ActivationQuant, VectorDealMatchesPlainLayout) {
  // The forms are called directly rather than through the path switches, so `here` must keep a
  // form from running on a CPU that lacks its instructions.
  struct Form {
    const char* name;
    int32_t (*deal)(const int8_t*, int32_t, int8_t*);
    bool here;
  };
  const Form forms[] = {{"avx2", deal_codes_avx2, cpu_detect_vector()},
                        {"avx512", deal_codes_avx512, cpu_detect_int8_dot()}};
  std::mt19937 rng(21);
  for (const Form& form : forms) {
    if (!form.here) continue;
    SCOPED_TRACE(form.name);
    for (int32_t planes : {2, 4}) {
      for (int round = 0; round < 4; ++round) {
        int8_t q[128];
        // Rounds 0 and 1 together pass through all 256 code values. Round 2 is all -128 and gives
        // the most negative sum, 128 * -128 = -16384.
        for (int32_t i = 0; i < 128; ++i)
          q[i] = round == 0 ? int8_t(i - 128) : round == 1 ? int8_t(i) : round == 2 ? int8_t(-128) : int8_t(rng() % 256 - 128);
        int8_t out[128];
        std::memset(out, 0x55, sizeof(out));
        const int32_t sum = form.deal(q, planes, out);
        int32_t want = 0;
        for (int32_t i = 0; i < 128; ++i) {
          // Code i goes to plane i % planes at offset i / planes. With 4 planes of 32 bytes, code
          // 23 lands at 3 * 32 + 5 = 101. The mapping is one to one, so the loop covers all 128
          // output bytes.
          EXPECT_EQ(out[(i % planes) * (128 / planes) + i / planes], q[i]) << planes << " " << i;
          want += q[i];
        }
        EXPECT_EQ(sum, want) << planes << " round " << round;
      }
    }
  }
}
#endif

TEST(ActivationQuant, VectorLayoutRotationAndScales) {
  std::mt19937 rng(4);
  const int32_t length = 200;  // a partial second group, zero-filled
  std::vector<float> x = random_floats(length, rng);
  const std::vector<float> keep = x;
  for (const KernelPath& path : kernel_paths()) {
    ScopedKernelPath scoped(path);
    SCOPED_TRACE(path.name);
    for (int32_t width : {1, 2, 3, 4, 5}) {
      SCOPED_TRACE(width);
      ActivationBuffers act;
      // The result is the number of groups, rounded up: 200 values make 2.
      ASSERT_EQ(quantize_activation_vector(act, x.data(), length, width), 2);
      EXPECT_EQ(x, keep);  // the input is not modified
      // Widths 2 and 5 both store 2-bit codes, four to a byte, hence four planes.
      const int32_t planes = (width == 2 || width == 5) ? 4 : 2;
      for (int32_t g = 0; g < 2; ++g) {
        std::vector<float> v = rotated_group(x, length, g);
        std::vector<int8_t> q(128);
        const float scale = quantize_block_int8_portable(v.data(), 128, q.data());
        EXPECT_EQ(act.token_act_scales[g], scale);
        int32_t sum = 0;
        for (int32_t i = 0; i < 128; ++i) {
          EXPECT_EQ(act.token_act_values[g * 128 + (i % planes) * (128 / planes) + i / planes], q[i]) << i;
          sum += q[i];
        }
        EXPECT_EQ(act.token_act_sums[g], sum);
        // The largest rotated magnitude lands on +-127.
        int32_t top = 0;
        // The scale is the largest magnitude divided by about 127, so a smaller top code would
        // mean that the scale was not taken from the rotated values.
        for (int32_t i = 0; i < 128; ++i) top = std::max(top, std::abs(int32_t(q[i])));
        EXPECT_EQ(top, 127);
      }
      // Width 4: byte k is value 2k for k < 64 and 2(k-64)+1 above.
      if (width == 4) {
        std::vector<float> v = rotated_group(x, length, 0);
        std::vector<int8_t> q(128);
        quantize_block_int8_portable(v.data(), 128, q.data());
        // Literal positions that do not rely on the index formula above, so a mistake in that
        // formula cannot hide here.
        EXPECT_EQ(act.token_act_values[3], q[6]);
        EXPECT_EQ(act.token_act_values[64 + 3], q[7]);
      }
      if (width == 2) {
        std::vector<float> v = rotated_group(x, length, 0);
        std::vector<int8_t> q(128);
        quantize_block_int8_portable(v.data(), 128, q.data());
        EXPECT_EQ(act.token_act_values[32 * 3 + 5], q[4 * 5 + 3]);
      }
    }
  }
}

TEST(ActivationQuant, ZeroGroupAndEmptyVector) {
  ActivationBuffers act;
  std::vector<float> x(256, 0.0f);
  x[200] = 1.0f;  // group 0 all zero, group 1 not
  ASSERT_EQ(quantize_activation_vector(act, x.data(), 256, 4), 2);
  EXPECT_EQ(act.token_act_scales[0], 1.0f);
  for (int32_t i = 0; i < 128; ++i) EXPECT_EQ(act.token_act_values[i], 0);
  // The same buffers are reused on purpose: an empty input has to clear the 256 codes left by the
  // call before it.
  EXPECT_EQ(quantize_activation_vector(act, x.data(), 0, 4), 0);
  EXPECT_TRUE(act.token_act_values.empty());
  EXPECT_EQ(quantize_activation_rows(act, nullptr, x.data(), 0, 3), 0);
  EXPECT_TRUE(act.batch_act_values.empty());
}

TEST(ActivationQuant, RowsMatchVectorOnEveryPathAndThreadCount) {
  std::mt19937 rng(5);
  const int32_t length = 300, n = 7;
  std::vector<float> x = random_floats(size_t(length) * n, rng);
  ActivationBuffers ref;
  {
    // kernel_paths() appends the portable path last and unconditionally, so back() is valid on any
    // machine. The inner block ends the scope, and the vector calls below run on the path that was
    // active before.
    ScopedKernelPath scoped(kernel_paths().back());  // portable
    ASSERT_EQ(quantize_activation_rows(ref, nullptr, x.data(), length, n), 3);
  }
  // Token t of the rows form equals the vector form of row t, in natural order.
  for (int32_t t = 0; t < n; ++t) {
    ActivationBuffers one;
    // Width 4 deals into two planes, which the index below undoes: code 5 is read from byte 1 * 64
    // + 2 = 66.
    quantize_activation_vector(one, x.data() + t * length, length, 4);
    for (int32_t g = 0; g < 3; ++g) {
      EXPECT_EQ(ref.batch_act_scales[t * 3 + g], one.token_act_scales[g]);
      EXPECT_EQ(ref.batch_act_sums[t * 3 + g], one.token_act_sums[g]);
      for (int32_t i = 0; i < 128; ++i)
        EXPECT_EQ(ref.batch_act_values[(t * 3 + g) * 128 + i], one.token_act_values[g * 128 + (i % 2) * 64 + i / 2]);
    }
  }
  ThreadPool pool;
  construct_thread_pool(pool, 4);
  for (const KernelPath& path : kernel_paths()) {
    ScopedKernelPath scoped(path);
    // A null pool and a 4-thread pool must give identical buffers, so the way rows are shared
    // among threads cannot affect a result.
    for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
      ActivationBuffers got;
      quantize_activation_rows(got, p, x.data(), length, n);
      EXPECT_EQ(got.batch_act_values, ref.batch_act_values) << path.name;
      EXPECT_EQ(got.batch_act_scales, ref.batch_act_scales) << path.name;
      EXPECT_EQ(got.batch_act_sums, ref.batch_act_sums) << path.name;
    }
  }
}

TEST(ActivationQuant, VectorisedTransformMatchesScalar) {
  std::mt19937 rng(6);
  std::vector<std::vector<float>> groups;
  for (int rep = 0; rep < 20; ++rep) groups.push_back(random_floats(128, rng, rep < 10 ? 1.0f : 1e4f));
  // Special groups: all zero, a vanishing one, huge values, an infinity and
  // a NaN (which spread through the rotation).
  groups.emplace_back(128, 0.0f);
  groups.emplace_back(128, 0.0f);
  groups.back()[9] = 1e-44f;
  // Sums of 128 values of this size reach the order of 1e38, close to the float maximum of about
  // 3.4e38.
  groups.push_back(random_floats(128, rng, 1e37f));
  groups.push_back(random_floats(128, rng));
  groups.back()[3] = std::numeric_limits<float>::infinity();
  groups.push_back(random_floats(128, rng));
  groups.back()[70] = std::numeric_limits<float>::quiet_NaN();
  for (const std::vector<float>& v : groups) {
    // The group is passed through a writable pointer, so each run gets its own copy and v stays
    // intact for the next path.
    std::vector<float> b = v;
    std::vector<int8_t> qb(128);
    const float sb = quantize_activation_group_portable(b.data(), qb.data());
    for (const KernelPath& path : kernel_paths()) {
      ScopedKernelPath scoped(path);
      std::vector<float> a = v;
      std::vector<int8_t> qa(128);
      const float sa = quantize_activation_group(a.data(), qa.data());
      // NaN never equals itself, so two NaN scales need their own test to count as agreement.
      EXPECT_TRUE(sa == sb || (std::isnan(sa) && std::isnan(sb))) << path.name << " " << sa << " " << sb;
      EXPECT_EQ(qa, qb) << path.name;
    }
  }
}
