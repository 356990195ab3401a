// AVX-512 form of the activation group quantiser: the same butterflies,
// scale and rounding as quantize_activation_group_portable, sixteen values
// to a register, so the codes and the scale are the same bits.
//
// GCC 12 flags the undefined pass-through operand inside several AVX-512
// intrinsics as uninitialised; the instructions never read it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "engine/kernels/activation_quant.h"
#include "engine/kernels/activation_quant_isa.h"

namespace {

// One butterfly stage inside each register: lanes i and i + h (i's bit h
// clear) become (v_i + v_(i+h), v_i - v_(i+h)); `partner` is v with every
// lane's partner in its place and `upper` marks the lanes i + h.
inline __m512 butterfly(__m512 v, __m512 partner, __mmask16 upper) {
  return _mm512_mask_blend_ps(upper, _mm512_add_ps(v, partner), _mm512_sub_ps(partner, v));
}

// Round half away from zero after saturating to [-128, 127], as
// round_to_int8: max(y, lo) yields lo for NaN, like the scalar test.
inline __m512i round_codes(__m512 y) {
  y = _mm512_max_ps(y, _mm512_set1_ps(-128.0f));
  y = _mm512_min_ps(y, _mm512_set1_ps(127.0f));
  const __m512 t = _mm512_roundscale_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_mul_ps(_mm512_sub_ps(y, t), _mm512_set1_ps(2.0f));
  const __m512 r = _mm512_add_ps(t, _mm512_roundscale_ps(f, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
  return _mm512_cvttps_epi32(r);
}

}  // namespace

float quantize_activation_group_avx512(const float* v, int8_t* codes) {
  __m512 r[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    __m512 x = _mm512_loadu_ps(v + 16 * j);
    x = butterfly(x, _mm512_permute_ps(x, 0xB1), 0xAAAA);             // h = 1
    x = butterfly(x, _mm512_permute_ps(x, 0x4E), 0xCCCC);             // h = 2
    x = butterfly(x, _mm512_shuffle_f32x4(x, x, 0xB1), 0xF0F0);       // h = 4
    r[j] = butterfly(x, _mm512_shuffle_f32x4(x, x, 0x4E), 0xFF00);    // h = 8
  }
  // h = 16, 32, 64: whole registers.
#pragma GCC unroll 3
  for (int h = 1; h < 8; h <<= 1)
#pragma GCC unroll 4
    for (int block = 0; block < 8; block += 2 * h)
#pragma GCC unroll 4
      for (int i = block; i < block + h; ++i) {
        const __m512 a = r[i], b = r[i + h];
        r[i] = _mm512_add_ps(a, b);
        r[i + h] = _mm512_sub_ps(a, b);
      }
  const __m512 rs = _mm512_set1_ps(1.0f / __builtin_sqrtf(static_cast<float>(kQuantGroupSize)));
  __m512 mv = _mm512_setzero_ps();
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    r[j] = _mm512_mul_ps(r[j], rs);
    mv = _mm512_max_ps(_mm512_abs_ps(r[j]), mv);
  }
  const float m = _mm512_reduce_max_ps(mv);
  float scale = m * kInt8ScaleFactor;
  scale = scale > 0.0f ? scale : 1.0f;
  const __m512 vinv = _mm512_set1_ps(1.0f / scale);
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 16 * j), _mm512_cvtsepi32_epi8(round_codes(_mm512_mul_ps(r[j], vinv))));
  return scale;
}

int32_t deal_codes_avx512(const int8_t* q, int32_t planes, int8_t* out) {
  const __m512i a = _mm512_loadu_si512(q), b = _mm512_loadu_si512(q + 64);
  if (planes == 4) {
    // Byte p of each 32-bit lane is code 4k + p.
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * p), _mm512_cvtepi32_epi8(_mm512_srli_epi32(a, 8 * p)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * p + 16), _mm512_cvtepi32_epi8(_mm512_srli_epi32(b, 8 * p)));
    }
  } else {
#pragma GCC unroll 2
    for (int p = 0; p < 2; ++p) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * p), _mm512_cvtepi16_epi8(_mm512_srli_epi16(a, 8 * p)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * p + 32), _mm512_cvtepi16_epi8(_mm512_srli_epi16(b, 8 * p)));
    }
  }
  // The code sum: each signed code times an unsigned 1, four to a lane.
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i sums = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), ones, a), ones, b);
  return _mm512_reduce_add_epi32(sums);
}
