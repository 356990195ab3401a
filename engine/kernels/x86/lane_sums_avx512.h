// Integer lane sums and byte masks shared by the AVX-512 kernel files.
// Integer sums are exact in any order, so every reduction here gives the
// same 32-bit result as a plain loop (modulo 2^32).
//
// Static, so that each including file keeps its own copy, built with its own
// flags: nothing compiled here can stand in for baseline code.
#pragma once

#if !defined(__AVX512F__) || !defined(__AVX512BW__)
#error "lane_sums_avx512.h is for files built with AVX-512"
#endif

#include <immintrin.h>

#include <cstdint>

// Upper half of a 512-bit register, without the extract intrinsics (whose
// undefined pass-through operand trips GCC's uninitialised-use warnings).
static inline __m256i upper_half_epi32(__m512i v) {
  return _mm512_castsi512_si256(_mm512_shuffle_i64x2(v, v, 0xEE));
}

// The four 128-bit blocks of v added lane by lane.
static inline __m128i sum_blocks_epi32(__m512i v) {
  const __m256i y = _mm256_add_epi32(_mm512_castsi512_si256(v), upper_half_epi32(v));
  return _mm_add_epi32(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
}

// Sum of the 16 lanes, modulo 2^32.
static inline uint32_t sum_lanes_epi32(__m512i v) {
  __m128i x = sum_blocks_epi32(v);
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

// Four accumulators to their four sums [s(a0), s(a1), s(a2), s(a3)].
static inline __m128i sum_lanes_4x_epi32(__m512i a0, __m512i a1, __m512i a2, __m512i a3) {
  const __m512i s01 = _mm512_add_epi32(_mm512_unpacklo_epi32(a0, a1), _mm512_unpackhi_epi32(a0, a1));
  const __m512i s23 = _mm512_add_epi32(_mm512_unpacklo_epi32(a2, a3), _mm512_unpackhi_epi32(a2, a3));
  return sum_blocks_epi32(
      _mm512_add_epi32(_mm512_unpacklo_epi64(s01, s23), _mm512_unpackhi_epi64(s01, s23)));
}

// The first steps of summing the lanes of several accumulators at once. In
// each 128-bit block, add_pairs32's lanes 0 and 2 hold partial sums of a's
// lanes and lanes 1 and 3 of b's; add_pairs64's lanes 0-1 hold a's and
// lanes 2-3 b's.
static inline __m512i add_pairs32(__m512i a, __m512i b) {
  return _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
}

static inline __m512i add_pairs64(__m512i a, __m512i b) {
  return _mm512_add_epi32(_mm512_unpacklo_epi64(a, b), _mm512_unpackhi_epi64(a, b));
}

// Sixteen accumulators to their sums: lane i of the result is the sum of
// v[i]'s 16 lanes, modulo 2^32.
static inline __m512i sum_lanes_16x_epi32(const __m512i* v) {
  __m512i u[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    // Each 128-bit block: partial sums of v[4j], v[4j+1], v[4j+2], v[4j+3].
    u[j] = add_pairs64(add_pairs32(v[4 * j], v[4 * j + 1]), add_pairs32(v[4 * j + 2], v[4 * j + 3]));
  }
  const __m512i w = _mm512_add_epi32(_mm512_shuffle_i32x4(u[0], u[1], 0x88),
                                     _mm512_shuffle_i32x4(u[0], u[1], 0xDD));
  const __m512i x = _mm512_add_epi32(_mm512_shuffle_i32x4(u[2], u[3], 0x88),
                                     _mm512_shuffle_i32x4(u[2], u[3], 0xDD));
  return _mm512_add_epi32(_mm512_shuffle_i32x4(w, x, 0x88), _mm512_shuffle_i32x4(w, x, 0xDD));
}

// Mask of the first `count` bytes of a 64-byte step (all of them from 64).
static inline __mmask64 byte_mask64(int32_t count) {
  return count >= 64 ? ~__mmask64(0) : ((__mmask64(1) << count) - 1);
}
