#include <immintrin.h>

#include "engine/kernels/activation_quant.h"
#include "engine/kernels/activation_quant_isa.h"
#include "engine/kernels/x86/hadamard_avx2.h"

namespace {

inline float horizontal_max(__m256 m) {
  __m128 x = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  x = _mm_max_ps(x, _mm_movehl_ps(x, x));
  x = _mm_max_ss(x, _mm_shuffle_ps(x, x, 1));
  return _mm_cvtss_f32(x);
}

// Round half away from zero after saturating to [-128, 127], as
// round_to_int8: max(y, lo) yields lo for NaN, like the scalar test.
inline __m256i round_codes(__m256 y) {
  y = _mm256_max_ps(y, _mm256_set1_ps(-128.0f));
  y = _mm256_min_ps(y, _mm256_set1_ps(127.0f));
  const __m256 t = _mm256_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 f = _mm256_mul_ps(_mm256_sub_ps(y, t), _mm256_set1_ps(2.0f));
  const __m256 r = _mm256_add_ps(t, _mm256_round_ps(f, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
  return _mm256_cvttps_epi32(r);
}

// Packs 32 int32 codes (already in [-128, 127]) into 32 bytes in order.
inline void store_codes32(__m256i a, __m256i b, __m256i c, __m256i d, int8_t* out) {
  const __m256i ab = _mm256_packs_epi32(a, b);
  const __m256i cd = _mm256_packs_epi32(c, d);
  const __m256i bytes = _mm256_packs_epi16(ab, cd);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(bytes, order));
}

inline float scale_of(float m) {
  const float scale = m * kInt8ScaleFactor;
  return scale > 0.0f ? scale : 1.0f;
}

}  // namespace

float quantize_block_int8_avx2(const float* values, int32_t n, int8_t* codes) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 mv = _mm256_setzero_ps();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) mv = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(values + i)), mv);
  float m = horizontal_max(mv);
  for (; i < n; ++i) {
    const float a = __builtin_fabsf(values[i]);
    if (a > m) m = a;
  }
  const float scale = scale_of(m);
  const float inv = 1.0f / scale;
  const __m256 vinv = _mm256_set1_ps(inv);
  i = 0;
  for (; i + 32 <= n; i += 32) {
    store_codes32(round_codes(_mm256_mul_ps(_mm256_loadu_ps(values + i), vinv)),
                  round_codes(_mm256_mul_ps(_mm256_loadu_ps(values + i + 8), vinv)),
                  round_codes(_mm256_mul_ps(_mm256_loadu_ps(values + i + 16), vinv)),
                  round_codes(_mm256_mul_ps(_mm256_loadu_ps(values + i + 24), vinv)), codes + i);
  }
  for (; i < n; ++i) codes[i] = round_to_int8(values[i] * inv);
  return scale;
}

float quantize_activation_group_avx2(const float* v, int8_t* codes) {
  __m256 r[16];
  for (int j = 0; j < 16; ++j) r[j] = _mm256_loadu_ps(v + 8 * j);
  hadamard128_registers_avx2(r);
  const __m256 rs = _mm256_set1_ps(1.0f / __builtin_sqrtf(static_cast<float>(kQuantGroupSize)));
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 mv = _mm256_setzero_ps();
  for (int j = 0; j < 16; ++j) {
    r[j] = _mm256_mul_ps(r[j], rs);
    mv = _mm256_max_ps(_mm256_andnot_ps(sign, r[j]), mv);
  }
  const float scale = scale_of(horizontal_max(mv));
  const __m256 vinv = _mm256_set1_ps(1.0f / scale);
  for (int j = 0; j < 16; j += 4) {
    store_codes32(round_codes(_mm256_mul_ps(r[j], vinv)), round_codes(_mm256_mul_ps(r[j + 1], vinv)),
                  round_codes(_mm256_mul_ps(r[j + 2], vinv)), round_codes(_mm256_mul_ps(r[j + 3], vinv)),
                  codes + 8 * j);
  }
  return scale;
}

int32_t deal_codes_avx2(const int8_t* q, int32_t planes, int8_t* out) {
  __m256i r[4];
  for (int k = 0; k < 4; ++k) r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * k));
  if (planes == 4) {
    // In each lane, dword p gathers the lane's codes 4m + p; the dwords of
    // both lanes then pair up by plane, eight codes of a plane per 64 bits.
    const __m256i by_plane = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                              0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i pair = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int k = 0; k < 4; ++k) {
      const __m256i x = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(r[k], by_plane), pair);
      const __m128i lo = _mm256_castsi256_si128(x), hi = _mm256_extracti128_si256(x, 1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * k), lo);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 32 + 8 * k), _mm_unpackhi_epi64(lo, lo));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 64 + 8 * k), hi);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 96 + 8 * k), _mm_unpackhi_epi64(hi, hi));
    }
  } else {
    // In each lane the even codes to the low 8 bytes, the odd ones to the
    // high 8; then the even halves of both lanes to the low 128 bits.
    const __m256i by_plane = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,
                                              0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    for (int k = 0; k < 4; ++k) {
      const __m256i x = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(r[k], by_plane), 0xD8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), _mm256_castsi256_si128(x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 + 16 * k), _mm256_extracti128_si256(x, 1));
    }
  }
  // The code sum: the codes moved to unsigned (c + 128), summed eight at a
  // time by the absolute differences from 0, less 128 per code.
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80)), zero = _mm256_setzero_si256();
  __m256i s = zero;
  for (int k = 0; k < 4; ++k) s = _mm256_add_epi64(s, _mm256_sad_epu8(_mm256_xor_si256(r[k], flip), zero));
  const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  const int64_t total = _mm_cvtsi128_si64(t) + _mm_extract_epi64(t, 1);
  return static_cast<int32_t>(total - 128 * 128);
}
