// GCC 12 flags the undefined pass-through operand inside several AVX-512
// intrinsics as uninitialised; the instructions never read it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "engine/kernels/weight_kernels_isa.h"
#include "engine/kernels/x86/lane_sums_avx512.h"

// The unsigned operand of vpdpbusd is the weight, looked up in the book
// biased by +128 (book entries lie in [-127, 127], so the biased table is
// exact in a byte); the signed operand is the activation. Each group's sum
// is then corrected by 128 times the sum of its activation codes, which the
// quantiser provides.

namespace {

// The fp16 bits at a possibly unaligned address (little-endian).
inline uint16_t fp16_bits_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline __m512i biased_table(const int8_t* book, int shift_mode) {
  // shift_mode 0: entry n = book[n] (widths 4 and 1 use entries 0..15 / 0..1)
  // 1: entry n = book[n & 3], 2: entry n = book[n >> 2]
  alignas(16) uint8_t t[16];
  for (int n = 0; n < 16; ++n) {
    const int idx = shift_mode == 0 ? n : (shift_mode == 1 ? (n & 3) : (n >> 2));
    t[n] = static_cast<uint8_t>(book[idx] + 128);
  }
  return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

// Widths 4 and 1; width 2 goes through pair_sum2.
template <int Width>
inline __m512i group_sum(const uint8_t* c, const int8_t* act, __m512i tab_a,
                         __m512i index1, __m512i mask0, __m512i mask1, __m512i lo_code,
                         __m512i hi_code) {
  const __m512i nib = _mm512_set1_epi8(0x0F);
  const __m512i act0 = _mm512_loadu_si512(act);
  const __m512i act1 = _mm512_loadu_si512(act + 64);
  __m512i w0, w1;
  if constexpr (Width == 4) {
    const __m512i v = _mm512_loadu_si512(c);
    w0 = _mm512_shuffle_epi8(tab_a, _mm512_and_si512(v, nib));
    w1 = _mm512_shuffle_epi8(tab_a, _mm512_and_si512(_mm512_srli_epi16(v, 4), nib));
  } else {
    const __m512i v = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    const __m512i b = _mm512_shuffle_epi8(v, index1);
    w0 = _mm512_mask_blend_epi8(_mm512_test_epi8_mask(b, mask0), lo_code, hi_code);
    w1 = _mm512_mask_blend_epi8(_mm512_test_epi8_mask(b, mask1), lo_code, hi_code);
  }
  __m512i acc = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w0, act0);
  return _mm512_dpbusd_epi32(acc, w1, act1);
}

// Lookup tables and masks of one call, built once.
struct RowTables {
  __m512i tab_a, index1, mask0, mask1, lo_code, hi_code, tab_lo2, tab_hi2;
};

RowTables row_tables(const int8_t* book) {
  RowTables t;
  t.tab_a = biased_table(book, 0);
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
  // Width 2 and ternary: a nibble holds two codes; one table gives the low
  // code's book entry, the other the high code's.
  t.tab_lo2 = biased_table(book, 1);
  t.tab_hi2 = biased_table(book, 2);
  t.lo_code = _mm512_set1_epi8(static_cast<char>(book[0] + 128));
  t.hi_code = _mm512_set1_epi8(static_cast<char>(book[1] + 128));
  return t;
}

template <int Width>
inline __m512i group_sum_t(const uint8_t* c, const int8_t* act, const RowTables& t) {
  return group_sum<Width>(c, act, t.tab_a, t.index1, t.mask0, t.mask1, t.lo_code, t.hi_code);
}

// Width 2 (and ternary), two rows per register: row p's 32 code bytes fill
// the lower half and row q's the upper half, so each mask, shift and lookup
// serves both rows; the activation's 32-value planes are repeated in both
// halves to match. Lanes 0-1 of the result belong to row p, lanes 2-3 to q.
inline __m512i pair_sum2(const uint8_t* cp, const uint8_t* cq, const int8_t* act, const RowTables& t) {
  const __m512i nib = _mm512_set1_epi8(0x0F);
  const __m512i v = _mm512_inserti64x4(
      _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cp))),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cq)), 1);
  const __m512i lo = _mm512_and_si512(v, nib);
  const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), nib);
  const __m512i a0 = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(act)));
  const __m512i a1 = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(act + 32)));
  const __m512i a2 = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(act + 64)));
  const __m512i a3 = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(act + 96)));
  __m512i acc = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_shuffle_epi8(t.tab_lo2, lo), a0);
  acc = _mm512_dpbusd_epi32(acc, _mm512_shuffle_epi8(t.tab_hi2, lo), a1);
  acc = _mm512_dpbusd_epi32(acc, _mm512_shuffle_epi8(t.tab_lo2, hi), a2);
  return _mm512_dpbusd_epi32(acc, _mm512_shuffle_epi8(t.tab_hi2, hi), a3);
}

