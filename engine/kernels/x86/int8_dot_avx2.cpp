/*
 * Computes an int8 dot product modulo 2^32, sixteen widened pairs per step, then a scalar tail.
 */
#include <immintrin.h>

#include "engine/kernels/int8_dot_isa.h"
#include "engine/kernels/x86/lane_sums_avx2.h"

int32_t dot_int8_avx2(const int8_t* a, const int8_t* b, int32_t length) {
  __m256i acc = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const __m256i va = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i vb = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    // A pair sum is at most 2 * 16384, so madd cannot overflow.
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(va, vb));
  }
  // Unsigned, so the tail wraps modulo 2^32 where signed overflow would be undefined.
  uint32_t total = sum8(acc);
  for (; i < length; ++i) total += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * b[i]);
  return static_cast<int32_t>(total);
}
