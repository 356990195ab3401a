// AVX2 forms of the head finishing steps of the key/value append. Each
// repeats the plain loop's per-element operations, so the bits are equal.
// The scalar tails use the compiler's fused builtin rather than std::fma, so
// that no inline library function compiled here for AVX2 is shared with the
// baseline code.
#include <immintrin.h>

#include <cstdint>

#include "engine/layers/kv_cache_isa.h"
#include "engine/model/fp16.h"

void norm_head_scale_avx2(float* x, int32_t n, const uint16_t* w, float r) {
  const __m256 vr = _mm256_set1_ps(r);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 xr = _mm256_mul_ps(_mm256_loadu_ps(x + i), vr);
    const __m256 wf =
        _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
    _mm256_storeu_ps(x + i, _mm256_fmadd_ps(xr, wf, xr));
  }
  for (; i < n; ++i) {
    const float xr = x[i] * r;
    x[i] = __builtin_fmaf(xr, fp16_to_float(w[i]), xr);
  }
}

void rotate_head_halves_avx2(float* x, int32_t half, const float* c, const float* z) {
  int32_t i = 0;
  for (; i + 8 <= half; i += 8) {
    const __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x + half + i);
    const __m256 vc = _mm256_loadu_ps(c + i), vz = _mm256_loadu_ps(z + i);
    const __m256 zb = _mm256_mul_ps(vz, b), za = _mm256_mul_ps(vz, a);
    _mm256_storeu_ps(x + i, _mm256_fmsub_ps(vc, a, zb));
    _mm256_storeu_ps(x + half + i, _mm256_fmadd_ps(vc, b, za));
  }
  for (; i < half; ++i) {
    const float a = x[i], b = x[i + half];
    x[i] = __builtin_fmaf(c[i], a, -(z[i] * b));
    x[i + half] = __builtin_fmaf(c[i], b, z[i] * a);
  }
}
