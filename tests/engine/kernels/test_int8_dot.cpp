/*
 * Checks the int8 dot products and the row-matrix product built on the same arithmetic against a
 * plain 64-bit loop, on each kernel path. Random bytes at varied lengths exercise block boundaries
 * and tails, while constant vectors of -128 and 127 push the intermediate sums to their limits.
 * Integer results must match exactly, and the scaled float results must match too, which fixes the
 * order of their multiplications.
 */
#include "engine/kernels/int8_dot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "../kernel_paths.h"

namespace {

// The 64-bit sum cannot overflow for any int32_t length, and an empty input gives 0.
int64_t reference_dot(const int8_t* a, const int8_t* b, int32_t n) {
  int64_t s = 0;
  for (int32_t i = 0; i < n; ++i) s += int64_t(a[i]) * b[i];
  return s;
}

std::vector<int8_t> random_bytes(size_t n, std::mt19937& rng) {
  std::vector<int8_t> v(n);
  for (auto& x : v) x = static_cast<int8_t>(rng() & 0xFF);
  return v;
}

// Lengths sit on and beside multiples of 16, 64 and 128, so both whole blocks and leftover
// elements are covered.
const int32_t kLengths[] = {0, 1, 3, 15, 16, 17, 63, 64, 65, 127, 128, 129, 200, 1000, 4099};

}  // namespace

TEST(Int8Dot, ExactOnEveryPathAndLength) {
  std::mt19937 rng(1);
  for (const KernelPath& path : kernel_paths()) {
    ScopedKernelPath scoped(path);
    SCOPED_TRACE(path.name);
    for (int32_t n : kLengths) {
      SCOPED_TRACE(n);
      // Exact-size heap buffers: a read past the end is caught by ASan.
      std::vector<int8_t> a = random_bytes(n, rng), b = random_bytes(n, rng);
      EXPECT_EQ(dot_int8(a.data(), b.data(), n), reference_dot(a.data(), b.data(), n));
      std::vector<int8_t> r0 = random_bytes(n, rng), r1 = random_bytes(n, rng), r2 = random_bytes(n, rng),
                          r3 = random_bytes(n, rng);
      // Starting from -1 shows that length 0 must still store four zeros; returning early would
      // leave the -1 in place.
      int32_t out[4] = {-1, -1, -1, -1};
      dot_int8_4rows(a.data(), r0.data(), r1.data(), r2.data(), r3.data(), n, out);
      EXPECT_EQ(out[0], reference_dot(a.data(), r0.data(), n));
      EXPECT_EQ(out[1], reference_dot(a.data(), r1.data(), n));
      EXPECT_EQ(out[2], reference_dot(a.data(), r2.data(), n));
      EXPECT_EQ(out[3], reference_dot(a.data(), r3.data(), n));
    }
  }
}

TEST(Int8Dot, ExtremeValuesDoNotSaturate) {
  // -128 * -128 is where a sign trick or a saturating multiply breaks.
  for (const KernelPath& path : kernel_paths()) {
    ScopedKernelPath scoped(path);
    SCOPED_TRACE(path.name);
    std::vector<int8_t> lo(1000, -128), hi(1000, 127);
    // 1000 * 16384 = 16384000. Two such products already make 32768, one more than int16_t holds.
    EXPECT_EQ(dot_int8(lo.data(), lo.data(), 1000), 16384000);
    EXPECT_EQ(dot_int8(hi.data(), hi.data(), 1000), 1000 * 127 * 127);
    EXPECT_EQ(dot_int8(lo.data(), hi.data(), 1000), -1000 * 128 * 127);
    int32_t out[4];
    // Alternating low and high rows makes neighbouring outputs differ, so a swap between them
    // shows.
    dot_int8_4rows(lo.data(), lo.data(), hi.data(), lo.data(), hi.data(), 1000, out);
    EXPECT_EQ(out[0], 16384000);
    EXPECT_EQ(out[1], -16256000);
    EXPECT_EQ(out[2], 16384000);
    EXPECT_EQ(out[3], -16256000);
    dot_int8_4rows(hi.data(), lo.data(), hi.data(), lo.data(), hi.data(), 1000, out);
    EXPECT_EQ(out[0], -16256000);
    EXPECT_EQ(out[1], 16129000);
    // The largest sums: 65,536 values of -128 squared is 2^30.
    std::vector<int8_t> big(65536, -128);
    // 2^16 products of 2^14 each still fit in int32_t, whose maximum is 2^31 - 1.
    EXPECT_EQ(dot_int8(big.data(), big.data(), 65536), 1 << 30);
  }
}

TEST(Int8Dot, GemvRowsScalesAndRowCounts) {
  // A worked case: x = (1, 2, 3), rows (1, 1, 1) and (-1, 0, 1).
  {
    const int8_t x[3] = {1, 2, 3};
    // Rows lie back to back without padding, so row 1 starts at index 3.
    const int8_t rows[6] = {1, 1, 1, -1, 0, 1};
    const float scales[2] = {0.5f, 2.0f};
    float out[2];
    gemv_int8_rows(x, rows, scales, 3, 2, out, 0.25f);
    EXPECT_EQ(out[0], 0.75f);  // (0.25 * 0.5) * 6
    EXPECT_EQ(out[1], 1.0f);   // (0.25 * 2) * 2
  }
  std::mt19937 rng(2);
  for (const KernelPath& path : kernel_paths()) {
    ScopedKernelPath scoped(path);
    SCOPED_TRACE(path.name);
    for (int32_t length : {0, 5, 64, 130, 512}) {
      // Counts on and around multiples of 4 leave different numbers of rows over; 17 is four
      // groups of four plus one.
      for (int32_t count : {0, 1, 3, 4, 5, 8, 9, 17}) {
        std::vector<int8_t> x = random_bytes(length, rng);
        std::vector<int8_t> rows = random_bytes(size_t(length) * count, rng);
        std::vector<float> scales(count);
        for (auto& s : scales) s = float(rng() % 1000 + 1) * 1e-4f;
        std::vector<float> out(count + 1, -7.0f);  // one guard past the end
        const float xs = 0.0371f;
        gemv_int8_rows(x.data(), rows.data(), scales.data(), length, count, out.data(), xs);
        for (int32_t j = 0; j < count; ++j) {
          const int64_t d = reference_dot(x.data(), rows.data() + size_t(j) * length, length);
          // The two scales are multiplied first, then the converted sum; another grouping could
          // round differently. At length 512 the sum is at most 2^23 in magnitude, so its
          // conversion to float is exact.
          EXPECT_EQ(out[j], (xs * scales[j]) * float(d)) << "length " << length << " row " << j;
        }
        EXPECT_EQ(out[count], -7.0f);
      }
    }
  }
}
