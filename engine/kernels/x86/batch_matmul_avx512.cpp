// GCC 12 flags the undefined pass-through operand inside several AVX-512
// intrinsics as uninitialised; the instructions never read it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstring>

#include "engine/kernels/batch_matmul_isa.h"
#include "engine/kernels/x86/lane_sums_avx512.h"
#include "engine/kernels/x86/weight_decode_avx512.h"

void dot_tile_4x4_vnni(const int8_t* const* acts, const int8_t* const* rows, int32_t length,
                       int32_t* out) {
  // Rows take the +128 bias; each token's correction is 128 * sum(act).
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i s[16];
  __m512i corr[4];
  for (int i = 0; i < 16; ++i) s[i] = _mm512_setzero_si512();
  for (int i = 0; i < 4; ++i) corr[i] = _mm512_setzero_si512();
  for (int32_t i = 0; i < length; i += 64) {
    const __mmask64 m = byte_mask64(length - i);
    __m512i r[4], a[4];
    for (int k = 0; k < 4; ++k) {
      r[k] = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, rows[k] + i), bias);
      a[k] = _mm512_maskz_loadu_epi8(m, acts[k] + i);
      corr[k] = _mm512_dpbusd_epi32(corr[k], bias, a[k]);
    }
    for (int t = 0; t < 4; ++t)
      for (int k = 0; k < 4; ++k) s[4 * t + k] = _mm512_dpbusd_epi32(s[4 * t + k], r[k], a[t]);
  }
  const __m128i c = sum_lanes_4x_epi32(corr[0], corr[1], corr[2], corr[3]);
  alignas(16) int32_t cs[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(cs), c);
  for (int t = 0; t < 4; ++t) {
    const __m128i d = _mm_sub_epi32(sum_lanes_4x_epi32(s[4 * t], s[4 * t + 1], s[4 * t + 2], s[4 * t + 3]), _mm_set1_epi32(cs[t]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * t), d);
  }
}

namespace {

// The 16 x 16 transpose of 32-bit elements, stored: dword j of r[i] goes to
// dword i of the 64 bytes at out + j * out_stride.
__attribute__((always_inline)) inline void transpose16_store(__m512i* r, uint8_t* out, int64_t out_stride) {
#pragma GCC unroll 8
  for (int i = 0; i < 16; i += 2) {
    const __m512i lo = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    const __m512i hi = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    r[i] = lo;
    r[i + 1] = hi;
  }
#pragma GCC unroll 4
  for (int i = 0; i < 16; i += 4) {
    const __m512i a = _mm512_unpacklo_epi64(r[i], r[i + 2]);
    const __m512i b = _mm512_unpackhi_epi64(r[i], r[i + 2]);
    const __m512i c = _mm512_unpacklo_epi64(r[i + 1], r[i + 3]);
    const __m512i d = _mm512_unpackhi_epi64(r[i + 1], r[i + 3]);
    r[i] = a;
    r[i + 1] = b;
    r[i + 2] = c;
    r[i + 3] = d;
  }
  // r[4q + k] now holds, in 128-bit lane L, dword k of rows 4q .. 4q+3 from
  // lane L of the input (dwords 4L + k): gather the lanes.
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m512i a = _mm512_shuffle_i32x4(r[k], r[4 + k], 0x88);  // lanes 0, 2 of r[k], r[4+k]
    const __m512i b = _mm512_shuffle_i32x4(r[k], r[4 + k], 0xDD);  // lanes 1, 3
    const __m512i c = _mm512_shuffle_i32x4(r[8 + k], r[12 + k], 0x88);
    const __m512i d = _mm512_shuffle_i32x4(r[8 + k], r[12 + k], 0xDD);
    _mm512_store_si512(out + k * out_stride, _mm512_shuffle_i32x4(a, c, 0x88));         // lane 0 of every input
    _mm512_store_si512(out + (4 + k) * out_stride, _mm512_shuffle_i32x4(b, d, 0x88));   // lane 1
    _mm512_store_si512(out + (8 + k) * out_stride, _mm512_shuffle_i32x4(a, c, 0xDD));   // lane 2
    _mm512_store_si512(out + (12 + k) * out_stride, _mm512_shuffle_i32x4(b, d, 0xDD));  // lane 3
  }
}

