// AVX2 forms of the general attention's float loops. Each repeats the
// plain loop's operations per element in the same order, so the results
// are the same bits; only independent elements run side by side.
#include <immintrin.h>

#include <cstdint>

// The engine's exponential (fast_math.cpp), for the scalar tail.
float fast_exp(float x);

// out[e] = out[e] + c * v[e] (a product, then a sum: not fused).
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

// e[k] = fast_exp(s[k] - m): the clamps (maxps keeps the bound for NaN, as
// the scalar comparisons do), the rounding to even, the fused reduction and
// polynomial steps and the exponent-field scaling of the scalar form.
void exp_shifted_avx2(const float* s, float m, float* e, int32_t n) {
  const __m256 vm = _mm256_set1_ps(m);
  int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 t = _mm256_sub_ps(_mm256_loadu_ps(s + k), vm);
    t = _mm256_max_ps(t, _mm256_set1_ps(-88.37626f));
    t = _mm256_min_ps(t, _mm256_set1_ps(88.37626f));
    const __m256 nn = _mm256_round_ps(_mm256_mul_ps(t, _mm256_set1_ps(1.442695f)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(nn, _mm256_set1_ps(0.693359375f), t);
    r = _mm256_fmadd_ps(nn, _mm256_set1_ps(0.00021219444f), r);
    __m256 p = _mm256_set1_ps(0.00019875691f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.0013981999f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.0083334520f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.041665796f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.16666666f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    const __m256 y = _mm256_add_ps(r, _mm256_mul_ps(_mm256_mul_ps(r, r), p));
    const __m256i bits = _mm256_slli_epi32(
        _mm256_add_epi32(_mm256_cvtps_epi32(nn), _mm256_set1_epi32(127)), 23);
    const __m256 two_n = _mm256_castsi256_ps(bits);
    _mm256_storeu_ps(e + k, _mm256_add_ps(two_n, _mm256_mul_ps(two_n, y)));
  }
  for (; k < n; ++k) e[k] = fast_exp(s[k] - m);
}
