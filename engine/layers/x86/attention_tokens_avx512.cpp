// AVX-512 VNNI kernels of the many-token attention. Each gives exactly the
// numbers of its reference kernel in attention_tokens.cpp: the integer sums
// are exact, and the float steps are the same operations in the same order.
//
// GCC 12 reports the undefined pass-through operand inside the unmasked
// extract intrinsics as (maybe) uninitialised; with a full mask the
// instruction never reads it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/kernels/x86/lane_sums_avx512.h"
#include "engine/layers/attention_tokens_isa.h"
#include "engine/layers/x86/plane_sums_avx512.h"

namespace {

// c[j] = column j of the 16 x 16 dword matrix whose row i is r[i]: pairs of
// rows interleaved, then pairs of pairs, then the 128-bit blocks of four
// rows at a time put in column order.
inline void transpose_16x16_epi32(const __m512i* r, __m512i* c) {
  __m512i t[16], u[16];
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
  }
  // u[4k + j], block b: column 4b + j of rows 4k .. 4k+3.
  for (int k = 0; k < 4; ++k) {
    u[4 * k] = _mm512_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 1] = _mm512_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 2] = _mm512_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = _mm512_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512i v0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
    const __m512i v1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
    const __m512i v2 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
    const __m512i v3 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
    c[j] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    c[4 + j] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
    c[8 + j] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    c[12 + j] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
  }
}

