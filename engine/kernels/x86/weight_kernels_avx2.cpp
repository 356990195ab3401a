#include <immintrin.h>

#include "engine/kernels/weight_kernels_isa.h"

namespace {

inline __m256i table(const int8_t* book, int mode) {
  alignas(16) int8_t t[16];
  for (int n = 0; n < 16; ++n) t[n] = book[mode == 0 ? n : (mode == 1 ? (n & 3) : (n >> 2))];
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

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


// Lookup tables and masks of one call.
struct PieceTables {
  __m256i book, book_lo2, book_hi2;  // entry n: book[n], book[n & 3], book[n >> 2]
  __m256i lo_code, hi_code;          // width 1: book[0], book[1]
  __m256i bytes1[2], bits0, bits1;   // width 1: code byte and bit of each plane position
  __m256i bytes3;                    // width 3: the 24-bit words, one per dword
};

PieceTables piece_tables(const int8_t* book) {
  PieceTables t;
  t.book = table(book, 0);
  t.book_lo2 = table(book, 1);
  t.book_hi2 = table(book, 2);
  t.lo_code = _mm256_set1_epi8(book[0]);
  t.hi_code = _mm256_set1_epi8(book[1]);
  // Width 1: plane position k (32 per register, piece h covering positions
  // 32h .. 32h+31) reads byte k / 4 of the group's 16 code bytes, bit
  // 2 (k mod 4) for plane 0 and the bit above it for plane 1.
  alignas(32) uint8_t idx[2][32], m0[32], m1[32], b3[32];
  for (int h = 0; h < 2; ++h)
    for (int k = 0; k < 32; ++k) idx[h][k] = static_cast<uint8_t>((32 * h + k) / 4);
  for (int k = 0; k < 32; ++k) {
    m0[k] = static_cast<uint8_t>(1u << (2 * (k % 4)));
    m1[k] = static_cast<uint8_t>(1u << (2 * (k % 4) + 1));
  }
  // Width 3: half h of a group (words 8h .. 8h+7) is loaded as 16 bytes at
  // 24h into the lower lane and 16 bytes at 24h + 8 into the upper one;
  // dword j of the lane gets the three bytes of its word, the fourth zero.
  for (int lane = 0; lane < 2; ++lane)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k)
        b3[16 * lane + 4 * j + k] = static_cast<uint8_t>(k < 3 ? 4 * lane + 3 * j + k : 0x80);
  for (int h = 0; h < 2; ++h) t.bytes1[h] = _mm256_load_si256(reinterpret_cast<const __m256i*>(idx[h]));
  t.bits0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(m0));
  t.bits1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(m1));
  t.bytes3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b3));
  return t;
}

// The codes of half a 3-bit group (24 bytes, words 0 .. 7 of the half at c):
// dword m of p holds the codes of values 8m, 8m+2, 8m+4, 8m+6 of the half
// (bits 0, 6, 12, 18 of word m), dword m of q those of 8m+1, 8m+3, 8m+5,
// 8m+7 (bits 3, 9, 15, 21), each moved to the low bits of its byte: the
// half's plane 0 and plane 1 positions.
inline void decode3_half(const uint8_t* c, const PieceTables& t, __m256i& p, __m256i& q) {
  const __m256i raw = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(c + 8),
                                          reinterpret_cast<const __m128i*>(c));
  const __m256i w = _mm256_shuffle_epi8(raw, t.bytes3);
  const __m256i m1 = _mm256_set1_epi32(0x700), m2 = _mm256_set1_epi32(0x70000), m3 = _mm256_set1_epi32(0x7000000);
  const __m256i low = _mm256_set1_epi32(7);
  p = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(w, low), _mm256_and_si256(_mm256_slli_epi32(w, 2), m1)),
                      _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(w, 4), m2),
                                      _mm256_and_si256(_mm256_slli_epi32(w, 6), m3)));
  q = _mm256_or_si256(
      _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(w, 3), low), _mm256_and_si256(_mm256_srli_epi32(w, 1), m1)),
      _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(w, 1), m2), _mm256_and_si256(_mm256_slli_epi32(w, 3), m3)));
}

// One group's 128 weights as book entries in four 32-value pieces, piece k
// matching bytes 32k .. 32k+31 of the activation group in the plane layout
// of the width.
template <int Width>
inline void decode_pieces(const uint8_t* c, const PieceTables& t, __m256i* w) {
  const __m256i nib = _mm256_set1_epi8(0x0F);
  if constexpr (Width == 4) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32));
    w[0] = _mm256_shuffle_epi8(t.book, _mm256_and_si256(v0, nib));
    w[1] = _mm256_shuffle_epi8(t.book, _mm256_and_si256(v1, nib));
    w[2] = _mm256_shuffle_epi8(t.book, _mm256_and_si256(_mm256_srli_epi16(v0, 4), nib));
    w[3] = _mm256_shuffle_epi8(t.book, _mm256_and_si256(_mm256_srli_epi16(v1, 4), nib));
  } else if constexpr (Width == 2) {  // and ternary: a nibble holds the codes of two planes
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    const __m256i lo = _mm256_and_si256(v, nib);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nib);
    w[0] = _mm256_shuffle_epi8(t.book_lo2, lo);
    w[1] = _mm256_shuffle_epi8(t.book_hi2, lo);
    w[2] = _mm256_shuffle_epi8(t.book_lo2, hi);
    w[3] = _mm256_shuffle_epi8(t.book_hi2, hi);
  } else if constexpr (Width == 3) {
    __m256i p0, q0, p1, q1;
    decode3_half(c, t, p0, q0);
    decode3_half(c + 24, t, p1, q1);
    w[0] = _mm256_shuffle_epi8(t.book, p0);
    w[1] = _mm256_shuffle_epi8(t.book, p1);
    w[2] = _mm256_shuffle_epi8(t.book, q0);
    w[3] = _mm256_shuffle_epi8(t.book, q1);
  } else {  // 1 bit
    const __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    for (int h = 0; h < 2; ++h) {
      const __m256i b = _mm256_shuffle_epi8(v, t.bytes1[h]);
      w[h] = _mm256_blendv_epi8(t.lo_code, t.hi_code, _mm256_cmpeq_epi8(_mm256_and_si256(b, t.bits0), t.bits0));
      w[2 + h] = _mm256_blendv_epi8(t.lo_code, t.hi_code, _mm256_cmpeq_epi8(_mm256_and_si256(b, t.bits1), t.bits1));
    }
  }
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
