// The engine's fast exponential sixteen lanes at a time, and SiLU on it, for
// the instruction-set files built with AVX-512 (the 16-lane forms of
// fast_exp and fast_silu in fast_math.h).
//
// The very steps of fast_exp8 (fast_exp_avx2.h) and of the scalar function,
// so every lane gives their bits: the clamps (max, then min) send NaN to the
// lower bound, n is rounded to even, the reduction and the polynomial are
// fused steps, and 2^n goes straight into the exponent field.
//
// Static, so that each including file keeps its own copy, built with its own
// flags: nothing compiled here can stand in for baseline code.
#pragma once

#if !defined(__AVX512F__)
#error "fast_exp_avx512.h is for files built with AVX-512"
#endif

#include <immintrin.h>

static inline __m512 fast_exp16(__m512 x) {
  __m512 t = _mm512_max_ps(x, _mm512_set1_ps(-88.37626f));
  t = _mm512_min_ps(t, _mm512_set1_ps(88.37626f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(t, _mm512_set1_ps(1.442695f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), t);
  r = _mm512_fmadd_ps(n, _mm512_set1_ps(0.00021219444f), r);
  __m512 p = _mm512_set1_ps(0.00019875691f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.0013981999f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.0083334520f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.041665796f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.16666666f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  const __m512 y = _mm512_add_ps(r, _mm512_mul_ps(_mm512_mul_ps(r, r), p));
  const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  const __m512 two_n = _mm512_castsi512_ps(e);
  return _mm512_add_ps(two_n, _mm512_mul_ps(two_n, y));
}

// u / (e^(-u) + 1), as fast_silu8.
static inline __m512 fast_silu16(__m512 u) {
  const __m512 e = fast_exp16(_mm512_sub_ps(_mm512_setzero_ps(), u));
  return _mm512_div_ps(u, _mm512_add_ps(e, _mm512_set1_ps(1.0f)));
}
