// Decoding of group-quantised codes into biased int8 book entries for the
// AVX-512 kernels, in the one-token activation plane layout of the width:
// two 64-value registers w0 and w1 holding planes 0 and 1 (widths 4, 3, 1:
// values 2k and 2k+1 at position k), or planes 0|1 and 2|3 (widths 2 and
// ternary: values 4k+p at position 32p+k). Each entry is the book entry
// plus 128, the unsigned operand of vpdpbusd; the caller corrects each
// group's sum by 128 times the sum of the activation codes it met. Shared
// by the one-token and the many-token products, so both decode alike.
//
// Static, so that each including file keeps its own copy, built with its own
// flags: nothing compiled here can stand in for baseline code.
#pragma once

#if !defined(__AVX512F__) || !defined(__AVX512BW__)
#error "weight_decode_avx512.h is for files built with AVX-512"
#endif

#include <immintrin.h>

#include <cstdint>

// The 16 entries book[n] (mode 0), book[n & 3] (1) or book[n >> 2] (2),
// each plus 128, in every 128-bit lane.
static inline __m512i biased_book_table(const int8_t* book, int mode) {
  alignas(16) uint8_t t[16];
  for (int n = 0; n < 16; ++n) {
    const int idx = mode == 0 ? n : (mode == 1 ? (n & 3) : (n >> 2));
    t[n] = static_cast<uint8_t>(book[idx] + 128);
  }
  return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

// Lookup tables and masks of one book for code width `width` (2 also for
// ternary), built once per call; the other widths' fields are left zero.
struct DecodeTables {
  __m512i tab_a, index1, mask0, mask1, lo_code, hi_code, tab_lo2, tab_hi2;
  __m512i tab_pair2;       // width 2: book[n & 3] in the lower 256 bits, book[n >> 2] in the upper
  __m512i words3, bytes3;  // width 3: the 24-bit words of a group, one per dword
};

static inline DecodeTables decode_tables(const int8_t* book, int width) {
  DecodeTables t{};
  if (width == 4 || width == 3) t.tab_a = biased_book_table(book, 0);
  if (width == 1) {
    // Width 1: byte m of a group's codes feeds plane positions 4m..4m+3;
    // plane 0 tests bits 0, 2, 4, 6 and plane 1 bits 1, 3, 5, 7.
    alignas(64) uint8_t idx[64], m0[64], m1[64];
    for (int p = 0; p < 64; ++p) {
      idx[p] = static_cast<uint8_t>(p / 4);
      m0[p] = static_cast<uint8_t>(1u << (2 * (p % 4)));
      m1[p] = static_cast<uint8_t>(1u << (2 * (p % 4) + 1));
    }
    t.index1 = _mm512_load_si512(idx);
    t.mask0 = _mm512_load_si512(m0);
    t.mask1 = _mm512_load_si512(m1);
    t.lo_code = _mm512_set1_epi8(static_cast<char>(book[0] + 128));
    t.hi_code = _mm512_set1_epi8(static_cast<char>(book[1] + 128));
  }
  if (width == 2 || width == 5) {
    // Width 2 and ternary: a nibble holds two codes; one table gives the low
    // code's book entry, the other the high code's.
    t.tab_lo2 = biased_book_table(book, 1);
    t.tab_hi2 = biased_book_table(book, 2);
    t.tab_pair2 = _mm512_inserti64x4(t.tab_lo2, _mm512_castsi512_si256(t.tab_hi2), 1);
  }
  if (width == 3) {
    // Width 3: 128-bit lane L takes the group's bytes 12L .. 12L+11 (dwords
    // 3L .. 3L+2), then dword j of the lane gets bytes 3j .. 3j+2 of them:
    // word 4L + j, the codes of values 8(4L+j) .. 8(4L+j)+7.
    alignas(64) uint8_t b3[64];
    alignas(64) int32_t w3[16];
    for (int lane = 0; lane < 4; ++lane)
      for (int j = 0; j < 4; ++j) {
        w3[4 * lane + j] = 3 * lane + (j < 3 ? j : 2);
        for (int k = 0; k < 4; ++k) b3[16 * lane + 4 * j + k] = static_cast<uint8_t>(k < 3 ? 3 * j + k : 0x80);
      }
    t.words3 = _mm512_load_si512(w3);
    t.bytes3 = _mm512_load_si512(b3);
  }
  return t;
}

// Width 4: plane 0 from the low nibbles of the 64 code bytes, plane 1 from
// the high ones.
static inline void decode_planes_w4(const uint8_t* c, const DecodeTables& t, __m512i& w0, __m512i& w1) {
  const __m512i nib = _mm512_set1_epi8(0x0F);
  const __m512i v = _mm512_loadu_si512(c);
  w0 = _mm512_shuffle_epi8(t.tab_a, _mm512_and_si512(v, nib));
  w1 = _mm512_shuffle_epi8(t.tab_a, _mm512_and_si512(_mm512_srli_epi16(v, 4), nib));
}

// Width 3 (48 code bytes): dword m of plane 0 holds the codes of values 8m,
// 8m+2, 8m+4, 8m+6 (bits 0, 6, 12, 18 of word m), of plane 1 those of 8m+1,
// 8m+3, 8m+5, 8m+7 (bits 3, 9, 15, 21), each moved to the low bits of its
// byte before the lookup.
static inline void decode_planes_w3(const uint8_t* c, const DecodeTables& t, __m512i& w0, __m512i& w1) {
  const __m512i raw = _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, c);
  const __m512i w = _mm512_shuffle_epi8(_mm512_permutexvar_epi32(t.words3, raw), t.bytes3);
  const __m512i m1 = _mm512_set1_epi32(0x700), m2 = _mm512_set1_epi32(0x70000), m3 = _mm512_set1_epi32(0x7000000);
  const __m512i low3 = _mm512_set1_epi8(7);
  // ternarylogic 0xD8: c ? b : a.
  __m512i p = _mm512_ternarylogic_epi32(w, _mm512_slli_epi32(w, 2), m1, 0xD8);
  p = _mm512_ternarylogic_epi32(p, _mm512_slli_epi32(w, 4), m2, 0xD8);
  p = _mm512_ternarylogic_epi32(p, _mm512_slli_epi32(w, 6), m3, 0xD8);
  __m512i q = _mm512_ternarylogic_epi32(_mm512_srli_epi32(w, 3), _mm512_srli_epi32(w, 1), m1, 0xD8);
  q = _mm512_ternarylogic_epi32(q, _mm512_slli_epi32(w, 1), m2, 0xD8);
  q = _mm512_ternarylogic_epi32(q, _mm512_slli_epi32(w, 3), m3, 0xD8);
  w0 = _mm512_shuffle_epi8(t.tab_a, _mm512_and_si512(p, low3));
  w1 = _mm512_shuffle_epi8(t.tab_a, _mm512_and_si512(q, low3));
}

