// The fast exponential, SiLU and sigmoid, the lane-ordered reductions and
// the RMS norm: exact bit patterns, saturation, accuracy, and vector ==
// scalar bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/kernels/cpu_features.h"
#include "engine/kernels/fast_math.h"

namespace {

// Copies the representation, so comparisons tell -0 from +0 and can match NaNs, neither of which
// float equality does.
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Restoring in the destructor matters because a failed ASSERT returns from the test at once, and
// the switch would otherwise stay changed for later tests.
struct VectorSwitch {
  bool saved = cpu_use_vector();
  ~VectorSwitch() { set_cpu_use_vector(saved); }
};

// Seeded per call, so each array is reproducible on its own, whatever else the test draws.
std::vector<float> random_floats(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

}  // namespace

TEST(FastMath, SiluBitPatterns) {
  struct Case {
    float u;
    uint32_t bits;
  } cases[] = {
      {-100.0f, 0x830d6c1cu},  // -4.15602793e-37: clamped argument, tiny negative
      {100.0f, 0x42c80000u},   // 2^n underflows to 0: SiLU(u) = u exactly
      {1.0f, 0x3f3b26a8u},
      {0.0f, 0x00000000u},
  };
  for (const Case& c : cases) EXPECT_EQ(bits_of(fast_silu(c.u)), c.bits) << c.u;
  EXPECT_FLOAT_EQ(fast_silu(-100.0f), -4.15602793e-37f);
}

TEST(FastMath, SaturatesWithoutOverflowOrNaN) {
  // For large u the factor 1 / (1 + e^-u) rounds to 1, so the result has to be u itself, even
  // close to the float maximum.
  for (float u : {88.37626f, 89.0f, 1000.0f, 3e38f}) EXPECT_EQ(fast_silu(u), u) << u;
  for (float u : {-88.37626f, -89.0f, -1e4f}) {
    const float s = fast_silu(u);
    EXPECT_FALSE(std::isnan(s)) << u;
    EXPECT_LE(s, 0.0f);
    EXPECT_GT(s, -1e-3f);
  }
  // Kept out of the loop above because its result is not tiny. The clamped denominator is about
  // 2.4e38, as the -100 bit pattern shows, so -3e38 gives roughly -1.25 and would break the -1e-3
  // bound.
  EXPECT_FALSE(std::isnan(fast_silu(-3e38f)));  // the clamp bounds e^-u, never inf
  // The true value, about 4e-39, is subnormal; the fast form flushes it to exactly 0.
  EXPECT_EQ(fast_exp(-88.37626f), 0.0f);
  EXPECT_EQ(fast_exp(-1e30f), 0.0f);
  EXPECT_TRUE(std::isfinite(fast_exp(1e30f)));
  EXPECT_EQ(fast_exp(0.0f), 1.0f);
  EXPECT_EQ(fast_sigmoid(0.0f), 0.5f);
}

TEST(FastMath, ExponentialIsAccurate) {
  double worst = 0.0;
  // Both ends keep the result a normal float, from about 1.6e-38 up to 1.7e38. Rounding in the
  // accumulated x does no harm, because the reference uses the same x.
  for (float x = -87.0f; x <= 88.0f; x += 0.0137f) {
    const double ref = std::exp(static_cast<double>(x));
    const double rel = std::fabs(fast_exp(x) - ref) / ref;
    if (rel > worst) worst = rel;
  }
  EXPECT_LT(worst, 4e-7);
}

TEST(FastMath, VectorFormsGiveTheReferenceBits) {
  if (!cpu_detect_vector()) GTEST_SKIP() << "no vector instructions";
  VectorSwitch restore;
  // 1 and 7 are shorter than eight lanes, 8 fills them once, and 37 leaves a tail of 5.
  for (int n : {1, 7, 8, 37, 1024}) {
    auto x = random_floats(n, -95.0f, 95.0f, 11u + n);
    auto g = random_floats(n, -30.0f, 30.0f, 23u + n);
    auto y0 = random_floats(n, -2.0f, 2.0f, 31u + n);
    // Only x carries a NaN. g and y0 feed the reductions and the norm, where a single NaN would
    // swamp the whole result and hide other differences.
    x[0] = std::nanf("");  // both paths send NaN through the same clamp
    // The accumulators of both runs start from the same y0, since these functions update them in
    // place.
    std::vector<float> a(n), b(n), ga(y0), gb(y0), fa(y0), fb(y0), ma(y0), mb(y0), va(n), vb(n);
    set_cpu_use_vector(true);
    silu_vector(x.data(), a.data(), n);
    sigmoid_gate_vector(ga.data(), g.data(), n);
    fma_accumulate(fa.data(), 0.37f, x.data(), n);
    fma_multiply_accumulate(ma.data(), g.data(), x.data(), n);
    scale_vector(x.data(), -0.37f, va.data(), n);
    const float sa = sum_of_squares(g.data(), n), da = dot_f32(g.data(), y0.data(), n);
    std::vector<uint16_t> w(n);
    // The product is taken modulo 0x1800 before the base is added, so the half-float patterns stay
    // within 0x3000 to 0x47ff. For i = 64, 6208 % 6144 = 64 gives 0x3040.
    for (int i = 0; i < n; ++i) w[i] = static_cast<uint16_t>(0x3000 + 97 * i % 0x1800);  // 0.125 .. 8
    std::vector<float> ra(n), rb(n);
    rms_norm(g.data(), w.data(), ra.data(), n);
    std::vector<float> ea(n), eb(n);
    for (int i = 0; i < n; ++i) ea[i] = fast_exp(x[i]);
    // From here the portable code runs on the same inputs. Results go to the second set of arrays,
    // so the vector results survive for the comparison.
    set_cpu_use_vector(false);
    for (int i = 0; i < n; ++i) eb[i] = fast_exp(x[i]);
    silu_vector(x.data(), b.data(), n);
    sigmoid_gate_vector(gb.data(), g.data(), n);
    fma_accumulate(fb.data(), 0.37f, x.data(), n);
    fma_multiply_accumulate(mb.data(), g.data(), x.data(), n);
    for (int i = 0; i < n; ++i) vb[i] = x[i] * -0.37f;  // the plain product
    const float sb = sum_of_squares(g.data(), n), db = dot_f32(g.data(), y0.data(), n);
    rms_norm(g.data(), w.data(), rb.data(), n);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(bits_of(a[i]), bits_of(b[i])) << n << " " << i;
      ASSERT_EQ(bits_of(ea[i]), bits_of(eb[i])) << n << " " << i;
      ASSERT_EQ(bits_of(ga[i]), bits_of(gb[i])) << n << " " << i;
      ASSERT_EQ(bits_of(fa[i]), bits_of(fb[i])) << n << " " << i;
      ASSERT_EQ(bits_of(ma[i]), bits_of(mb[i])) << n << " " << i;
      if (i > 0) {  // x[0] is NaN
        ASSERT_EQ(bits_of(va[i]), bits_of(vb[i])) << n << " " << i;
      }
      ASSERT_EQ(bits_of(ra[i]), bits_of(rb[i])) << n << " " << i;
    }
    EXPECT_EQ(bits_of(sa), bits_of(sb)) << n;
    EXPECT_EQ(bits_of(da), bits_of(db)) << n;
  }
}

