// The one-token row kernels of the flag-set path (AVX-512 VNNI), shared by
// weight_kernels_avx512.cpp and weight_kernels_avx512vbmi.cpp. `Tables` is
// the decode of the caller's file: decode_planes<Width>(codes, tables, w0,
// w1) must give the two activation planes' biased book entries of one
// group (weight_decode_avx512.h).
//
// The unsigned operand of vpdpbusd is the weight, looked up in the book
// biased by +128 (book entries lie in [-127, 127], so the biased table is
// exact in a byte); the signed operand is the activation. Each group's sum
// is then corrected by 128 times the sum of its activation codes, which the
// quantiser provides.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "engine/kernels/x86/lane_sums_avx512.h"
#include "engine/kernels/x86/row_prefetch.h"
#include "engine/kernels/x86/weight_decode_avx512.h"

// The fp16 bits at a possibly unaligned address (little-endian).
static inline uint16_t fp16_bits_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Widths 4, 3 and 1; width 2 goes through pair_sum2.
template <int Width, class Tables>
static inline __m512i group_sum_t(const uint8_t* c, const int8_t* act, const Tables& t) {
  __m512i w0, w1;
  decode_planes<Width>(c, t, w0, w1);
  __m512i acc = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w0, _mm512_loadu_si512(act));
  return _mm512_dpbusd_epi32(acc, w1, _mm512_loadu_si512(act + 64));
}

// Width 2 (and ternary), two rows per register: row p's 32 code bytes fill
// the lower half and row q's the upper half, so each mask, shift and lookup
// serves both rows; the activation's 32-value planes are repeated in both
// halves to match. Lanes 0-1 of the result belong to row p, lanes 2-3 to q.
static inline __m512i pair_sum2(const uint8_t* cp, const uint8_t* cq, const int8_t* act, const DecodeTables& t) {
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
static inline __m128i reduce_pairs(__m512i a01, __m512i a23) {
  const __m512i s = _mm512_add_epi32(_mm512_unpacklo_epi32(a01, a23), _mm512_unpackhi_epi32(a01, a23));
  const __m512i s2 = _mm512_add_epi32(s, _mm512_shuffle_epi32(s, _MM_PERM_BADC));
  const __m512i t = _mm512_add_epi32(s2, _mm512_shuffle_i64x2(s2, s2, 0xB1));
  return _mm_unpacklo_epi32(_mm512_castsi512_si128(t), _mm512_extracti32x4_epi32(t, 2));
}

// Up to 4 rows; missing rows repeat row 0 and are dropped. With Stream set,
// the block runs the rolling request stream of row_prefetch.h ahead of its
// reads.
template <int Width, bool Stream, class Tables>
static void block_kernel(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                  int32_t rows, int32_t groups, const Tables& tables, const int8_t* act,
                  const int32_t* act_sums, const float* factors, float* out, int32_t ahead_rows) {
  constexpr int64_t group_bytes = Width * 16;
  // Rows 1 .. 3 as offsets from row 0 (0 for a missing row).
  const int64_t o1 = rows > 1 ? row_stride : 0, o2 = rows > 2 ? 2 * row_stride : 0, o3 = rows > 3 ? 3 * row_stride : 0;
  const int64_t s1 = rows > 1 ? 2 * scale_stride : 0, s2 = rows > 2 ? 4 * scale_stride : 0,
                s3 = rows > 3 ? 6 * scale_stride : 0;
  RowPrefetch pf = start_row_prefetch(groups);
  __m128 acc = _mm_setzero_ps();
  for (int32_t g = 0; g < groups; ++g) {
    if (Stream) step_row_prefetch(pf, codes, row_stride, group_bytes, groups, ahead_rows);
    const int8_t* a = act + static_cast<int64_t>(g) * 128;
    const uint8_t* c = codes + g * group_bytes;
    __m128i sums;
    if constexpr (Width == 2) {
      sums = reduce_pairs(pair_sum2(c, c + o1, a, tables), pair_sum2(c + o2, c + o3, a, tables));
    } else {
      const __m512i r0 = group_sum_t<Width>(c, a, tables);
      const __m512i r1 = group_sum_t<Width>(c + o1, a, tables);
      const __m512i r2 = group_sum_t<Width>(c + o2, a, tables);
      const __m512i r3 = group_sum_t<Width>(c + o3, a, tables);
      sums = sum_lanes_4x_epi32(r0, r1, r2, r3);
    }
    const __m128i d = _mm_sub_epi32(sums,
                                    _mm_set1_epi32(static_cast<int32_t>(128u * static_cast<uint32_t>(act_sums[g]))));
    const uint8_t* h = scales + 2 * g;
    __m128i h16 = _mm_loadu_si16(h);
    h16 = _mm_insert_epi16(h16, fp16_bits_at(h + s1), 1);
    h16 = _mm_insert_epi16(h16, fp16_bits_at(h + s2), 2);
    h16 = _mm_insert_epi16(h16, fp16_bits_at(h + s3), 3);
    const __m128 f = _mm_mul_ps(_mm_set1_ps(factors[g]), _mm_cvtph_ps(h16));
    acc = _mm_fmadd_ps(_mm_cvtepi32_ps(d), f, acc);
  }
  alignas(16) float res[4];
  _mm_store_ps(res, acc);
  for (int r = 0; r < rows; ++r) out[r] = res[r];
}

// The scales of groups g0 .. g0 + 7 (those below `groups`) of 16 rows,
// transposed: st[k] holds group g0 + k's 16 fp16 scales, row by row. Row r's
// scales start 2 * r * scale_stride bytes after `scales`.
static inline void transpose_scales16(const uint8_t* scales, int64_t scale_stride, int32_t g0, int32_t groups,
                                      __m256i* st) {
  const int32_t n = groups - g0 < 8 ? groups - g0 : 8;
  const __mmask8 m = static_cast<__mmask8>((1u << n) - 1u);
  __m128i half[2][8];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    __m128i x[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) x[r] = _mm_maskz_loadu_epi16(m, scales + 2 * ((8 * h + r) * scale_stride + g0));
    // 8 x 8 transpose of 16-bit elements: rows become groups.
    __m128i a[8], b[8];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      a[2 * r] = _mm_unpacklo_epi16(x[2 * r], x[2 * r + 1]);
      a[2 * r + 1] = _mm_unpackhi_epi16(x[2 * r], x[2 * r + 1]);
    }
#pragma GCC unroll 2
    for (int q = 0; q < 2; ++q)
#pragma GCC unroll 2
      for (int j = 0; j < 2; ++j) {
        b[4 * q + 2 * j] = _mm_unpacklo_epi32(a[4 * q + j], a[4 * q + 2 + j]);
        b[4 * q + 2 * j + 1] = _mm_unpackhi_epi32(a[4 * q + j], a[4 * q + 2 + j]);
      }
    // b[0..3]: rows 0-3 of groups (0,1), (2,3), (4,5), (6,7); b[4..7]: rows 4-7.
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      half[h][2 * k] = _mm_unpacklo_epi64(b[k], b[4 + k]);
      half[h][2 * k + 1] = _mm_unpackhi_epi64(b[k], b[4 + k]);
    }
  }
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) st[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(half[0][k]), half[1][k], 1);
}

