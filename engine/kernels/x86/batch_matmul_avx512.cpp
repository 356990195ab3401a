// GCC 12 flags the undefined pass-through operand inside several AVX-512
// intrinsics as uninitialised; the instructions never read it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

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

template <int Width>
void build_tile(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride, int32_t rows,
                int32_t groups, const int8_t* book, uint8_t* tile, float* h) {
  const DecodeTables tables = decode_tables(book);
  for (int32_t g = 0; g < groups; ++g) {
    alignas(64) uint16_t bits[32];
    for (int32_t r = 0; r < 32; ++r) {
      const uint8_t* p = scales + 2 * (r * scale_stride + g);
      bits[r] = r < rows ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0;
    }
    _mm512_storeu_ps(h + 32 * g, _mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(bits))));
    _mm512_storeu_ps(h + 32 * g + 16, _mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(bits + 16))));
  }
  const __m512i zero_weight = _mm512_set1_epi8(static_cast<char>(0x80));
  alignas(64) uint8_t stage[16][128];
  for (int32_t g = 0; g < groups; ++g) {
    uint8_t* out = tile + static_cast<int64_t>(g) * kRowTileGroupBytes;
    for (int half = 0; half < 2; ++half) {
      for (int r = 0; r < 16; ++r) {
        const int32_t row = 16 * half + r;
        __m512i w0 = zero_weight, w1 = zero_weight;
        if (row < rows) decode_planes<Width>(codes + row * row_stride + g * (Width * 16), tables, w0, w1);
        _mm512_store_si512(stage[r], w0);
        _mm512_store_si512(stage[r] + 64, w1);
      }
      for (int plane_half = 0; plane_half < 2; ++plane_half) {
        __m512i v[16];
#pragma GCC unroll 16
        for (int r = 0; r < 16; ++r) v[r] = _mm512_load_si512(stage[r] + 64 * plane_half);
        transpose16_store(v, out + 16 * plane_half * 128 + 64 * half, 128);
      }
    }
  }
}

inline int32_t load_i32(const int8_t* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

// T tokens (1 .. 12) of one token tile against one row tile.
template <int T>
void tile_product(const uint8_t* tile, const float* h, int32_t groups, const int8_t* act, const int32_t* corr,
                  const float* fac, float* out, int64_t out_stride, __mmask16 keep0, __mmask16 keep1) {
  __m512 f[T][2];
#pragma GCC unroll 12
  for (int t = 0; t < T; ++t) f[t][0] = f[t][1] = _mm512_setzero_ps();
  for (int32_t g = 0; g < groups; ++g) {
    const uint8_t* w = tile + static_cast<int64_t>(g) * kRowTileGroupBytes;
    const int8_t* a = act + static_cast<int64_t>(g) * kTokenTileGroupBytes;
    __m512i s[T][2];
#pragma GCC unroll 12
    for (int t = 0; t < T; ++t) s[t][0] = s[t][1] = _mm512_setzero_si512();
    for (int j = 0; j < 32; ++j) {
      const __m512i w0 = _mm512_load_si512(w + 128 * j);
      const __m512i w1 = _mm512_load_si512(w + 128 * j + 64);
#pragma GCC unroll 12
      for (int t = 0; t < T; ++t) {
        const __m512i b = _mm512_set1_epi32(load_i32(a + 128 * t + 4 * j));
        s[t][0] = _mm512_dpbusd_epi32(s[t][0], w0, b);
        s[t][1] = _mm512_dpbusd_epi32(s[t][1], w1, b);
      }
    }
    const __m512 h0 = _mm512_loadu_ps(h + 32 * g), h1 = _mm512_loadu_ps(h + 32 * g + 16);
#pragma GCC unroll 12
    for (int t = 0; t < T; ++t) {
      const __m512i c = _mm512_set1_epi32(corr[kTokenTile * g + t]);
      const __m512 x = _mm512_set1_ps(fac[kTokenTile * g + t]);
      f[t][0] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(s[t][0], c)), _mm512_mul_ps(x, h0), f[t][0]);
      f[t][1] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(s[t][1], c)), _mm512_mul_ps(x, h1), f[t][1]);
    }
  }
#pragma GCC unroll 12
  for (int t = 0; t < T; ++t) {
    _mm512_mask_storeu_ps(out + t * out_stride, keep0, f[t][0]);
    _mm512_mask_storeu_ps(out + t * out_stride + 16, keep1, f[t][1]);
  }
}

using TileProduct = void (*)(const uint8_t*, const float*, int32_t, const int8_t*, const int32_t*, const float*,
                             float*, int64_t, __mmask16, __mmask16);

}  // namespace

void build_row_tile_vnni(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                         int32_t rows, int32_t groups, int32_t width, const int8_t* book, uint8_t* tile, float* h) {
  switch (width) {
    case 4: build_tile<4>(codes, row_stride, scales, scale_stride, rows, groups, book, tile, h); break;
    case 3: build_tile<3>(codes, row_stride, scales, scale_stride, rows, groups, book, tile, h); break;
    case 2:
    case 5: build_tile<2>(codes, row_stride, scales, scale_stride, rows, groups, book, tile, h); break;
    case 1: build_tile<1>(codes, row_stride, scales, scale_stride, rows, groups, book, tile, h); break;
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

void matmul_row_tile_vnni(const uint8_t* tile, const float* h, int32_t groups, const int8_t* act, const int32_t* corr,
                          const float* fac, int32_t tokens, float* out, int64_t out_stride, int32_t rows) {
  static constexpr TileProduct products[kTokenTile] = {
      tile_product<1>, tile_product<2>, tile_product<3>, tile_product<4>,  tile_product<5>,  tile_product<6>,
      tile_product<7>, tile_product<8>, tile_product<9>, tile_product<10>, tile_product<11>, tile_product<12>};
  if (tokens < 1 || tokens > kTokenTile) return;
  const __mmask16 keep0 = rows >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << rows) - 1);
  const __mmask16 keep1 = rows >= 32 ? 0xFFFF : (rows <= 16 ? 0 : static_cast<__mmask16>((1u << (rows - 16)) - 1));
  products[tokens - 1](tile, h, groups, act, corr, fac, out, out_stride, keep0, keep1);
}