// The row tile in the layout the product broadcasts from: per group, row r's
// 128 book entries (signed) at 128r in the plane layout of the width, 128
// times their sum, and the row's group scale.
template <int Width>
void build_tile(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride, int32_t rows,
                int32_t groups, const int8_t* book, int8_t* tile, int32_t* corr, float* h) {
  for (int32_t g = 0; g < groups; ++g) {
    alignas(64) uint16_t bits[32];
    for (int32_t r = 0; r < 32; ++r) {
      const uint8_t* p = scales + 2 * (r * scale_stride + g);
      bits[r] = r < rows ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0;
    }
    _mm512_storeu_ps(h + 32 * g, _mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(bits))));
    _mm512_storeu_ps(h + 32 * g + 16, _mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(bits + 16))));
  }
  const DecodeTables tables = decode_tables(book, Width);
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i zero = _mm512_setzero_si512();
  // Row by row, so that the codes are read in address order.
  for (int32_t r = 0; r < 32; ++r) {
    for (int32_t g = 0; g < groups; ++g) {
      int8_t* out = tile + static_cast<int64_t>(g) * kRowTileGroupBytes;
      __m512i w0 = bias, w1 = bias;  // biased entries; 128 is weight 0
      if (r < rows) decode_planes<Width>(codes + r * row_stride + g * (Width * 16), tables, w0, w1);
      // The sum of the biased bytes, less 128 per byte.
      const int64_t biased = _mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_sad_epu8(w0, zero), _mm512_sad_epu8(w1, zero)));
      corr[32 * g + r] = 128 * static_cast<int32_t>(biased - 128 * 128);
      _mm512_store_si512(out + 128 * r, _mm512_xor_si512(w0, bias));
      _mm512_store_si512(out + 128 * r + 64, _mm512_xor_si512(w1, bias));
    }
  }
}

inline int32_t load_i32(const int8_t* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

// Rows row0 .. row0+7 of a row tile against B token blocks: acc[b][r] (16
// floats, one per token) receives, over the groups ascending from 0,
// fma(float(D - corr), fac * h, acc), D the group's vpdpbusd sum of the
// biased activation and the signed row.
template <int B>
void block_product(const int8_t* tile, const int32_t* corr, const float* h, int32_t groups, const uint8_t* act,
                   int64_t block_stride, const float* fac, int64_t fac_stride, int32_t row0, float* acc) {
  constexpr int R = kRowBlockRows;
  for (int i = 0; i < B * R; ++i) _mm512_store_ps(acc + 16 * i, _mm512_setzero_ps());
  for (int32_t g = 0; g < groups; ++g) {
    const int8_t* w = tile + static_cast<int64_t>(g) * kRowTileGroupBytes + 128 * row0;
    const uint8_t* a = act + static_cast<int64_t>(g) * kTokenBlockGroupBytes;
    __m512i s[B][R];
#pragma GCC unroll 24
    for (int i = 0; i < B * R; ++i) s[i / R][i % R] = _mm512_setzero_si512();
    for (int j = 0; j < 32; ++j) {
      __m512i x[B];
#pragma GCC unroll 3
      for (int b = 0; b < B; ++b) x[b] = _mm512_load_si512(a + b * block_stride + 64 * j);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m512i wr = _mm512_set1_epi32(load_i32(w + 128 * r + 4 * j));
#pragma GCC unroll 3
        for (int b = 0; b < B; ++b) s[b][r] = _mm512_dpbusd_epi32(s[b][r], x[b], wr);
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512i c = _mm512_set1_epi32(corr[32 * g + row0 + r]);
      const __m512 hr = _mm512_set1_ps(h[32 * g + row0 + r]);
#pragma GCC unroll 3
      for (int b = 0; b < B; ++b) {
        float* f = acc + 16 * (b * R + r);
        const __m512 x = _mm512_loadu_ps(fac + b * fac_stride + 16 * g);
        _mm512_store_ps(f, _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(s[b][r], c)), _mm512_mul_ps(x, hr),
                                           _mm512_load_ps(f)));
      }
    }
  }
}

}  // namespace

void build_row_tile_vnni(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                         int32_t rows, int32_t groups, int32_t width, const int8_t* book, int8_t* tile, int32_t* corr,
                         float* h) {
  switch (width) {
    case 4: build_tile<4>(codes, row_stride, scales, scale_stride, rows, groups, book, tile, corr, h); break;
    case 3: build_tile<3>(codes, row_stride, scales, scale_stride, rows, groups, book, tile, corr, h); break;
    case 2:
    case 5: build_tile<2>(codes, row_stride, scales, scale_stride, rows, groups, book, tile, corr, h); break;
    case 1: build_tile<1>(codes, row_stride, scales, scale_stride, rows, groups, book, tile, corr, h); break;
    default: break;
  }
}

