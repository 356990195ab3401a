/*
 * Applies an unnormalised Walsh-Hadamard transform in place, with a vector form for length 128
 * only, and optionally scales the result by 1/sqrt(n).
 */
#include "engine/kernels/hadamard.h"

#include <cmath>

#include "engine/kernels/cpu_features.h"
#include "engine/kernels/hadamard_isa.h"

void hadamard_transform_portable(float* x, int n) {
  // n must be a power of two, or x[i + h] runs past the end. {1,2,3,4} becomes {3,-1,7,-1} at h =
  // 1, then {10,-2,-4,0} at h = 2.
  for (int h = 1; h < n; h <<= 1) {
    for (int block = 0; block < n; block += 2 * h) {
      for (int i = block; i < block + h; ++i) {
        float a = x[i];
        float b = x[i + h];
        x[i] = a + b;
        x[i + h] = a - b;
      }
    }
  }
}

void hadamard_transform(float* x, int n) {
#if defined(VARNEL_ISA_X86)
  if (n == 128 && cpu_use_vector()) {
    hadamard_transform_128_avx2(x);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (n == 128 && cpu_use_vector()) {
    hadamard_transform_128_neon(x);
    return;
  }
#endif
  hadamard_transform_portable(x, n);
}

void hadamard_transform_scaled(float* x, int n) {
  hadamard_transform(x, n);
  if (n <= 0) return;
  // With this factor, applying the transform twice restores the input up to rounding.
  float s = 1.0f / std::sqrt(static_cast<float>(n));
  for (int i = 0; i < n; ++i) x[i] *= s;
}
