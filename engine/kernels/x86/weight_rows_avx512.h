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

// Groups of look-ahead of the rolling prefetch (see block_kernel): 2 KiB of
// each row's codes at 4 bits.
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

template <int Width, bool Stream, class Tables>
static void rows_kernel(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                 int32_t rows, int32_t groups, const Tables& tables, const int8_t* act, const int32_t* act_sums,
                 const float* factors, float* out, int32_t stream_rows) {
  if (stream_rows < rows) stream_rows = rows;
  for (int32_t r = 0; r < rows; r += 4) {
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
