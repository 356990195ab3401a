// AVX-512 VNNI kernels of the single-token attention. Each gives exactly the
// numbers of its reference kernel in attention_single.cpp: the integer sums
// are exact, and the float steps are the same operations in the same order.
//
// GCC 12 reports the undefined pass-through operand inside the unmasked
// extract and reduce intrinsics as (maybe) uninitialised; with a full mask
// the instruction never reads it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/kernels/x86/fast_exp_avx512.h"
#include "engine/kernels/x86/lane_sums_avx512.h"
#include "engine/layers/attention_single_isa.h"
#include "engine/layers/x86/plane_sums_avx512.h"

namespace {

inline __m512i code_sum(const int8_t* q, int32_t dqk) {
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i acc = _mm512_setzero_si512();
  for (int32_t j = 0; j < dqk; j += 64)
    acc = _mm512_dpbusd_epi32(acc, ones, _mm512_maskz_loadu_epi8(byte_mask64(dqk - j), q + j));
  return _mm512_set1_epi32(_mm512_reduce_add_epi32(acc) * 128);
}

// The lanes of a and b paired up, as the first step of sum_lanes_16x_epi32 takes
// v[2k] and v[2k + 1]: kernels that produce two rows at a time keep only
// this, half the registers or stores.
inline __m512i first_pair_step(__m512i a, __m512i b) { return add_pairs32(a, b); }

// sum_lanes_16x_epi32 of v[0 .. 15] from its first step, p[k] =
// first_pair_step(v[2k], v[2k + 1]).
inline __m512i sum_lanes_16_from_pairs(const __m512i* p) {
  __m512i u[4];
  for (int j = 0; j < 4; ++j) u[j] = add_pairs64(p[2 * j], p[2 * j + 1]);
  const __m512i w = _mm512_add_epi32(_mm512_shuffle_i32x4(u[0], u[1], 0x88),
                                     _mm512_shuffle_i32x4(u[0], u[1], 0xDD));
  const __m512i x = _mm512_add_epi32(_mm512_shuffle_i32x4(u[2], u[3], 0x88),
                                     _mm512_shuffle_i32x4(u[2], u[3], 0xDD));
  return _mm512_add_epi32(_mm512_shuffle_i32x4(w, x, 0x88), _mm512_shuffle_i32x4(w, x, 0xDD));
}

// Scores of one block of sixteen slots for a query head: the dot products
// less the bias, times (key scale * query scale), the first m lanes stored.
inline void store_score_block(__m512i dots, __m512i bias, __m512 key_scales, float q_scale,
                              __mmask16 lanes, float* out) {
  const __m512i dot = _mm512_sub_epi32(dots, bias);
  const __m512 score =
      _mm512_mul_ps(_mm512_mul_ps(key_scales, _mm512_set1_ps(q_scale)), _mm512_cvtepi32_ps(dot));
  _mm512_mask_storeu_ps(out, lanes, score);
}

// vpdpbusd multiplies unsigned by signed bytes, so each key is biased to
// unsigned (k + 128, an xor of the sign bit) and the bias is taken back as
// 128 times the query's code sum, which is exact for every int8 value.
// Slots go sixteen at a time so that one transposing reduction yields their
// sixteen dot products, two slots per step (their first reduction step
// taken at once); each key row is loaded once for the G query heads, whose
// rows of B blocks of 64 bytes (B = 1 or 2) stay in registers. The last
// block is loaded under `tail`, the query's too, so that a key's masked
// bytes (0 xor the sign: 128) meet zeros. Slots past the last of a block
// of sixteen repeat the last one; their lanes are not stored.
template <int G, int B>
void score_group(const int8_t* q8, const float* q_scales, int32_t dqk, const int8_t* keys,
                 int32_t key_stride, const float* key_scales, int32_t scale_stride,
                 const int32_t* slots, int32_t n, float* scores) {
  const __m512i sign = _mm512_set1_epi8(int8_t(-128));
  const __mmask64 tail = byte_mask64(dqk - 64 * (B - 1));
  const size_t row = size_t(key_stride), scale_row = size_t(scale_stride);
  __m512i q[G][B];
#pragma GCC unroll 8
  for (int l = 0; l < G; ++l)
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b)
      q[l][b] = _mm512_maskz_loadu_epi8(b + 1 < B ? ~__mmask64(0) : tail,
                                        q8 + size_t(l) * dqk + 64 * b);
  __m512i bias[G];
#pragma GCC unroll 8
  for (int l = 0; l < G; ++l) bias[l] = code_sum(q8 + size_t(l) * dqk, dqk);
  alignas(64) __m512i pairs[G][8];
  alignas(64) float ks[16];
  for (int32_t i0 = 0; i0 < n; i0 += 16) {
    const int32_t m = n - i0 < 16 ? n - i0 : 16;
    const int32_t* block = slots + i0;
    for (int32_t k = 0; k < 8; ++k) {
      const size_t sa = size_t(block[2 * k < m ? 2 * k : m - 1]);
      const size_t sb = size_t(block[2 * k + 1 < m ? 2 * k + 1 : m - 1]);
      const int8_t* ka = keys + sa * row;
      const int8_t* kb = keys + sb * row;
      ks[2 * k] = key_scales[sa * scale_row];
      ks[2 * k + 1] = key_scales[sb * scale_row];
      if (i0 + 2 * k + 9 < n) {
        // Key rows are a cache line or more apart per slot: fetch ahead.
        const char* na = reinterpret_cast<const char*>(keys + size_t(block[2 * k + 8]) * row);
        const char* nb = reinterpret_cast<const char*>(keys + size_t(block[2 * k + 9]) * row);
#pragma GCC unroll 4
        for (int b = 0; b < B; ++b) {
          _mm_prefetch(na + 64 * b, _MM_HINT_T0);
          _mm_prefetch(nb + 64 * b, _MM_HINT_T0);
        }
      }
      __m512i ra[G], rb[G];
#pragma GCC unroll 8
      for (int l = 0; l < G; ++l) ra[l] = rb[l] = _mm512_setzero_si512();
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) {
        const __mmask64 mk = b + 1 < B ? ~__mmask64(0) : tail;
        const __m512i xa = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mk, ka + 64 * b), sign);
        const __m512i xb = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mk, kb + 64 * b), sign);
