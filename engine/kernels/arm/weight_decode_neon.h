// One group of weight codes (widths 4, 2, ternary and 1) decoded through the
// int8 book into eight NEON registers in the one-token plane layout:
// register j holds bytes 16j .. 16j+15 of the group, so it meets bytes
// 16j .. 16j+15 of the activation group. The decode is the portable one's,
// value by value; the book lookups are 16-entry byte-table lookups.
//
// Static, so that each including file keeps its own copy, built with its own
// flags: nothing compiled here can stand in for baseline code.
#pragma once

#if !defined(__ARM_NEON)
#error "weight_decode_neon.h is for files built with NEON"
#endif

#include <arm_neon.h>

#include <cstdint>

// The lookup tables of one book, built once per call.
struct WeightTablesNeon {
  int8x16_t book;      // entry n = book[n] (4-bit codes)
  int8x16_t pair_lo;   // entry n = book[n & 3]: the low code of a nibble
  int8x16_t pair_hi;   // entry n = book[n >> 2]: the high code of a nibble
  uint8x16_t spread[4];  // 1-bit: byte 4s + p/4 of the codes to lane p of chunk s
  uint8x16_t bits_even, bits_odd;  // 1-bit: the code bit of lane p in plane 0 / plane 1
  int8x16_t zero_code, one_code;   // 1-bit: book[0], book[1]
};

static inline WeightTablesNeon weight_tables_neon(const int8_t* book) {
  WeightTablesNeon t;
  int8_t lo[16], hi[16];
  uint8_t spread[64], even[16], odd[16];
  for (int n = 0; n < 16; ++n) {
    lo[n] = book[n & 3];
    hi[n] = book[n >> 2];
    even[n] = static_cast<uint8_t>(1u << (2 * (n % 4)));
    odd[n] = static_cast<uint8_t>(1u << (2 * (n % 4) + 1));
  }
  for (int p = 0; p < 64; ++p) spread[p] = static_cast<uint8_t>(p / 4);
  t.book = vld1q_s8(book);
  t.pair_lo = vld1q_s8(lo);
  t.pair_hi = vld1q_s8(hi);
  for (int s = 0; s < 4; ++s) t.spread[s] = vld1q_u8(spread + 16 * s);
  t.bits_even = vld1q_u8(even);
  t.bits_odd = vld1q_u8(odd);
  t.zero_code = vdupq_n_s8(book[0]);
  t.one_code = vdupq_n_s8(book[1]);
  return t;
}

static inline int8x16_t book_lookup_neon(int8x16_t table, uint8x16_t index) {
  return vqtbl1q_s8(table, index);
}

// Width 4: byte k's low nibble is value 2k (plane 0, byte k), its high
// nibble value 2k+1 (plane 1, byte 64 + k).
static inline void decode_q4_group_neon(const uint8_t* c, const WeightTablesNeon& t, int8x16_t* w) {
  const uint8x16_t nib = vdupq_n_u8(0x0F);
  for (int j = 0; j < 4; ++j) {
    const uint8x16_t v = vld1q_u8(c + 16 * j);
    w[j] = book_lookup_neon(t.book, vandq_u8(v, nib));
    w[4 + j] = book_lookup_neon(t.book, vshrq_n_u8(v, 4));
  }
}

// Widths 2 and ternary: byte k holds values 4k+p in bits 2p, 2p+1 (plane p,
// byte 32p + k); the low nibble carries planes 0 and 1, the high one 2 and 3.
static inline void decode_q2_group_neon(const uint8_t* c, const WeightTablesNeon& t, int8x16_t* w) {
  const uint8x16_t nib = vdupq_n_u8(0x0F);
  for (int j = 0; j < 2; ++j) {
    const uint8x16_t v = vld1q_u8(c + 16 * j);
    const uint8x16_t lo = vandq_u8(v, nib), hi = vshrq_n_u8(v, 4);
    w[j] = book_lookup_neon(t.pair_lo, lo);
    w[2 + j] = book_lookup_neon(t.pair_hi, lo);
    w[4 + j] = book_lookup_neon(t.pair_lo, hi);
    w[6 + j] = book_lookup_neon(t.pair_hi, hi);
  }
}