void store_row_block_vnni(const float* acc, int32_t tokens, int32_t rows, float* out, int64_t out_stride) {
  if (tokens != kTokenBlock || rows != kRowBlockRows) {
    for (int32_t t = 0; t < tokens; ++t)
      for (int32_t r = 0; r < rows; ++r) out[t * out_stride + r] = acc[r * kTokenBlock + t];
    return;
  }
  // Two 8 x 8 transposes at once, one per half of the 16 token lanes: after
  // the unpacks and shuffles, 128-bit lane L of u[k] holds rows 0..3 (u[4+k]
  // rows 4..7) of token 4L + k.
  __m512 v[8], t[8], u[8];
  for (int r = 0; r < 8; ++r) v[r] = _mm512_load_ps(acc + 16 * r);
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm512_unpacklo_ps(v[i], v[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(v[i], v[i + 1]);
  }
  for (int q = 0; q < 8; q += 4) {
    u[q / 4 * 4 + 0] = _mm512_shuffle_ps(t[q], t[q + 2], 0x44);
    u[q / 4 * 4 + 1] = _mm512_shuffle_ps(t[q], t[q + 2], 0xEE);
    u[q / 4 * 4 + 2] = _mm512_shuffle_ps(t[q + 1], t[q + 3], 0x44);
    u[q / 4 * 4 + 3] = _mm512_shuffle_ps(t[q + 1], t[q + 3], 0xEE);
  }
  const __m512i first = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
  const __m512i second = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
  for (int k = 0; k < 4; ++k) {
    const __m512 a = _mm512_permutex2var_ps(u[k], first, u[4 + k]);   // tokens k, 4 + k
    const __m512 b = _mm512_permutex2var_ps(u[k], second, u[4 + k]);  // tokens 8 + k, 12 + k
    _mm256_storeu_ps(out + k * out_stride, _mm512_castps512_ps256(a));
    _mm256_storeu_ps(out + (4 + k) * out_stride, _mm512_extractf32x8_ps(a, 1));
    _mm256_storeu_ps(out + (8 + k) * out_stride, _mm512_castps512_ps256(b));
    _mm256_storeu_ps(out + (12 + k) * out_stride, _mm512_extractf32x8_ps(b, 1));
  }
}

void token_block_vnni(const int8_t* const* token_groups, int32_t planes, uint8_t* out) {
  alignas(64) int8_t stage[16][128];
  for (int t = 0; t < 16; ++t) {
    if (token_groups[t]) plane_activation_vnni(token_groups[t], planes, stage[t]);
    else std::memset(stage[t], 0, 128);
  }
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int half = 0; half < 2; ++half) {
    __m512i v[16];
#pragma GCC unroll 16
    for (int t = 0; t < 16; ++t) v[t] = _mm512_xor_si512(_mm512_load_si512(stage[t] + 64 * half), bias);
    transpose16_store(v, out + 16 * 64 * half, 64);
  }
}

void matmul_row_block_vnni(const int8_t* tile, const int32_t* corr, const float* h, int32_t groups,
                           const uint8_t* act, int64_t block_stride, const float* fac, int64_t fac_stride,
                           int32_t blocks, int32_t row0, float* acc) {
  switch (blocks) {
    case 1: block_product<1>(tile, corr, h, groups, act, block_stride, fac, fac_stride, row0, acc); break;
    case 2: block_product<2>(tile, corr, h, groups, act, block_stride, fac, fac_stride, row0, acc); break;
    case 3: block_product<3>(tile, corr, h, groups, act, block_stride, fac, fac_stride, row0, acc); break;
    default: break;
  }
}

void plane_activation_vnni(const int8_t* q, int32_t planes, int8_t* out) {
  const __m512i a = _mm512_loadu_si512(q), b = _mm512_loadu_si512(q + 64);
  if (planes == 4) {
    // Within each 128-bit lane: the bytes 4i + p, i = 0 .. 3, as dword p.
    const __m512i by_plane = _mm512_set4_epi32(0x0F0B0703, 0x0E0A0602, 0x0D090501, 0x0C080400);
    const __m512i x = _mm512_shuffle_epi8(a, by_plane), y = _mm512_shuffle_epi8(b, by_plane);
    const __m512i lo = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
    const __m512i hi = _mm512_setr_epi32(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
    _mm512_storeu_si512(out, _mm512_permutex2var_epi32(x, lo, y));
    _mm512_storeu_si512(out + 64, _mm512_permutex2var_epi32(x, hi, y));
    return;
  }
  // Within each 128-bit lane: the even bytes, then the odd ones.
  const __m512i by_plane = _mm512_set4_epi32(0x0F0D0B09, 0x07050301, 0x0E0C0A08, 0x06040200);
  const __m512i x = _mm512_shuffle_epi8(a, by_plane), y = _mm512_shuffle_epi8(b, by_plane);
  _mm512_storeu_si512(out, _mm512_permutex2var_epi64(x, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), y));
  _mm512_storeu_si512(out + 64, _mm512_permutex2var_epi64(x, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), y));
}