// Eight two-row accumulators of pair_sum2 (p[k]: rows 2k and 2k+1) to the
// 16 row sums, in row order.
static inline __m512i sum_pair_lanes_16(const __m512i* p) {
  // Each 128-bit block b of u0: the lane sums of block b of p[0] .. p[3];
  // of u1: of p[4] .. p[7].
  const __m512i u0 = add_pairs64(add_pairs32(p[0], p[1]), add_pairs32(p[2], p[3]));
  const __m512i u1 = add_pairs64(add_pairs32(p[4], p[5]), add_pairs32(p[6], p[7]));
  // Blocks 0 and 1 belong to the even row of a pair, 2 and 3 to the odd one:
  // block 0 of x0 holds rows 0, 2, 4, 6 and block 2 rows 1, 3, 5, 7; x1 the
  // same for rows 8 to 15.
  const __m512i x0 = _mm512_add_epi32(u0, _mm512_shuffle_i32x4(u0, u0, 0xB1));
  const __m512i x1 = _mm512_add_epi32(u1, _mm512_shuffle_i32x4(u1, u1, 0xB1));
  const __m512i y = _mm512_shuffle_i32x4(x0, x1, 0x88);  // rows 0 2 4 6 1 3 5 7 8 10 12 14 9 11 13 15
  return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15), y);
}