// Width 1: value 8m + j is bit j of byte m; in the 2-plane layout it lies in
// plane j mod 2 at byte 4m + j div 2.
static inline void decode_q1_group_neon(const uint8_t* c, const WeightTablesNeon& t, int8x16_t* w) {
  const uint8x16_t v = vld1q_u8(c);
  for (int s = 0; s < 4; ++s) {
    const uint8x16_t b = vqtbl1q_u8(v, t.spread[s]);
    w[s] = vbslq_s8(vtstq_u8(b, t.bits_even), t.one_code, t.zero_code);
    w[4 + s] = vbslq_s8(vtstq_u8(b, t.bits_odd), t.one_code, t.zero_code);
  }
}

// The fp16 group scales of four rows (little-endian, possibly unaligned) as
// floats; the conversion is exact.
static inline float32x4_t row_scales_neon(const uint8_t* const* row_scales, int32_t g) {
  uint16_t h[4];
  for (int r = 0; r < 4; ++r)
    h[r] = static_cast<uint16_t>(row_scales[r][2 * g] | (row_scales[r][2 * g + 1] << 8));
  return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(h)));
}

// Rows 0 .. rows-1 of one matrix, four at a time sharing each activation
// group (missing rows of the last block repeat row 0 and are dropped): the
// arguments and results of matvec_rows_dotprod and matvec_rows_neon, with
// GroupDot(w, x) the lanes of one row's group sum over the eight register
// pairs. The four sums of a group are combined as the portable code does:
// acc = fma(float(D), factors[g] * h[r][g], acc).
template <int Width, class GroupDot>
static inline void matvec_rows_by_group_neon(const uint8_t* codes, int64_t row_stride,
                                             const uint8_t* scales, int64_t scale_stride,
                                             int32_t rows, int32_t groups, const int8_t* book,
                                             const int8_t* act, const float* factors, float* out,
                                             GroupDot group_dot) {
  const WeightTablesNeon t = weight_tables_neon(book);
  constexpr int64_t group_bytes = Width == 4 ? 64 : (Width == 1 ? 16 : 32);
  for (int32_t r0 = 0; r0 < rows; r0 += 4) {
    const int32_t count = rows - r0 < 4 ? rows - r0 : 4;
    const uint8_t* row_codes[4];
    const uint8_t* row_scales[4];
    for (int r = 0; r < 4; ++r) {
      const int64_t rr = r0 + (r < count ? r : 0);
      row_codes[r] = codes + rr * row_stride;
      row_scales[r] = scales + 2 * rr * scale_stride;
    }
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (int32_t g = 0; g < groups; ++g) {
      int8x16_t x[8];
      for (int j = 0; j < 8; ++j) x[j] = vld1q_s8(act + static_cast<int64_t>(g) * 128 + 16 * j);
      int32x4_t s[4];
      for (int r = 0; r < 4; ++r) {
        int8x16_t w[8];
        const uint8_t* c = row_codes[r] + g * group_bytes;
        if constexpr (Width == 4) decode_q4_group_neon(c, t, w);
        else if constexpr (Width == 1) decode_q1_group_neon(c, t, w);
        else decode_q2_group_neon(c, t, w);
        s[r] = group_dot(w, x);
      }
      const int32x4_t d = vpaddq_s32(vpaddq_s32(s[0], s[1]), vpaddq_s32(s[2], s[3]));
      const float32x4_t f = vmulq_f32(vdupq_n_f32(factors[g]), row_scales_neon(row_scales, g));
      acc = vfmaq_f32(acc, vcvtq_f32_s32(d), f);
    }
    float res[4];
    vst1q_f32(res, acc);
    for (int r = 0; r < count; ++r) out[r0 + r] = res[r];
  }
}
