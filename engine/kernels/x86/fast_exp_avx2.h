// The engine's fast exponential eight lanes at a time, and SiLU on it, for
// the instruction-set files built with AVX2 (the 8-lane forms of fast_exp and
// fast_silu in fast_math.h).
//
// The very steps of the scalar function, so every lane gives its bits: the
// clamps (maxps, then minps) send NaN to the lower bound as the scalar
// comparisons do, n is rounded to even, the reduction and the polynomial are
// fused steps, and 2^n goes straight into the exponent field.
//
// Static, so that each including file keeps its own copy, built with its own
// flags: nothing compiled here can stand in for baseline code.
#pragma once

#if !defined(__AVX2__) || !defined(__FMA__)
#error "fast_exp_avx2.h is for files built with AVX2 and FMA"
#endif

#include <immintrin.h>

static inline __m256 fast_exp8(__m256 x) {
  __m256 t = _mm256_max_ps(x, _mm256_set1_ps(-88.37626f));
  t = _mm256_min_ps(t, _mm256_set1_ps(88.37626f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(t, _mm256_set1_ps(1.442695f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), t);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(0.00021219444f), r);
  __m256 p = _mm256_set1_ps(0.00019875691f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.0013981999f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.0083334520f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.041665796f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.16666666f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
  const __m256 y = _mm256_add_ps(r, _mm256_mul_ps(_mm256_mul_ps(r, r), p));
  const __m256i e =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 two_n = _mm256_castsi256_ps(e);
  return _mm256_add_ps(two_n, _mm256_mul_ps(two_n, y));
}

// u / (e^(-u) + 1), as fast_silu.
static inline __m256 fast_silu8(__m256 u) {
  const __m256 e = fast_exp8(_mm256_sub_ps(_mm256_setzero_ps(), u));
  return _mm256_div_ps(u, _mm256_add_ps(e, _mm256_set1_ps(1.0f)));
}
