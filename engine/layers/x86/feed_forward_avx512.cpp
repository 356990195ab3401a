// AVX-512 forms of the feed-forward kernels. Each repeats its reference's
// per-element operations in the same order, so results are bit-identical
// to the plain and the AVX2 forms; only independent elements run side by
// side, sixteen to a register.
#include <immintrin.h>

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

// Rows [row_begin, row_end) in tiles of about eight accumulators.
template <int V>
inline void factor_band(const float* coef, long row_stride, long k_stride, int K, const float* M,
                        int c, float* out, int row_begin, int row_end, int j0) {
  constexpr int R = 8 / V;
  int r = row_begin;
  for (; r + R <= row_end; r += R)
    factor_tile<R, V>(coef, row_stride, k_stride, K, M, c, out, r, j0);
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