// 16 whole rows: each group's 16 row sums come out of one reduction (width
// 2 and ternary from the row pairs of pair_sum2) and meet their scales in
// one vector, so the reduction and the scale work of the 4-row blocks are
// shared four ways. Each row's value is formed by the same operations as in
// the 4-row blocks: the group sums exact, then acc = fma(sum, factor *
// scale, acc) from 0 in ascending group order. With Stream set, the block
// runs the rolling request stream of row_prefetch.h for blocks of 16 rows
// ahead of its reads (`ahead_rows` rows exist from the block's first), and
// asks for the scales of the block after next.
template <int Width, bool Stream, class Tables>
static void block16_kernel(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                           int32_t groups, const Tables& tables, const int8_t* act, const int32_t* act_sums,
                           const float* factors, float* out, int32_t ahead_rows) {
  constexpr int64_t group_bytes = Width * 16;
  if (Stream && ahead_rows >= 48) {
    const char* s = reinterpret_cast<const char*>(scales + 2 * 32 * scale_stride);
    for (int64_t off = 0; off < 2 * 16 * scale_stride; off += 64) _mm_prefetch(s + off, _MM_HINT_T0);
  }
  RowPrefetch pf = start_row_prefetch<16>(groups);
  alignas(32) __m256i st[8];
  __m512 acc = _mm512_setzero_ps();
  for (int32_t g = 0; g < groups; ++g) {
    if ((g & 7) == 0) transpose_scales16(scales, scale_stride, g, groups, st);
    if (Stream) step_row_prefetch<16>(pf, codes, row_stride, group_bytes, groups, ahead_rows);
    __m512i sums;
    if constexpr (Width == 2) {
      __m512i p[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        const uint8_t* c = codes + 2 * k * row_stride + g * group_bytes;
        p[k] = pair_sum2(c, c + row_stride, act + static_cast<int64_t>(g) * 128, tables);
      }
      sums = sum_pair_lanes_16(p);
    } else {
      const __m512i a0 = _mm512_loadu_si512(act + static_cast<int64_t>(g) * 128);
      const __m512i a1 = _mm512_loadu_si512(act + static_cast<int64_t>(g) * 128 + 64);
      __m512i v[16];
#pragma GCC unroll 16
      for (int k = 0; k < 16; ++k) {
        __m512i w0, w1;
        decode_planes<Width>(codes + k * row_stride + g * group_bytes, tables, w0, w1);
        v[k] = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), w0, a0), w1, a1);
      }
      sums = sum_lanes_16x_epi32(v);
    }
    const __m512i d =
        _mm512_sub_epi32(sums, _mm512_set1_epi32(static_cast<int32_t>(128u * static_cast<uint32_t>(act_sums[g]))));
    const __m512 f = _mm512_mul_ps(_mm512_set1_ps(factors[g]), _mm512_cvtph_ps(st[g & 7]));
    acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), f, acc);
  }
  _mm512_storeu_ps(out, acc);
}

// Rows in blocks of 16 where they fill one, the rest in blocks of 4.
template <int Width, bool Stream, class Tables>
static void rows_kernel(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                 int32_t rows, int32_t groups, const Tables& tables, const int8_t* act, const int32_t* act_sums,
                 const float* factors, float* out, int32_t stream_rows) {
  if (stream_rows < rows) stream_rows = rows;
  int32_t first = 0;
  for (; first + 16 <= rows; first += 16)
    block16_kernel<Width, Stream>(codes + first * row_stride, row_stride, scales + 2 * first * scale_stride,
                                  scale_stride, groups, tables, act, act_sums, factors, out + first,
                                  stream_rows - first);
  for (int32_t r = first; r < rows; r += 4) {
    const int32_t count = rows - r < 4 ? rows - r : 4;
    // The scales of the block after next.
    if (Stream && r + 12 <= stream_rows) {
      const char* s = reinterpret_cast<const char*>(scales + 2 * (r + 8) * scale_stride);
      for (int64_t off = 0; off < 8 * scale_stride; off += 64) _mm_prefetch(s + off, _MM_HINT_T0);
    }
    block_kernel<Width, Stream>(codes + r * row_stride, row_stride, scales + 2 * r * scale_stride, scale_stride, count,
                        groups, tables, act, act_sums, factors, out + r, stream_rows - r);
  }
}

// rows_kernel with the request stream running through the first `stream`
// rows when `stream` is non-zero, without it otherwise.
template <int Width, class Tables>
static void rows_kernel_streamed(const uint8_t* codes, int64_t row_stride, const uint8_t* scales,
                                 int64_t scale_stride, int32_t rows, int32_t groups, const Tables& tables,
                                 const int8_t* act, const int32_t* act_sums, const float* factors, float* out,
                                 int32_t stream) {
  if (stream)
    rows_kernel<Width, true>(codes, row_stride, scales, scale_stride, rows, groups, tables, act, act_sums, factors,
                             out, stream);
  else
    rows_kernel<Width, false>(codes, row_stride, scales, scale_stride, rows, groups, tables, act, act_sums, factors,
                              out, 0);
}