TEST(FastMath, ReductionsFollowTheLaneOrder) {
  // Element i goes to lane i mod 8; lanes combine pairwise. With one value
  // per lane the order is visible: 1e8 + 1 - 1e8 cancels differently.
  std::vector<float> x = {1e8f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, -1e8f};
  std::vector<float> ones(x.size(), 1.0f);
  // Element 8 wraps to lane 0, where -1e8 cancels 1e8 exactly; the other seven lanes hold 1, so
  // the sum is 7. Adding from left to right would give 0, since 1e8 + 1 rounds back to 1e8 in
  // float.
  float lanes[8] = {};
  for (size_t i = 0; i < x.size(); ++i) lanes[i & 7] = std::fma(x[i], 1.0f, lanes[i & 7]);
  const float want = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
                     ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  EXPECT_EQ(dot_f32_reference(x.data(), ones.data(), 9), want);
  EXPECT_EQ(dot_f32(x.data(), ones.data(), 9), want);
  // With a count of 0 the pointer must not be read.
  EXPECT_EQ(sum_of_squares(nullptr, 0), 0.0f);
}

TEST(FastMath, RmsNormOfZerosIsZero) {
  std::vector<float> x(64, 0.0f), out(64, 1.0f);
  std::vector<uint16_t> w(64, 0x3c00);  // 1.0
  // The mean square is 0 here, so an unguarded division would produce NaN. The output starts at 1
  // to show that zeros are really written.
  rms_norm(x.data(), w.data(), out.data(), 64);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  x.assign(64, 2.0f);
  // All values are 2, so the RMS is 2 and each output is 2 / 2 * 2 = 2. Input and output are the
  // same array, so the norm must be computed before any element is overwritten.
  rms_norm(x.data(), w.data(), x.data(), 64);  // in place; (1 + w) = 2
  for (float v : x) EXPECT_NEAR(v, 2.0f, 1e-5f);
}