// Two row-pair accumulators (rows 0|1 and 2|3) to the sums [s0, s1, s2, s3].
inline __m128i reduce_pairs(__m512i a01, __m512i a23) {
  const __m512i s = _mm512_add_epi32(_mm512_unpacklo_epi32(a01, a23), _mm512_unpackhi_epi32(a01, a23));
  const __m512i s2 = _mm512_add_epi32(s, _mm512_shuffle_epi32(s, _MM_PERM_BADC));
  const __m512i t = _mm512_add_epi32(s2, _mm512_shuffle_i64x2(s2, s2, 0xB1));
  return _mm_unpacklo_epi32(_mm512_castsi512_si128(t), _mm512_extracti32x4_epi32(t, 2));
}

// Up to 4 rows; missing rows repeat row 0 and are dropped.
template <int Width>
void block_kernel(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                  int32_t rows, int32_t groups, const RowTables& tables, const int8_t* act,
                  const int32_t* act_sums, const float* factors, float* out) {
  constexpr int64_t group_bytes = Width == 4 ? 64 : (Width == 2 ? 32 : 16);
  const uint8_t* row_codes[4];
  const uint8_t* row_scales[4];
  for (int r = 0; r < 4; ++r) {
    const int rr = r < rows ? r : 0;
    row_codes[r] = codes + rr * row_stride;
    row_scales[r] = scales + 2 * rr * scale_stride;
  }
  __m128 acc = _mm_setzero_ps();
  for (int32_t g = 0; g < groups; ++g) {
    const int8_t* a = act + static_cast<int64_t>(g) * 128;
    const int64_t off = g * group_bytes;
    __m128i sums;
    if constexpr (Width == 2) {
      sums = reduce_pairs(pair_sum2(row_codes[0] + off, row_codes[1] + off, a, tables),
                          pair_sum2(row_codes[2] + off, row_codes[3] + off, a, tables));
    } else {
      const __m512i s0 = group_sum_t<Width>(row_codes[0] + off, a, tables);
      const __m512i s1 = group_sum_t<Width>(row_codes[1] + off, a, tables);
      const __m512i s2 = group_sum_t<Width>(row_codes[2] + off, a, tables);
      const __m512i s3 = group_sum_t<Width>(row_codes[3] + off, a, tables);
      sums = sum_lanes_4x_epi32(s0, s1, s2, s3);
    }
    const __m128i d = _mm_sub_epi32(sums,
                                    _mm_set1_epi32(static_cast<int32_t>(128u * static_cast<uint32_t>(act_sums[g]))));
    __m128i h16 = _mm_loadu_si16(row_scales[0] + 2 * g);
    h16 = _mm_insert_epi16(h16, fp16_bits_at(row_scales[1] + 2 * g), 1);
    h16 = _mm_insert_epi16(h16, fp16_bits_at(row_scales[2] + 2 * g), 2);
    h16 = _mm_insert_epi16(h16, fp16_bits_at(row_scales[3] + 2 * g), 3);
    const __m128 f = _mm_mul_ps(_mm_set1_ps(factors[g]), _mm_cvtph_ps(h16));
    acc = _mm_fmadd_ps(_mm_cvtepi32_ps(d), f, acc);
  }
  alignas(16) float res[4];
  _mm_store_ps(res, acc);
  for (int r = 0; r < rows; ++r) out[r] = res[r];
}

template <int Width>
void rows_kernel(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                 int32_t rows, int32_t groups, const int8_t* book, const int8_t* act, const int32_t* act_sums,
                 const float* factors, float* out) {
  const RowTables tables = row_tables(book);
  const int64_t block_bytes = 4 * row_stride;
  for (int32_t r = 0; r < rows; r += 4) {
    const int32_t count = rows - r < 4 ? rows - r : 4;
    // The four rows of a block are read as interleaved streams, which the
    // hardware prefetchers follow poorly: fetch the block 16 blocks ahead
    // into L2, far enough to cover memory latency when streaming matrices
    // larger than the caches.
    if (r + 68 <= rows) {
      const char* ahead = reinterpret_cast<const char*>(codes + (r + 64) * row_stride);
      for (int64_t off = 0; off < block_bytes; off += 64) _mm_prefetch(ahead + off, _MM_HINT_T1);
      _mm_prefetch(reinterpret_cast<const char*>(scales + 2 * (r + 64) * scale_stride), _MM_HINT_T1);
    }
    block_kernel<Width>(codes + r * row_stride, row_stride, scales + 2 * r * scale_stride, scale_stride, count,
                        groups, tables, act, act_sums, factors, out + r);
  }
}

}  // namespace

void matvec_rows_vnni(const uint8_t* codes, int64_t row_stride, const uint8_t* scales,
                      int64_t scale_stride, int32_t rows, int32_t groups, int32_t width,
                      const int8_t* book, const int8_t* act, const int32_t* act_sums,
                      const float* factors, float* out) {
  switch (width) {
    case 4:
      rows_kernel<4>(codes, row_stride, scales, scale_stride, rows, groups, book, act, act_sums, factors, out);
      break;
    case 2:
    case 5:
      rows_kernel<2>(codes, row_stride, scales, scale_stride, rows, groups, book, act, act_sums, factors, out);
      break;
    case 1:
      rows_kernel<1>(codes, row_stride, scales, scale_stride, rows, groups, book, act, act_sums, factors, out);
      break;
    default:
      for (int32_t r = 0; r < rows; ++r) out[r] = 0.0f;
  }
}
