// AVX2 forms of the general attention's float loops. Each repeats the
// plain loop's operations per element in the same order, so the results
// are the same bits; only independent elements run side by side.
#include <immintrin.h>

#include <cstdint>

#include "engine/kernels/fast_math.h"
#include "engine/kernels/x86/fast_exp_avx2.h"
#include "engine/layers/attention_isa.h"

void add_scaled_int8_row_avx2(float* out, const int8_t* v, float c, int32_t n) {
  const __m256 vc = _mm256_set1_ps(c);
  int32_t e = 0;
  for (; e + 8 <= n; e += 8) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + e));
    const __m256 x = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
    _mm256_storeu_ps(out + e, _mm256_add_ps(_mm256_loadu_ps(out + e), _mm256_mul_ps(vc, x)));
  }
  for (; e < n; ++e) out[e] += c * float(v[e]);
}

void exp_shifted_avx2(const float* s, float m, float* e, int32_t n) {
  const __m256 vm = _mm256_set1_ps(m);
  int32_t k = 0;
  for (; k + 8 <= n; k += 8)
    _mm256_storeu_ps(e + k, fast_exp8(_mm256_sub_ps(_mm256_loadu_ps(s + k), vm)));
  for (; k < n; ++k) e[k] = fast_exp(s[k] - m);
}
