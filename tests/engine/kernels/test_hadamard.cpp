// The Walsh-Hadamard transform: the definition, the scaled form as its own
// inverse, and the same floats on every kernel path.
#include "engine/kernels/hadamard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "../kernel_paths.h"

TEST(Hadamard, MatchesDefinitionAndScaledIsItsOwnInverse) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (int n : {1, 2, 16, 64, 128}) {
    std::vector<float> x(n);
    for (float& v : x) v = u(rng);
    std::vector<float> y = x;
    hadamard_transform(y.data(), n);
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      // The sign is the parity of the bits i and j share, so rows come in natural order. For n =
      // 2, only i = j = 1 is negative, giving y[1] = x[0] - x[1].
      for (int j = 0; j < n; ++j) s += (__builtin_popcount(i & j) & 1 ? -1.0 : 1.0) * x[j];
      ASSERT_NEAR(y[i], s, 1e-4 * n) << n << " " << i;
    }
    std::vector<float> z = x;
    // Applying the unscaled transform twice multiplies x by n; a factor of 1/sqrt(n) in each
    // scaled pass cancels that.
    hadamard_transform_scaled(z.data(), n);
    hadamard_transform_scaled(z.data(), n);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(z[i], x[i], 1e-5f) << n << " " << i;
  }
}

TEST(Hadamard, EveryKernelPathGivesThePortableFloats) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1e4f, 1e4f);
  for (const KernelPath& path : kernel_paths()) {
    ScopedKernelPath use(path);
    for (int n : {8, 64, 128, 256}) {
      std::vector<float> x(n);
      for (float& v : x) v = u(rng);
      std::vector<float> want = x, got = x, scaled = x;
      hadamard_transform_portable(want.data(), n);
      hadamard_transform(got.data(), n);
      // Comparing bytes is stricter than float equality, since it also tells 0.0 from -0.0.
      ASSERT_EQ(0, std::memcmp(want.data(), got.data(), sizeof(float) * n)) << path.name << " " << n;
      hadamard_transform_scaled(scaled.data(), n);
      const float s = 1.0f / std::sqrt(static_cast<float>(n));
      // Exact equality holds only if scaling is one float multiply after the transform; scaling
      // the inputs first could round differently when n is 128.
      for (int i = 0; i < n; ++i) ASSERT_EQ(scaled[i], want[i] * s) << path.name << " " << n << " " << i;
    }
  }
}