inline int32_t load_dword(const void* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline __mmask16 lane_mask16(int32_t left) {
  return left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
}

// Most dwords per key row here (dqk 256).
constexpr int32_t kMaxKeyDwords = 64;
// Query rows whose code sums are taken at a time.
constexpr int32_t kRowGroup = 64;

// RB query rows against one block of sixteen slots whose keys kb holds
// transposed (kb[j] lane i: dword j of slot i's biased key). nd dwords per
// row; ND, when not 0, is nd known at compile time.
template <int ND, int RB>
inline void score_rows(const __m512i* kb, int32_t nd, const int8_t* q8, int32_t dqk,
                       const int32_t* bias, const float* q_scales, __m512 vks, __mmask16 out_mask,
                       float* scores, int32_t score_stride) {
  const int32_t dwords = ND != 0 ? ND : nd;
  __m512i acc[RB];
#pragma GCC unroll 4
  for (int x = 0; x < RB; ++x) acc[x] = _mm512_setzero_si512();
#pragma GCC unroll 16
  for (int32_t j = 0; j < dwords; ++j) {
    const __m512i k = kb[j];
#pragma GCC unroll 4
    for (int x = 0; x < RB; ++x)
      acc[x] = _mm512_dpbusd_epi32(acc[x], k,
                                   _mm512_set1_epi32(load_dword(q8 + size_t(x) * dqk + 4 * j)));
  }
#pragma GCC unroll 4
  for (int x = 0; x < RB; ++x) {
    const __m512i dot = _mm512_sub_epi32(acc[x], _mm512_set1_epi32(bias[x]));
    const __m512 score = _mm512_mul_ps(_mm512_mul_ps(vks, _mm512_set1_ps(q_scales[x])),
                                       _mm512_cvtepi32_ps(dot));
    _mm512_mask_storeu_ps(scores + size_t(x) * score_stride, out_mask, score);
  }
}

// vpdpbusd multiplies unsigned by signed bytes, so each key is biased to
// unsigned (k + 128, an xor of the sign bit) and the bias is taken back as
// 128 times the query's code sum, exact for every int8 value. The keys of
// sixteen slots are transposed once, so that a query dword broadcast
// against them gives the sixteen slots' sums in the sixteen lanes: no
// horizontal sum.
template <int ND>
void score_window(const int8_t* q8, const float* q_scales, int32_t rows, int32_t dqk,
                  const int8_t* keys, int32_t key_stride, const float* key_scales,
                  int32_t scale_stride, int32_t first, int32_t n, float* scores,
                  int32_t score_stride) {
  const int32_t nd = dqk / 4;
  const __m512i sign = _mm512_set1_epi8(int8_t(-128));
  const __m512i ones = _mm512_set1_epi8(1);
  alignas(64) __m512i kb[kMaxKeyDwords];
  alignas(64) float ks[16];
  int32_t bias[kRowGroup];
  for (int32_t r0 = 0; r0 < rows; r0 += kRowGroup) {
    const int32_t rg = rows - r0 < kRowGroup ? rows - r0 : kRowGroup;
    for (int32_t r = 0; r < rg; ++r) {
      const int8_t* q = q8 + size_t(r0 + r) * dqk;
      __m512i s = _mm512_setzero_si512();
      for (int32_t j = 0; j < dqk; j += 64)
        s = _mm512_dpbusd_epi32(s, ones, _mm512_maskz_loadu_epi8(byte_mask64(dqk - j), q + j));
      bias[r] = int32_t(sum_lanes_epi32(s) * 128u);
    }
    for (int32_t b0 = 0; b0 < n; b0 += 16) {
      const int32_t m = n - b0 < 16 ? n - b0 : 16;
      for (int32_t i = 0; i < 16; ++i)
        ks[i] = i < m ? key_scales[size_t(first + b0 + i) * size_t(scale_stride)] : 0.0f;
      // The next block's key rows, a slot row apart: fetch them ahead.
      const int32_t next = n - b0 - 16 < 16 ? n - b0 - 16 : 16;
      for (int32_t i = 0; i < next; ++i) {
        const char* row = reinterpret_cast<const char*>(
            keys + size_t(first + b0 + 16 + i) * size_t(key_stride));
        for (int32_t j = 0; j < dqk; j += 64) _mm_prefetch(row + j, _MM_HINT_T0);
      }
      for (int32_t g = 0; g * 16 < nd; ++g) {
        __m512i r[16];
        const __mmask64 mk = byte_mask64(dqk - 64 * g);
        for (int32_t i = 0; i < 16; ++i)
          r[i] = i < m ? _mm512_xor_si512(
                             _mm512_maskz_loadu_epi8(
                                 mk, keys + size_t(first + b0 + i) * size_t(key_stride) + 64 * g),
                             sign)
                       : _mm512_setzero_si512();
        transpose_16x16_epi32(r, kb + 16 * g);  // columns past nd unused
      }
      const __m512 vks = _mm512_load_ps(ks);
      const __mmask16 out_mask = lane_mask16(m);
      float* out = scores + size_t(r0) * score_stride + b0;
      const int8_t* q = q8 + size_t(r0) * dqk;
      int32_t r = 0;
      for (; r + 4 <= rg; r += 4)
        score_rows<ND, 4>(kb, nd, q + size_t(r) * dqk, dqk, bias + r, q_scales + r0 + r, vks,
                          out_mask, out + size_t(r) * score_stride, score_stride);
      for (; r < rg; ++r)
        score_rows<ND, 1>(kb, nd, q + size_t(r) * dqk, dqk, bias + r, q_scales + r0 + r, vks,
                          out_mask, out + size_t(r) * score_stride, score_stride);
    }
  }
}

// Four registers of sixteen value lanes (64 values from e0, the last
// register's lanes past dv masked off), the planes' dwords (four slots
// each) broadcast against them. Named accumulators: GCC keeps an array of
// them in registers only with a copy around every product, and so it does
// when their sums are taken straight after the loop.
void interleaved_piece_64(const uint8_t* high, const uint8_t* mid, const uint8_t* low,
                          int32_t length, const int8_t* values, int32_t dv, int32_t e0,
                          float* acc, float factor) {
  __m512i h0 = _mm512_setzero_si512(), h1 = h0, h2 = h0, h3 = h0;
  __m512i m0 = h0, m1 = h0, m2 = h0, m3 = h0, l0 = h0, l1 = h0, l2 = h0, l3 = h0;
  const int32_t last = dv - e0 - 48;
  const __mmask16 last_mask = lane_mask16(last);
  const size_t block = size_t(dv) * 4;
  const int8_t* v = values + size_t(e0) * 4;
  for (int32_t b = 0; b < length / 4; ++b, v += block) {
    const __m512i ph = _mm512_set1_epi32(load_dword(high + 4 * b));
    const __m512i pm = _mm512_set1_epi32(load_dword(mid + 4 * b));
    const __m512i pl = _mm512_set1_epi32(load_dword(low + 4 * b));
    __m512i x0 = _mm512_loadu_si512(v), x1 = _mm512_loadu_si512(v + 64);
    __m512i x2 = _mm512_loadu_si512(v + 128), x3 = _mm512_maskz_loadu_epi32(last_mask, v + 192);
    // In registers: GCC would otherwise load each value row once per plane.
    __asm__("" : "+v"(x0), "+v"(x1), "+v"(x2), "+v"(x3));
    h0 = _mm512_dpbusd_epi32(h0, ph, x0);
    m0 = _mm512_dpbusd_epi32(m0, pm, x0);
    l0 = _mm512_dpbusd_epi32(l0, pl, x0);
    h1 = _mm512_dpbusd_epi32(h1, ph, x1);
    m1 = _mm512_dpbusd_epi32(m1, pm, x1);
    l1 = _mm512_dpbusd_epi32(l1, pl, x1);
    h2 = _mm512_dpbusd_epi32(h2, ph, x2);
    m2 = _mm512_dpbusd_epi32(m2, pm, x2);
    l2 = _mm512_dpbusd_epi32(l2, pl, x2);
    h3 = _mm512_dpbusd_epi32(h3, ph, x3);
    m3 = _mm512_dpbusd_epi32(m3, pm, x3);
    l3 = _mm512_dpbusd_epi32(l3, pl, x3);
  }
  // Through memory: GCC otherwise copies every accumulator in the loop.
  alignas(64) const __m512i sums[12] = {h0, h1, h2, h3, m0, m1, m2, m3, l0, l1, l2, l3};
  const __m256 f = _mm256_set1_ps(factor);
  for (int k = 0; k < 4; ++k)
    store_plane_sums(sums[k], sums[4 + k], sums[8 + k], k == 3 ? last : 16, f,
                     acc + e0 + 16 * k);
}

// The same for the last one to three registers of a row.
template <int PK>
void interleaved_piece(const uint8_t* high, const uint8_t* mid, const uint8_t* low,
                       int32_t length, const int8_t* values, int32_t dv, int32_t e0, float* acc,
                       float factor) {
  __m512i ah[PK], am[PK], al[PK];
#pragma GCC unroll 4
  for (int k = 0; k < PK; ++k) ah[k] = am[k] = al[k] = _mm512_setzero_si512();
  const int32_t last = dv - e0 - 16 * (PK - 1);  // lanes of the last register
  const __mmask16 last_mask = lane_mask16(last);
  const size_t block = size_t(dv) * 4;
  const int8_t* v = values + size_t(e0) * 4;
  for (int32_t b = 0; b < length / 4; ++b, v += block) {
    const __m512i ph = _mm512_set1_epi32(load_dword(high + 4 * b));
    const __m512i pm = _mm512_set1_epi32(load_dword(mid + 4 * b));
    const __m512i pl = _mm512_set1_epi32(load_dword(low + 4 * b));
#pragma GCC unroll 4
    for (int k = 0; k < PK; ++k) {
      const __m512i x = k == PK - 1 ? _mm512_maskz_loadu_epi32(last_mask, v + 64 * k)
                                    : _mm512_loadu_si512(v + 64 * k);
      ah[k] = _mm512_dpbusd_epi32(ah[k], ph, x);
      am[k] = _mm512_dpbusd_epi32(am[k], pm, x);
      al[k] = _mm512_dpbusd_epi32(al[k], pl, x);
    }
  }
  const __m256 f = _mm256_set1_ps(factor);
#pragma GCC unroll 4
  for (int k = 0; k < PK; ++k)
    store_plane_sums(ah[k], am[k], al[k], k == PK - 1 ? last : 16, f, acc + e0 + 16 * k);
}

}  // namespace

