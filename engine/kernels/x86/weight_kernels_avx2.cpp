#include <immintrin.h>

#include "engine/kernels/weight_kernels_isa.h"
#include "engine/kernels/x86/weight_decode_avx2.h"

namespace {

// The 128 activation codes of one group widened to 16 bits, in the order
// the weight pieces below meet them: piece k covers bytes 32k .. 32k+31.
struct WideGroup {
  __m256i lo[4], hi[4];
};

inline WideGroup widen_group(const int8_t* a) {
  WideGroup w;
  for (int k = 0; k < 4; ++k) {
    w.lo[k] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 32 * k)));
    w.hi[k] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 32 * k + 16)));
  }
  return w;
}

inline __m256i madd_piece(__m256i acc, __m256i w, const WideGroup& a, int k) {
  acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(w)), a.lo[k]));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(w, 1)), a.hi[k]));
}

// [sum(a0), sum(a1), sum(a2), sum(a3)].
inline __m128i sum8x4(__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
  const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
  return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}


template <int Width>
void rows_avx2(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
               int32_t rows, int32_t groups, const int8_t* book, const int8_t* act, const float* factors,
               float* out) {
  const PieceTables tables = piece_tables(book);
  constexpr int64_t group_bytes = Width * 16;
  for (int32_t r0 = 0; r0 < rows; r0 += 4) {
    const int32_t count = rows - r0 < 4 ? rows - r0 : 4;
    const uint8_t* row_codes[4];
    const uint8_t* row_scales[4];
    for (int r = 0; r < 4; ++r) {
      const int rr = r0 + (r < count ? r : 0);  // missing rows repeat the first; dropped
      row_codes[r] = codes + rr * row_stride;
      row_scales[r] = scales + 2 * rr * scale_stride;
    }
    __m128 acc = _mm_setzero_ps();
    for (int32_t g = 0; g < groups; ++g) {
      const WideGroup a = widen_group(act + static_cast<int64_t>(g) * 128);
      __m256i s[4];
      for (int r = 0; r < 4; ++r) {
        __m256i w[4];
        decode_pieces<Width>(row_codes[r] + g * group_bytes, tables, w);
        __m256i x = _mm256_setzero_si256();
        for (int k = 0; k < 4; ++k) x = madd_piece(x, w[k], a, k);
        s[r] = x;
      }
      const __m128i d = sum8x4(s[0], s[1], s[2], s[3]);
      const __m128i h16 = _mm_setr_epi16(
          static_cast<short>(row_scales[0][2 * g] | (row_scales[0][2 * g + 1] << 8)),
          static_cast<short>(row_scales[1][2 * g] | (row_scales[1][2 * g + 1] << 8)),
          static_cast<short>(row_scales[2][2 * g] | (row_scales[2][2 * g + 1] << 8)),
          static_cast<short>(row_scales[3][2 * g] | (row_scales[3][2 * g + 1] << 8)), 0, 0, 0, 0);
      const __m128 f = _mm_mul_ps(_mm_set1_ps(factors[g]), _mm_cvtph_ps(h16));
      acc = _mm_fmadd_ps(_mm_cvtepi32_ps(d), f, acc);
    }
    alignas(16) float res[4];
    _mm_store_ps(res, acc);
    for (int r = 0; r < count; ++r) out[r0 + r] = res[r];
  }
}

}  // namespace

void matvec_rows_avx2(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                      int32_t rows, int32_t groups, int32_t width, const int8_t* book, const int8_t* act,
                      const float* factors, float* out) {
  switch (width) {
    case 4: rows_avx2<4>(codes, row_stride, scales, scale_stride, rows, groups, book, act, factors, out); break;
    case 2:
    case 5: rows_avx2<2>(codes, row_stride, scales, scale_stride, rows, groups, book, act, factors, out); break;
    case 3: rows_avx2<3>(codes, row_stride, scales, scale_stride, rows, groups, book, act, factors, out); break;
    case 1: rows_avx2<1>(codes, row_stride, scales, scale_stride, rows, groups, book, act, factors, out); break;
    default:
      for (int32_t r = 0; r < rows; ++r) out[r] = 0.0f;
  }
}
