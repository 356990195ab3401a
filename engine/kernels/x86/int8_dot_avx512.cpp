// GCC 12 flags the undefined pass-through operand inside several AVX-512
// intrinsics as uninitialised; the instructions never read it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "engine/kernels/int8_dot_isa.h"
#include "engine/kernels/x86/lane_sums_avx512.h"

// vpdpbusd multiplies unsigned by signed bytes. For signed a and b,
// sum((a + 128) * b) - 128 * sum(b) = sum(a * b); a + 128 is a XOR 0x80 read
// as unsigned, which is exact for every a including -128. The instruction
// adds without saturation, and the correction is taken modulo 2^32, so the
// result is the exact 32-bit sum.

int32_t dot_int8_vnni(const int8_t* a, const int8_t* b, int32_t length) {
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i acc = _mm512_setzero_si512();
  __m512i corr = _mm512_setzero_si512();
  for (int32_t i = 0; i < length; i += 64) {
    const __mmask64 m = byte_mask64(length - i);
    const __m512i va = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, a + i), bias);
    const __m512i vb = _mm512_maskz_loadu_epi8(m, b + i);
    acc = _mm512_dpbusd_epi32(acc, va, vb);
    corr = _mm512_dpbusd_epi32(corr, bias, vb);
  }
  return static_cast<int32_t>(sum_lanes_epi32(acc) - sum_lanes_epi32(corr));
}

void dot_int8_4rows_vnni(const int8_t* x, const int8_t* r0, const int8_t* r1, const int8_t* r2,
                         const int8_t* r3, int32_t length, int32_t* out) {
  // The rows take the bias, so the one correction is 128 * sum(x).
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0, corr = a0;
  for (int32_t i = 0; i < length; i += 64) {
    const __mmask64 m = byte_mask64(length - i);
    const __m512i vx = _mm512_maskz_loadu_epi8(m, x + i);
    a0 = _mm512_dpbusd_epi32(a0, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, r0 + i), bias), vx);
    a1 = _mm512_dpbusd_epi32(a1, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, r1 + i), bias), vx);
    a2 = _mm512_dpbusd_epi32(a2, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, r2 + i), bias), vx);
    a3 = _mm512_dpbusd_epi32(a3, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, r3 + i), bias), vx);
    corr = _mm512_dpbusd_epi32(corr, bias, vx);
  }
  const uint32_t c = sum_lanes_epi32(corr);
  out[0] = static_cast<int32_t>(sum_lanes_epi32(a0) - c);
  out[1] = static_cast<int32_t>(sum_lanes_epi32(a1) - c);
  out[2] = static_cast<int32_t>(sum_lanes_epi32(a2) - c);
  out[3] = static_cast<int32_t>(sum_lanes_epi32(a3) - c);
}

uint32_t vnni_register_loop(int64_t iterations) {
  // Enough independent chains to cover the instruction's latency.
  constexpr int chains = 24;
  __m512i acc[chains];
  for (int i = 0; i < chains; ++i) acc[i] = _mm512_set1_epi32(i);
  const __m512i a = _mm512_set1_epi8(3), b = _mm512_set1_epi8(-5);
  for (int64_t it = 0; it < iterations; ++it) {
    for (int i = 0; i < chains; ++i) acc[i] = _mm512_dpbusd_epi32(acc[i], a, b);
    __asm__ volatile("" : "+v"(acc[0]));
  }
  __m512i s = acc[0];
  for (int i = 1; i < chains; ++i) s = _mm512_add_epi32(s, acc[i]);
  return sum_lanes_epi32(s);
}
