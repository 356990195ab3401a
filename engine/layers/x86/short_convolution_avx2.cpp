// AVX2 form of the short convolution's taps: the same operations per
// channel, in the same order, as the plain loop of short_convolution.cpp.
// The scalar tail uses the compiler's fused builtin rather than std::fma, so
// that no inline library function compiled here for AVX2 is shared with the
// baseline code.
#include <immintrin.h>

#include "engine/layers/short_convolution_isa.h"

void conv_taps_avx2(const float* const* src, const float* w, long w_stride, int k, int n,
                    float* out) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 y = _mm256_mul_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(src[0] + i));
    for (int j = 1; j < k; ++j)
      y = _mm256_fmadd_ps(_mm256_loadu_ps(w + j * w_stride + i), _mm256_loadu_ps(src[j] + i), y);
    _mm256_storeu_ps(out + i, y);
  }
  for (; i < n; ++i) {
    float y = w[i] * src[0][i];
    for (int j = 1; j < k; ++j) y = __builtin_fmaf(w[j * w_stride + i], src[j][i], y);
    out[i] = y;
  }
}
