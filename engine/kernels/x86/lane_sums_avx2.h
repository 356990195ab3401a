// Integer lane sums shared by the AVX2 kernel files. Integer sums are exact
// in any order, so each gives the 32-bit result of a plain loop (modulo
// 2^32).
//
// Static, so that each including file keeps its own copy, built with its own
// flags: nothing compiled here can stand in for baseline code.
#pragma once

#if !defined(__AVX2__)
#error "lane_sums_avx2.h is for files built with AVX2"
#endif

#include <immintrin.h>

#include <cstdint>

// [sum(a0), sum(a1), sum(a2), sum(a3)] of the eight 32-bit lanes of each.
static inline __m128i sum8x4(__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
  const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
  return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// The sum of the eight 32-bit lanes of a.
static inline uint32_t sum8(__m256i a) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}