void score_slot_window_avx512(const int8_t* q8, const float* q_scales, int32_t rows, int32_t dqk,
                              const int8_t* keys, int32_t key_stride, const float* key_scales,
                              int32_t scale_stride, int32_t first, int32_t n, float* scores,
                              int32_t score_stride) {
  using Kernel = void (*)(const int8_t*, const float*, int32_t, int32_t, const int8_t*, int32_t,
                          const float*, int32_t, int32_t, int32_t, float*, int32_t);
  Kernel kernel = score_window<0>;
  if (dqk == 16) kernel = score_window<4>;
  if (dqk == 32) kernel = score_window<8>;
  if (dqk == 64) kernel = score_window<16>;
  if (dqk == 128) kernel = score_window<32>;
  kernel(q8, q_scales, rows, dqk, keys, key_stride, key_scales, scale_stride, first, n, scores,
         score_stride);
}

// Sixteen value rows by sixteen dwords (64 slots) at a time: the transpose
// of that block is its sixteen four-slot blocks, each with the sixteen rows
// in its lanes.
void interleave_value_slots_avx512(const int8_t* values_t, int32_t stride, int32_t dv,
                                   int32_t length, int8_t* out) {
  for (int32_t e0 = 0; e0 < dv; e0 += 16) {
    const int32_t me = dv - e0 < 16 ? dv - e0 : 16;
    const __mmask16 store_mask = lane_mask16(me);
    for (int32_t s0 = 0; s0 < length; s0 += 64) {
      const int32_t bytes = length - s0 < 64 ? length - s0 : 64;
      const __mmask64 mk = byte_mask64(bytes);
      __m512i r[16], c[16];
      for (int32_t i = 0; i < 16; ++i)
        r[i] = i < me ? _mm512_maskz_loadu_epi8(mk, values_t + size_t(e0 + i) * stride + s0)
                      : _mm512_setzero_si512();
      transpose_16x16_epi32(r, c);
      for (int32_t b = 0; b < bytes / 4; ++b)
        _mm512_mask_storeu_epi32(out + (size_t(s0 / 4 + b) * dv + e0) * 4, store_mask, c[b]);
    }
  }
}

void accumulate_interleaved_planes_avx512(const uint8_t* planes, size_t plane_size,
                                          int32_t group, int32_t length, const int8_t* values,
                                          int32_t dv, float* acc, int32_t acc_stride,
                                          const float* factors) {
  using Kernel = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, int32_t,
                          const int8_t*, int32_t, int32_t, float*, float);
  static constexpr Kernel kernels[4] = {interleaved_piece<1>, interleaved_piece<2>,
                                        interleaved_piece<3>, interleaved_piece_64};
  for (int32_t l = 0; l < group; ++l) {
    const uint8_t* high = planes + size_t(3 * l) * plane_size;
    for (int32_t e0 = 0; e0 < dv; e0 += 64) {
      const int32_t left = dv - e0;
      const int32_t pieces = left >= 64 ? 4 : (left + 15) / 16;
      kernels[pieces - 1](high, high + plane_size, high + 2 * plane_size, length, values, dv, e0,
                          acc + size_t(l) * acc_stride, factors[l]);
    }
  }
}
