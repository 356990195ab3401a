#include <immintrin.h>

#include "engine/kernels/weight_kernels_isa.h"

namespace {

inline __m256i table(const int8_t* book, int mode) {
  alignas(16) int8_t t[16];
  for (int n = 0; n < 16; ++n) t[n] = book[mode == 0 ? n : (mode == 1 ? (n & 3) : (n >> 2))];
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

}  // namespace

void decode_group_planes_avx2(const uint8_t* codes, int32_t width, const int8_t* book, int8_t* out) {
  const __m256i nib = _mm256_set1_epi8(0x0F);
  auto store = [&](int at, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), v); };
  if (width == 4) {
    const __m256i t = table(book, 0);
    for (int half = 0; half < 2; ++half) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 32 * half));
      store(32 * half, _mm256_shuffle_epi8(t, _mm256_and_si256(c, nib)));
      store(64 + 32 * half, _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(c, 4), nib)));
    }
    return;
  }
  // Widths 2 and ternary: a nibble holds the codes of two planes.
  const __m256i t_lo = table(book, 1), t_hi = table(book, 2);
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
  const __m256i lo = _mm256_and_si256(c, nib);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(c, 4), nib);
  store(0, _mm256_shuffle_epi8(t_lo, lo));
  store(32, _mm256_shuffle_epi8(t_hi, lo));
  store(64, _mm256_shuffle_epi8(t_lo, hi));
  store(96, _mm256_shuffle_epi8(t_hi, hi));
}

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

}  // namespace

void matvec_rows_avx2(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                      int32_t rows, int32_t groups, int32_t width, const int8_t* book, const int8_t* act,
                      const float* factors, float* out) {
  const __m256i nib = _mm256_set1_epi8(0x0F);
  const __m256i t = table(book, 0), t_lo = table(book, 1), t_hi = table(book, 2);
  const int64_t group_bytes = width == 4 ? 64 : 32;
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
        const uint8_t* c = row_codes[r] + g * group_bytes;
        __m256i x = _mm256_setzero_si256();
        if (width == 4) {
          const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
          const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32));
          x = madd_piece(x, _mm256_shuffle_epi8(t, _mm256_and_si256(v0, nib)), a, 0);
          x = madd_piece(x, _mm256_shuffle_epi8(t, _mm256_and_si256(v1, nib)), a, 1);
          x = madd_piece(x, _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(v0, 4), nib)), a, 2);
          x = madd_piece(x, _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(v1, 4), nib)), a, 3);
        } else {
          const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
          const __m256i lo = _mm256_and_si256(v, nib);
          const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nib);
          x = madd_piece(x, _mm256_shuffle_epi8(t_lo, lo), a, 0);
          x = madd_piece(x, _mm256_shuffle_epi8(t_hi, lo), a, 1);
          x = madd_piece(x, _mm256_shuffle_epi8(t_lo, hi), a, 2);
          x = madd_piece(x, _mm256_shuffle_epi8(t_hi, hi), a, 3);
        }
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