#pragma GCC unroll 8
        for (int l = 0; l < G; ++l) {
          ra[l] = _mm512_dpbusd_epi32(ra[l], xa, q[l][b]);
          rb[l] = _mm512_dpbusd_epi32(rb[l], xb, q[l][b]);
        }
      }
#pragma GCC unroll 8
      for (int l = 0; l < G; ++l) pairs[l][k] = first_pair_step(ra[l], rb[l]);
    }
    const __m512 vks = _mm512_load_ps(ks);
    const __mmask16 out_mask = __mmask16((1u << m) - 1);
#pragma GCC unroll 8
    for (int l = 0; l < G; ++l)
      store_score_block(sum_lanes_16_from_pairs(pairs[l]), bias[l], vks, q_scales[l], out_mask,
                        scores + size_t(l) * kAttentionChunkLimit + i0);
  }
}

// Rows of more than two blocks: each slot alone, its dot products stored
// for the transposing reductions.
template <int G>
void score_group_long(const int8_t* q8, const float* q_scales, int32_t dqk, const int8_t* keys,
                      int32_t key_stride, const float* key_scales, int32_t scale_stride,
                      const int32_t* slots, int32_t n, float* scores) {
  const __m512i sign = _mm512_set1_epi8(int8_t(-128));
  __m512i bias[G];
#pragma GCC unroll 8
  for (int l = 0; l < G; ++l) bias[l] = code_sum(q8 + size_t(l) * dqk, dqk);
  alignas(64) __m512i acc[G][16];
  alignas(64) float ks[16];
  for (int32_t i0 = 0; i0 < n; i0 += 16) {
    const int32_t m = n - i0 < 16 ? n - i0 : 16;
    for (int32_t i = 0; i < 16; ++i) {
      __m512i r[G];
#pragma GCC unroll 8
      for (int l = 0; l < G; ++l) r[l] = _mm512_setzero_si512();
      if (i < m) {
        const size_t s = size_t(slots[i0 + i]);
        const int8_t* key = keys + s * size_t(key_stride);
        ks[i] = key_scales[s * size_t(scale_stride)];
        if (i0 + i + 8 < n) {
          // Key rows are a cache line or more apart per slot: fetch ahead.
          const char* next = reinterpret_cast<const char*>(keys) +
                             size_t(slots[i0 + i + 8]) * size_t(key_stride);
          for (int32_t j = 0; j < dqk; j += 64) _mm_prefetch(next + j, _MM_HINT_T0);
        }
        for (int32_t j = 0; j < dqk; j += 64) {
          const __mmask64 mk = byte_mask64(dqk - j);
          const __m512i k = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mk, key + j), sign);
#pragma GCC unroll 8
          for (int l = 0; l < G; ++l)
            r[l] = _mm512_dpbusd_epi32(r[l], k,
                                       _mm512_maskz_loadu_epi8(mk, q8 + size_t(l) * dqk + j));
        }
      } else {
        ks[i] = 0.0f;
      }
#pragma GCC unroll 8
      for (int l = 0; l < G; ++l) acc[l][i] = r[l];
    }
    const __m512 vks = _mm512_load_ps(ks);
    const __mmask16 out_mask = __mmask16((1u << m) - 1);
