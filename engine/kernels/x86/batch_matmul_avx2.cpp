/*
 * Unpacks weight codes to signed bytes in groups of 128, and multiplies four such rows by the int8
 * activations of n tokens. The product first sign-extends the rows into the caller's 16-bit
 * buffer, so that this work is done once and not per token, then takes the tokens two at a time.
 * Each group yields an exact integer sum, which is scaled by a token factor and a row factor and
 * added to a float total.
 */
#include <immintrin.h>

#include "engine/kernels/batch_matmul_isa.h"
#include "engine/kernels/x86/lane_sums_avx2.h"
#include "engine/kernels/x86/weight_decode_avx2.h"

namespace {

// A group is 128 codes of Width bits, so it takes Width * 16 bytes in and 128 bytes out: 48 bytes
// in at Width 3.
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
    // Width 5 takes the 2-bit path too, so its groups also advance codes by 32 bytes.
    case 2:
    case 5: decode_natural_groups<2>(codes, book, out, groups); break;
    case 1: decode_natural_groups<1>(codes, book, out, groups); break;
    // Any other width returns with out unwritten.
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

// Tokens t0 .. t0 + T - 1 against the four widened rows: each group's
// 4T sums in registers (the loops unrolled by pragma, so that GCC's -O2
// keeps them there), then each token's four rows' group step.
template <int T>
inline void widened_block_tokens(const int16_t* widened, int32_t groups, const int8_t* act, int64_t token_stride,
                                 const float* factors, const float* h4, int32_t t0, float* acc) {
  __m128 a[T];
  const int8_t* x0 = act + t0 * token_stride;
#pragma GCC unroll 2
  for (int t = 0; t < T; ++t) a[t] = _mm_setzero_ps();
  for (int32_t g = 0; g < groups; ++g) {
    const int8_t* xg = x0 + 128 * g;
    const int16_t* w = widened + 4 * g * 128;
    __m256i s[T][4];
#pragma GCC unroll 2
    for (int t = 0; t < T; ++t)
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) s[t][r] = _mm256_setzero_si256();
    for (int i = 0; i < 128; i += 16) {
      __m256i x[T];
#pragma GCC unroll 2
      for (int t = 0; t < T; ++t) x[t] = widen16(xg + t * token_stride + i);
      __m256i wr[4];
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) wr[r] = load16(w + 128 * r + i);
#pragma GCC unroll 2
      // madd adds neighbouring products, turning 16 into 8 lanes. Over the group a lane gathers 16
      // products, at most 16 * 128 * 128 = 262144 in size, so 32 bits cannot overflow.
      for (int t = 0; t < T; ++t)
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) s[t][r] = _mm256_add_epi32(s[t][r], _mm256_madd_epi16(x[t], wr[r]));
    }
#pragma GCC unroll 2
    // A full group sum is at most 128 * 128 * 128 = 2^21 in size, below 2^24, so its conversion to
    // float is exact.
    for (int t = 0; t < T; ++t)
      a[t] = add_group(a[t], sum8x4(s[t][0], s[t][1], s[t][2], s[t][3]),
                       factors[static_cast<int64_t>(t0 + t) * groups + g], h4 + 4 * g);
  }
#pragma GCC unroll 2
  // The totals began at zero, so this overwrites acc and does not add to it.
  for (int t = 0; t < T; ++t) _mm_storeu_ps(acc + 4 * (t0 + t), a[t]);
}

}  // namespace

// The caller provides widened with room for 512 * groups values, and acc with 4 * n floats, four
// per token.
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
  // A pair keeps eight sums, two activations and four rows live, 14 of the 16 vector registers.
  // With n = 5 the pairs start at 0 and 2, and token 4 goes alone.
  for (; t + 2 <= n; t += 2) widened_block_tokens<2>(widened, groups, act, token_stride, factors, h4, t, acc);
  if (t < n) widened_block_tokens<1>(widened, groups, act, token_stride, factors, h4, t, acc);
}
