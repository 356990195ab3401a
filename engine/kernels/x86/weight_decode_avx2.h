// Decoding of group-quantised codes into int8 book entries for the AVX2
// kernels: four 32-value pieces per group, piece k matching bytes 32k ..
// 32k+31 of the one-token activation plane layout of the width (planes 0
// and 1 of 64 values for widths 4, 3 and 1; planes 0 .. 3 of 32 values for
// widths 2 and ternary), and the same values in natural order. Shared by
// the many-token products and the one-token rows of widths 4, 2 and
// ternary (weight_kernels_avx2.cpp decodes its 3-bit and 1-bit rows in an
// order of its own).
//
// Static, so that each including file keeps its own copy, built with its own
// flags: nothing compiled here can stand in for baseline code.
#pragma once

#if !defined(__AVX2__)
#error "weight_decode_avx2.h is for files built with AVX2"
#endif

#include <immintrin.h>

#include <cstdint>

// The 16 entries book[n] (mode 0), book[n & 3] (1) or book[n >> 2] (2) in
// both 128-bit lanes.
static inline __m256i book_table(const int8_t* book, int mode) {
  alignas(16) int8_t t[16];
  for (int n = 0; n < 16; ++n) t[n] = book[mode == 0 ? n : (mode == 1 ? (n & 3) : (n >> 2))];
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

// Lookup tables and masks of one call.
struct PieceTables {
  __m256i book, book_lo2, book_hi2;  // entry n: book[n], book[n & 3], book[n >> 2]
  __m256i lo_code, hi_code;          // width 1: book[0], book[1]
  __m256i bytes1[2], bits0, bits1;   // width 1: code byte and bit of each plane position
  __m256i bytes3;                    // width 3: the 24-bit words, one per dword
};

static inline PieceTables piece_tables(const int8_t* book) {
  PieceTables t;
  t.book = book_table(book, 0);
  t.book_lo2 = book_table(book, 1);
  t.book_hi2 = book_table(book, 2);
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
static inline void decode3_half(const uint8_t* c, const PieceTables& t, __m256i& p, __m256i& q) {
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

// Width 4 from the group's two 32-byte code registers.
static inline void decode_codes4(__m256i v0, __m256i v1, const PieceTables& t, __m256i* w) {
  const __m256i nib = _mm256_set1_epi8(0x0F);
  w[0] = _mm256_shuffle_epi8(t.book, _mm256_and_si256(v0, nib));
  w[1] = _mm256_shuffle_epi8(t.book, _mm256_and_si256(v1, nib));
  w[2] = _mm256_shuffle_epi8(t.book, _mm256_and_si256(_mm256_srli_epi16(v0, 4), nib));
  w[3] = _mm256_shuffle_epi8(t.book, _mm256_and_si256(_mm256_srli_epi16(v1, 4), nib));
}

// Width 2 and ternary from the group's 32-byte code register: a nibble
// holds the codes of two planes.
static inline void decode_codes2(__m256i v, const PieceTables& t, __m256i* w) {
  const __m256i nib = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(v, nib);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nib);
  w[0] = _mm256_shuffle_epi8(t.book_lo2, lo);
  w[1] = _mm256_shuffle_epi8(t.book_hi2, lo);
  w[2] = _mm256_shuffle_epi8(t.book_lo2, hi);
  w[3] = _mm256_shuffle_epi8(t.book_hi2, hi);
}

// One group's 128 weights as book entries in four 32-value pieces, piece k
// matching bytes 32k .. 32k+31 of the activation group in the plane layout
// of the width.
template <int Width>
static inline void decode_pieces(const uint8_t* c, const PieceTables& t, __m256i* w) {
  if constexpr (Width == 4) {
    decode_codes4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)),
                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32)), t, w);
  } else if constexpr (Width == 2) {
    decode_codes2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)), t, w);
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

// One group's 128 book entries in natural order (value i at byte i) from
// its pieces.
template <int Width>
static inline void decode_natural_group(const uint8_t* c, const PieceTables& t, int8_t* out) {
  __m256i w[4];
  decode_pieces<Width>(c, t, w);
  auto store = [&](int at, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), v); };
  if constexpr (Width == 2) {
    // Value 4k + p is byte k of piece p.
    const __m256i x0 = _mm256_unpacklo_epi8(w[0], w[1]), y0 = _mm256_unpacklo_epi8(w[2], w[3]);
    const __m256i x1 = _mm256_unpackhi_epi8(w[0], w[1]), y1 = _mm256_unpackhi_epi8(w[2], w[3]);
    const __m256i a = _mm256_unpacklo_epi16(x0, y0), b = _mm256_unpackhi_epi16(x0, y0);
    const __m256i c2 = _mm256_unpacklo_epi16(x1, y1), d = _mm256_unpackhi_epi16(x1, y1);
    store(0, _mm256_permute2x128_si256(a, b, 0x20));
    store(32, _mm256_permute2x128_si256(c2, d, 0x20));
    store(64, _mm256_permute2x128_si256(a, b, 0x31));
    store(96, _mm256_permute2x128_si256(c2, d, 0x31));
  } else {
    // Value 2k + p is byte k of plane p: pieces 0 and 2 hold values 0 .. 63,
    // pieces 1 and 3 values 64 .. 127.
    for (int h = 0; h < 2; ++h) {
      const __m256i lo = _mm256_unpacklo_epi8(w[h], w[2 + h]), hi = _mm256_unpackhi_epi8(w[h], w[2 + h]);
      store(64 * h, _mm256_permute2x128_si256(lo, hi, 0x20));
      store(64 * h + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
  }
}