#pragma GCC unroll 8
    for (int l = 0; l < G; ++l)
      store_score_block(sum_lanes_16x_epi32(acc[l]), bias[l], vks, q_scales[l], out_mask,
                        scores + size_t(l) * kAttentionChunkLimit + i0);
  }
}

using ScoreKernel = void (*)(const int8_t*, const float*, int32_t, const int8_t*, int32_t,
                             const float*, int32_t, const int32_t*, int32_t, float*);

template <int B>
constexpr ScoreKernel kScoreKernels[8] = {score_group<1, B>, score_group<2, B>, score_group<3, B>,
                                          score_group<4, B>, score_group<5, B>, score_group<6, B>,
                                          score_group<7, B>, score_group<8, B>};
constexpr ScoreKernel kLongScoreKernels[8] = {
    score_group_long<1>, score_group_long<2>, score_group_long<3>, score_group_long<4>,
    score_group_long<5>, score_group_long<6>, score_group_long<7>, score_group_long<8>};

}  // namespace

void score_chunk_avx512(const int8_t* q8, const float* q_scales, int32_t group, int32_t dqk,
                        const int8_t* keys, int32_t key_stride, const float* key_scales,
                        int32_t scale_stride, const int32_t* slots, int32_t n, float* scores) {
  if (group < 1 || group > 8 || n <= 0) return;
  const int32_t blocks = (dqk + 63) / 64;
  const ScoreKernel kernel = blocks == 1   ? kScoreKernels<1>[group - 1]
                             : blocks == 2 ? kScoreKernels<2>[group - 1]
                                           : kLongScoreKernels[group - 1];
  kernel(q8, q_scales, dqk, keys, key_stride, key_scales, scale_stride, slots, n, scores);
}

// The plane bytes are 0..127, so they are the unsigned operand of vpdpbusd
// as they stand and the values the signed one: no bias is needed. Sixteen
// value rows at a time share one transposing reduction per plane; the three
// sums are combined in 64-bit integers, converted to float and scaled.
void accumulate_value_planes_avx512(const uint8_t* high, const uint8_t* mid, const uint8_t* low,
                                    int32_t length, const int8_t* values, int32_t stride,
                                    int32_t dv, float* acc, float factor) {
  alignas(64) __m512i ah[16], am[16], al[16];
  for (int32_t e0 = 0; e0 < dv; e0 += 16) {
    const int32_t m = dv - e0 < 16 ? dv - e0 : 16;
    for (int32_t i = 0; i < 16; ++i) {
      __m512i rh = _mm512_setzero_si512(), rm = rh, rl = rh;
      if (i < m) {
        const int8_t* v = values + size_t(e0 + i) * size_t(stride);
        for (int32_t j = 0; j < length; j += 64) {
          const __mmask64 mk = byte_mask64(length - j);
          const __m512i x = _mm512_maskz_loadu_epi8(mk, v + j);
          rh = _mm512_dpbusd_epi32(rh, _mm512_maskz_loadu_epi8(mk, high + j), x);
          rm = _mm512_dpbusd_epi32(rm, _mm512_maskz_loadu_epi8(mk, mid + j), x);
          rl = _mm512_dpbusd_epi32(rl, _mm512_maskz_loadu_epi8(mk, low + j), x);
        }
      }
      ah[i] = rh;
      am[i] = rm;
      al[i] = rl;
    }
    const __m512i sh = sum_lanes_16x_epi32(ah), sm = sum_lanes_16x_epi32(am), sl = sum_lanes_16x_epi32(al);
    store_plane_sums(sh, sm, sl, m, _mm256_set1_ps(factor), acc + e0);
  }
}

