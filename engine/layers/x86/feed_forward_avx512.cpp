// AVX-512 forms of the feed-forward kernels. Each repeats its reference's
// per-element operations in the same order, so results are bit-identical
// to the plain and the AVX2 forms; only independent elements run side by
// side, sixteen to a register.
// GCC 12 flags the undefined pass-through operand inside several AVX-512
// intrinsics as uninitialised; the instructions never read it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "engine/kernels/x86/fast_exp_avx512.h"
#include "engine/layers/feed_forward_isa.h"

namespace {

// R output rows by V vectors of 16 columns starting at column j0: every
// element is one ascending chain of fused multiply-adds from 0.
template <int R, int V>
inline void factor_tile(const float* coef, long row_stride, long k_stride, int K, const float* M,
                        int c, float* out, int r0, int j0) {
  __m512 acc[R][V];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_ps();
  const float* cr = coef + r0 * row_stride;
  for (int k = 0; k < K; ++k) {
    const float* m = M + static_cast<long>(k) * c + j0;
    __m512 mv[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) mv[v] = _mm512_loadu_ps(m + 16 * v);
    const float* ck = cr + k * k_stride;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 w = _mm512_set1_ps(ck[r * row_stride]);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(w, mv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) _mm512_storeu_ps(out + static_cast<long>(r0 + r) * c + j0 + 16 * v, acc[r][v]);
}

// Rows [row_begin, row_end) in tiles of sixteen accumulators, the rows
// left over in smaller tiles.
template <int V>
inline void factor_band(const float* coef, long row_stride, long k_stride, int K, const float* M,
                        int c, float* out, int row_begin, int row_end, int j0) {
  constexpr int R = 16 / V;
  int r = row_begin;
  for (; r + R <= row_end; r += R) factor_tile<R, V>(coef, row_stride, k_stride, K, M, c, out, r, j0);
  if constexpr (R >= 4) {
    if (r + R / 2 <= row_end) {
      factor_tile<R / 2, V>(coef, row_stride, k_stride, K, M, c, out, r, j0);
      r += R / 2;
    }
  }
  if constexpr (R >= 2) {
    if (r + 2 <= row_end) {
      factor_tile<2, V>(coef, row_stride, k_stride, K, M, c, out, r, j0);
      r += 2;
    }
  }
  for (; r < row_end; ++r) factor_tile<1, V>(coef, row_stride, k_stride, K, M, c, out, r, j0);
}

}  // namespace

void factor_rows_avx512(const float* coef, long row_stride, long k_stride, int K, const float* M, int c,
                      float* out, int row_begin, int row_end) {
  int j = 0;
  for (; j + 64 <= c; j += 64)
    factor_band<4>(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end, j);
  if (j + 32 <= c) {
    factor_band<2>(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end, j);
    j += 32;
  }
  if (j + 16 <= c) factor_band<1>(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end, j);
}

void mixture_sum_avx512(const float* p, const float* mixture, long stride, int count, float* out) {
  __m512 pk[8];
  for (int k = 0; k < 8; ++k) pk[k] = _mm512_set1_ps(p[k]);
  int j = 0;
  for (; j + 16 <= count; j += 16) {
    __m512 acc = _mm512_set1_ps(1.0f);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) acc = _mm512_fmadd_ps(pk[k], _mm512_loadu_ps(mixture + k * stride + j), acc);
    _mm512_storeu_ps(out + j, acc);
  }
  for (; j < count; ++j) {
    float acc = 1.0f;
    for (int k = 0; k < 8; ++k) acc = __builtin_fmaf(p[k], mixture[k * stride + j], acc);
    out[j] = acc;
  }
}

// The gathers through perm are done with plain loads a block at a time
// (faster here than the gather instruction), then the arithmetic sixteen
// lanes wide.
void hidden_silu_avx512(const float* z, const int* perm, const float* m, const float* s, const float* bias,
                        float* out, int E) {
  constexpr int kBlock = 256;
  alignas(64) float zg[kBlock];
  for (int i0 = 0; i0 < E; i0 += kBlock) {
    const int n = E - i0 < kBlock ? E - i0 : kBlock;
    for (int k = 0; k < n; ++k) zg[k] = z[perm[i0 + k]];
    int k = 0;
    for (; k + 16 <= n; k += 16) {
      const int i = i0 + k;
      const __m512 ms = _mm512_mul_ps(_mm512_loadu_ps(m + i), _mm512_loadu_ps(s + i));
      _mm512_storeu_ps(out + i, fast_silu16(_mm512_fmadd_ps(_mm512_load_ps(zg + k), ms, _mm512_loadu_ps(bias + i))));
    }
    if (k < n) {
      // The last lanes under a mask: the same steps, fewer lanes.
      const int i = i0 + k;
      const __mmask16 mk = static_cast<__mmask16>((1u << (n - k)) - 1);
      const __m512 ms = _mm512_mul_ps(_mm512_maskz_loadu_ps(mk, m + i), _mm512_maskz_loadu_ps(mk, s + i));
      _mm512_mask_storeu_ps(out + i, mk, fast_silu16(_mm512_fmadd_ps(_mm512_maskz_loadu_ps(mk, zg + k), ms,
                                                                     _mm512_maskz_loadu_ps(mk, bias + i))));
    }
  }
}

void gather_scale_avx512(const float* y, const int* perm, const float* scale, float* out, int count) {
  for (int i = 0; i < count; ++i) out[i] = y[perm[i]];
  int i = 0;
  for (; i + 16 <= count; i += 16)
    _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_loadu_ps(out + i), _mm512_loadu_ps(scale + i)));
  for (; i < count; ++i) out[i] = out[i] * scale[i];
}

void multiply_avx512(const float* x, const float* scale, float* out, int count) {
  int i = 0;
  for (; i + 16 <= count; i += 16)
    _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(scale + i)));
  for (; i < count; ++i) out[i] = x[i] * scale[i];
}
