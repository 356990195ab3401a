// The weighted value sums' last step, shared by the AVX-512 attention
// kernel files: the three 7-bit plane sums put back together in 64-bit
// integers, converted and scaled exactly as the reference does.
//
// Static, so that each including file keeps its own copy, built with its own
// flags: nothing compiled here can stand in for baseline code.
#pragma once

#if !defined(__AVX512F__) || !defined(__AVX512DQ__)
#error "plane_sums_avx512.h is for files built with AVX-512"
#endif

#include <immintrin.h>

#include <cstdint>

// The three plane sums of value rows e0 .. e0+m-1 (lane i: row e0+i) put
// back together as dl + 128*dm + 16384*dh in 64-bit integers, converted to
// float, scaled by `factor` and stored to out[0 .. m-1]. A caller that has
// already joined the low and mid sums (low + 128*mid, where that fits in 32
// bits) passes them as sl with a zero sm: the same totals.
static inline void store_plane_sums(__m512i sh, __m512i sm, __m512i sl, int32_t m,
                                    __m256 factor, float* out) {
  for (int32_t half = 0; half < 2; ++half) {
    const int32_t left = m - 8 * half;
    if (left <= 0) break;
    const __m512i h64 = _mm512_cvtepi32_epi64(half ? _mm512_extracti32x8_epi32(sh, 1)
                                                   : _mm512_castsi512_si256(sh));
    const __m512i m64 = _mm512_cvtepi32_epi64(half ? _mm512_extracti32x8_epi32(sm, 1)
                                                   : _mm512_castsi512_si256(sm));
    const __m512i l64 = _mm512_cvtepi32_epi64(half ? _mm512_extracti32x8_epi32(sl, 1)
                                                   : _mm512_castsi512_si256(sl));
    const __m512i total = _mm512_add_epi64(
        l64, _mm512_add_epi64(_mm512_slli_epi64(m64, 7), _mm512_slli_epi64(h64, 14)));
    const __m256 r = _mm256_mul_ps(_mm512_cvtepi64_ps(total), factor);
    const __mmask8 mk = left >= 8 ? __mmask8(0xff) : __mmask8((1u << left) - 1);
    _mm256_mask_storeu_ps(out + 8 * half, mk, r);
  }
}