namespace {

// Rows e of the transposed values are `stride` bytes apart, far beyond what
// the hardware prefetcher follows: fetch the row `ahead` rows on.
inline void prefetch_row(const int8_t* row, int32_t length) {
  const char* p = reinterpret_cast<const char*>(row);
  for (int32_t j = 0; j < length; j += 64) _mm_prefetch(p + j, _MM_HINT_T0);
}

// G query heads of one key/value head: each value row is loaded once and
// multiplied with the 3 planes of every head. planes: head l's high, mid and
// low planes at (3l + 0, 1, 2) * plane_size.
//
// Before the lanes are summed, each lane's mid sum joins its low sum as
// low + 128 * mid, so only two of the three plane sums go through the
// reduction. That is exact in 32 bits: a chunk has at most
// kAttentionChunkLimit live slots (the planes are zero elsewhere), so even
// all of them in one lane give at most 256 * 128 * 127 * 129 < 2^31.
template <int G>
void value_planes_group(const uint8_t* planes, size_t plane_size, int32_t length,
                        const int8_t* values, int32_t stride, int32_t dv, float* acc,
                        int32_t acc_stride, const float* factors) {
  static_assert(kAttentionChunkLimit <= 256, "the joined low and mid sums must fit in 32 bits");
  // Up to three heads take two value rows at a time: each plane block,
  // loaded once, serves both rows (2 * 3G sums and 3G planes fit the 32
  // registers), and the two rows' sums are kept as their first pair step.
  // The integer sums are the same whatever the order.
  constexpr int32_t R = G <= 3 ? 2 : 1;
  alignas(64) __m512i high[G][16 / R], joined[G][16 / R];
  constexpr int32_t ahead = 4;
  for (int32_t e = 0; e < ahead && e < dv; ++e) prefetch_row(values + size_t(e) * stride, length);
  for (int32_t e0 = 0; e0 < dv; e0 += 16) {
    const int32_t m = dv - e0 < 16 ? dv - e0 : 16;
    for (int32_t i = 0; i < 16; i += R) {
      __m512i r[R][G][3];
#pragma GCC unroll 2
      for (int k = 0; k < R; ++k)
#pragma GCC unroll 8
        for (int l = 0; l < G; ++l)
#pragma GCC unroll 3
          for (int p = 0; p < 3; ++p) r[k][l][p] = _mm512_setzero_si512();
      if (i < m) {
        // Rows past the last repeat it; their lanes are not stored.
        const int8_t* v[R];
#pragma GCC unroll 2
        for (int k = 0; k < R; ++k) {
          const int32_t e = e0 + (i + k < m ? i + k : m - 1);
          if (i + k < m && e + ahead < dv) prefetch_row(values + size_t(e + ahead) * stride, length);
          v[k] = values + size_t(e) * size_t(stride);
        }
        for (int32_t j = 0; j < length; j += 64) {
          const __mmask64 mk = byte_mask64(length - j);
          __m512i x[R];
#pragma GCC unroll 2
          for (int k = 0; k < R; ++k) x[k] = _mm512_maskz_loadu_epi8(mk, v[k] + j);
#pragma GCC unroll 8
          for (int l = 0; l < G; ++l)
#pragma GCC unroll 3
            for (int p = 0; p < 3; ++p) {
              const __m512i w = _mm512_maskz_loadu_epi8(mk, planes + (3 * l + p) * plane_size + j);
#pragma GCC unroll 2
              for (int k = 0; k < R; ++k) r[k][l][p] = _mm512_dpbusd_epi32(r[k][l][p], w, x[k]);
            }
        }
      }
#pragma GCC unroll 8
      for (int l = 0; l < G; ++l) {
        __m512i low_mid[R];
#pragma GCC unroll 2
        for (int k = 0; k < R; ++k) low_mid[k] = _mm512_add_epi32(r[k][l][2], _mm512_slli_epi32(r[k][l][1], 7));
        if constexpr (R == 2) {
          high[l][i / 2] = first_pair_step(r[0][l][0], r[1][l][0]);
          joined[l][i / 2] = first_pair_step(low_mid[0], low_mid[1]);
        } else {
          high[l][i] = r[0][l][0];
          joined[l][i] = low_mid[0];
        }
      }
    }
    for (int l = 0; l < G; ++l) {
      const __m512i sh = R == 2 ? sum_lanes_16_from_pairs(high[l]) : sum_lanes_16x_epi32(high[l]);
      const __m512i sj = R == 2 ? sum_lanes_16_from_pairs(joined[l]) : sum_lanes_16x_epi32(joined[l]);
      store_plane_sums(sh, _mm512_setzero_si512(), sj, m, _mm256_set1_ps(factors[l]),
                       acc + size_t(l) * size_t(acc_stride) + e0);
    }
  }
}

}  // namespace