// Width 1 (16 code bytes): value 8m + j is bit j of byte m.
static inline void decode_planes_w1(const uint8_t* c, const DecodeTables& t, __m512i& w0, __m512i& w1) {
  const __m512i v = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
  const __m512i b = _mm512_shuffle_epi8(v, t.index1);
  w0 = _mm512_mask_blend_epi8(_mm512_test_epi8_mask(b, t.mask0), t.lo_code, t.hi_code);
  w1 = _mm512_mask_blend_epi8(_mm512_test_epi8_mask(b, t.mask1), t.lo_code, t.hi_code);
}

// Widths 2 and ternary (32 code bytes): code byte k holds values 4k .. 4k+3;
// its low nibble gives planes 0 and 1, its high nibble planes 2 and 3.
static inline void decode_planes_w2(const uint8_t* c, const DecodeTables& t, __m512i& w0, __m512i& w1) {
  const __m512i nib = _mm512_set1_epi8(0x0F);
  const __m512i v = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)));
  w0 = _mm512_shuffle_epi8(t.tab_pair2, _mm512_and_si512(v, nib));
  w1 = _mm512_shuffle_epi8(t.tab_pair2, _mm512_and_si512(_mm512_srli_epi16(v, 4), nib));
}

// One group of any width (5 = ternary) decoded into w0, w1.
template <int Width>
static inline void decode_planes(const uint8_t* c, const DecodeTables& t, __m512i& w0, __m512i& w1) {
  if constexpr (Width == 4) decode_planes_w4(c, t, w0, w1);
  else if constexpr (Width == 3) decode_planes_w3(c, t, w0, w1);
  else if constexpr (Width == 1) decode_planes_w1(c, t, w0, w1);
  else decode_planes_w2(c, t, w0, w1);
}
