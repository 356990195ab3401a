#include <immintrin.h>

#include "engine/kernels/batch_matmul_isa.h"
#include "engine/kernels/x86/lane_sums_avx2.h"
#include "engine/kernels/x86/weight_decode_avx2.h"

namespace {

template <int Width>
void decode_natural_groups(const uint8_t* codes, const int8_t* book, int8_t* out, int32_t groups) {
  const PieceTables tables = piece_tables(book);
  for (int32_t g = 0; g < groups; ++g)
    decode_natural_group<Width>(codes + static_cast<int64_t>(g) * (Width * 16), tables, out + static_cast<int64_t>(g) * 128);
}

}  // namespace

void decode_natural_avx2(const uint8_t* codes, int32_t width, const int8_t* book, int8_t* out, int32_t groups) {
  switch (width) {
    case 4: decode_natural_groups<4>(codes, book, out, groups); break;
    case 3: decode_natural_groups<3>(codes, book, out, groups); break;
    case 2:
    case 5: decode_natural_groups<2>(codes, book, out, groups); break;
    case 1: decode_natural_groups<1>(codes, book, out, groups); break;
    default: break;
  }
}

namespace {

inline __m256i widen16(const int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m256i load16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// The four rows' sums a of one token: a[r] = fma(float(d[r]), f * h4[r], a[r]).
inline __m128 add_group(__m128 a, __m128i d, float f, const float* h4) {
  return _mm_fmadd_ps(_mm_cvtepi32_ps(d), _mm_mul_ps(_mm_set1_ps(f), _mm_loadu_ps(h4)), a);
}

}  // namespace

void matmul_block_widening_avx2(const int8_t* decoded, int64_t row_len, const float* h4, int32_t groups,
                                const int8_t* act, int64_t token_stride, const float* factors, int32_t n,
                                float* acc, int16_t* widened) {
  // The four rows widened to 16 bits once, group by group: group g's row r
  // at widened + (4g + r) * 128.
  for (int32_t g = 0; g < groups; ++g)
    for (int r = 0; r < 4; ++r)
      for (int i = 0; i < 128; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(widened + (4 * g + r) * 128 + i),
                            widen16(decoded + r * row_len + 128 * g + i));
  int32_t t = 0;
  for (; t + 2 <= n; t += 2) {
    const int8_t* x0 = act + t * token_stride;
    const int8_t* x1 = x0 + token_stride;
    const float* f0 = factors + static_cast<int64_t>(t) * groups;
    const float* f1 = f0 + groups;
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
    for (int32_t g = 0; g < groups; ++g) {
      const int16_t* w = widened + 4 * g * 128;
      __m256i s00 = _mm256_setzero_si256(), s01 = s00, s02 = s00, s03 = s00;
      __m256i s10 = s00, s11 = s00, s12 = s00, s13 = s00;
      for (int i = 0; i < 128; i += 16) {
        const __m256i u = widen16(x0 + 128 * g + i), v = widen16(x1 + 128 * g + i);
        const __m256i w0 = load16(w + i), w1 = load16(w + 128 + i), w2 = load16(w + 256 + i),
                      w3 = load16(w + 384 + i);
        s00 = _mm256_add_epi32(s00, _mm256_madd_epi16(u, w0));
        s01 = _mm256_add_epi32(s01, _mm256_madd_epi16(u, w1));
        s02 = _mm256_add_epi32(s02, _mm256_madd_epi16(u, w2));
        s03 = _mm256_add_epi32(s03, _mm256_madd_epi16(u, w3));
        s10 = _mm256_add_epi32(s10, _mm256_madd_epi16(v, w0));
        s11 = _mm256_add_epi32(s11, _mm256_madd_epi16(v, w1));
        s12 = _mm256_add_epi32(s12, _mm256_madd_epi16(v, w2));
        s13 = _mm256_add_epi32(s13, _mm256_madd_epi16(v, w3));
      }
      a0 = add_group(a0, sum8x4(s00, s01, s02, s03), f0[g], h4 + 4 * g);
      a1 = add_group(a1, sum8x4(s10, s11, s12, s13), f1[g], h4 + 4 * g);
    }
    _mm_storeu_ps(acc + 4 * t, a0);
    _mm_storeu_ps(acc + 4 * t + 4, a1);
  }
  for (; t < n; ++t) {
    const int8_t* x = act + t * token_stride;
    const float* f = factors + static_cast<int64_t>(t) * groups;
    __m128 a = _mm_setzero_ps();
    for (int32_t g = 0; g < groups; ++g) {
      const int16_t* w = widened + 4 * g * 128;
      __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
      for (int i = 0; i < 128; i += 16) {
        const __m256i u = widen16(x + 128 * g + i);
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(u, load16(w + i)));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(u, load16(w + 128 + i)));
        s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(u, load16(w + 256 + i)));
        s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(u, load16(w + 384 + i)));
      }
      a = add_group(a, sum8x4(s0, s1, s2, s3), f[g], h4 + 4 * g);
    }
    _mm_storeu_ps(acc + 4 * t, a);
  }
}