// The planes of `group` query heads (at most 8) against one key/value
// head's transposed value rows; head l's dv results go to acc + l *
// acc_stride, scaled by factors[l]. False when the group is too large here.
bool accumulate_value_planes_group_avx512(const uint8_t* planes, size_t plane_size,
                                          int32_t group, int32_t length, const int8_t* values,
                                          int32_t stride, int32_t dv, float* acc,
                                          int32_t acc_stride, const float* factors) {
  using Kernel = void (*)(const uint8_t*, size_t, int32_t, const int8_t*, int32_t, int32_t,
                         float*, int32_t, const float*);
  static constexpr Kernel kernels[8] = {value_planes_group<1>, value_planes_group<2>,
                                        value_planes_group<3>, value_planes_group<4>,
                                        value_planes_group<5>, value_planes_group<6>,
                                        value_planes_group<7>, value_planes_group<8>};
  if (group < 1 || group > 8) return false;
  kernels[group - 1](planes, plane_size, length, values, stride, dv, acc, acc_stride, factors);
  return true;
}

// e[k] = fast_exp(s[k] - m), sixteen at a time through fast_exp16, which
// takes the very steps (and so gives the bits) of the scalar fast_exp.
void exp_shifted_avx512(const float* s, float m, float* e, int32_t n) {
  const __m512 vm = _mm512_set1_ps(m);
  for (int32_t k = 0; k < n; k += 16) {
    const __mmask16 mk = n - k >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - k)) - 1);
    const __m512 t = _mm512_sub_ps(_mm512_maskz_loadu_ps(mk, s + k), vm);
    _mm512_mask_storeu_ps(e + k, mk, fast_exp16(t));
  }
}

namespace {

inline __mmask16 lane_mask(int32_t left) {
  return left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
}

inline float max_lanes(__m512 v) {
  __m256 a = _mm256_max_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
  __m128 b = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  b = _mm_max_ps(b, _mm_movehl_ps(b, b));
  b = _mm_max_ss(b, _mm_shuffle_ps(b, b, 1));
  return _mm_cvtss_f32(b);
}

// The reference's tree: (i, i+8), then (i, i+4), then (i, i+2), then (0, 1).
inline float sum_lanes_in_order(__m512 v) {
  const __m256 t8 = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
  const __m128 t4 = _mm_add_ps(_mm256_castps256_ps128(t8), _mm256_extractf128_ps(t8, 1));
  const __m128 t2 = _mm_add_ps(t4, _mm_movehl_ps(t4, t4));
  return _mm_cvtss_f32(_mm_add_ss(t2, _mm_shuffle_ps(t2, t2, 1)));
}

}  // namespace

void chunk_weights_avx512(const float* scores, const float* value_scales, const int32_t* slots,
                          int32_t n, int32_t base, float* w, uint8_t* high, uint8_t* mid,
                          uint8_t* low, float* out) {
  // Largest score; maxps keeps its second operand when the first is NaN,
  // so NaN scores are passed over as the reference's comparison does.
  __m512 vmax = _mm512_set1_ps(-3.0e38f);
  for (int32_t k = 0; k < n; k += 16) {
    const __m512 s = _mm512_mask_loadu_ps(_mm512_set1_ps(-3.0e38f), lane_mask(n - k), scores + k);
    vmax = _mm512_max_ps(s, vmax);
  }
  const float m = max_lanes(vmax);
  exp_shifted_avx512(scores, m, w, n);
  __m512 lanes = _mm512_setzero_ps();
  __m512 vo = _mm512_setzero_ps();
  for (int32_t k = 0; k < n; k += 16) {
    const __mmask16 mk = lane_mask(n - k);
    const __m512 e = _mm512_maskz_loadu_ps(mk, w + k);
    lanes = _mm512_add_ps(lanes, e);  // inactive lanes add 0
    const __m512 wk = _mm512_mul_ps(e, _mm512_maskz_loadu_ps(mk, value_scales + k));
    _mm512_mask_storeu_ps(w + k, mk, wk);
    vo = _mm512_max_ps(wk, vo);
  }
  const float o = max_lanes(vo);
  if (o > 0.0f) {
    const __m512 to_fixed = _mm512_set1_ps(kPlaneScale / o);
    const __m512 top = _mm512_set1_ps(kPlaneScale);
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    alignas(16) uint8_t hb[16], mb[16], lb[16];
    for (int32_t k = 0; k < n; k += 16) {
      const int32_t left = n - k;
      const __mmask16 mk = lane_mask(left);
      __m512 x = _mm512_mul_ps(_mm512_maskz_loadu_ps(mk, w + k), to_fixed);
      x = _mm512_min_ps(_mm512_max_ps(x, _mm512_setzero_ps()), top);  // NaN -> 0
      __m512i q = _mm512_cvttps_epi32(x);
      const __m512 frac = _mm512_sub_ps(x, _mm512_cvtepi32_ps(q));
      q = _mm512_mask_add_epi32(q, _mm512_cmp_ps_mask(frac, _mm512_set1_ps(0.5f), _CMP_GE_OQ), q,
                                _mm512_set1_epi32(1));
      const __m128i h = _mm512_cvtepi32_epi8(_mm512_srli_epi32(q, 14));
      const __m128i md =
          _mm512_cvtepi32_epi8(_mm512_and_si512(_mm512_srli_epi32(q, 7), _mm512_set1_epi32(127)));
      const __m128i lw = _mm512_cvtepi32_epi8(_mm512_and_si512(q, _mm512_set1_epi32(127)));
      const __m512i sl = _mm512_maskz_loadu_epi32(mk, slots + k);
      const __m512i run = _mm512_add_epi32(_mm512_set1_epi32(slots[k]), iota);
      if ((_mm512_cmpeq_epi32_mask(sl, run) & mk) == mk) {
        // Consecutive slots: one store per plane.
        const size_t at = size_t(slots[k] - base);
        _mm_mask_storeu_epi8(high + at, mk, h);
        _mm_mask_storeu_epi8(mid + at, mk, md);
        _mm_mask_storeu_epi8(low + at, mk, lw);
      } else {
        _mm_store_si128(reinterpret_cast<__m128i*>(hb), h);
        _mm_store_si128(reinterpret_cast<__m128i*>(mb), md);
        _mm_store_si128(reinterpret_cast<__m128i*>(lb), lw);
        const int32_t count = left < 16 ? left : 16;
        for (int32_t i = 0; i < count; ++i) {
          const size_t at = size_t(slots[k + i] - base);
          high[at] = hb[i];
          mid[at] = mb[i];
          low[at] = lb[i];
        }
      }
    }
  }
  out[0] = m;
  out[1] = sum_lanes_in_order(lanes);
  out[2] = o;
}

void merge_chunk_rows_avx512(const float* rows, size_t stride, const float* weights, int32_t count,
                             float inv, int32_t n, float* out) {
  const __m512 vinv = _mm512_set1_ps(inv);
  for (int32_t e = 0; e < n; e += 16) {
    const __mmask16 mk = lane_mask(n - e);
    __m512 acc = _mm512_setzero_ps();
    for (int32_t c = 0; c < count; ++c)
      acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(weights[c]),
                                             _mm512_maskz_loadu_ps(mk, rows + size_t(c) * stride + e)));
    _mm512_mask_storeu_ps(out + e, mk, _mm512_mul_ps(acc, vinv));
  }
}
