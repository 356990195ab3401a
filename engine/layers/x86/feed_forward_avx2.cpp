// AVX2 forms of the feed-forward kernels. Each repeats its reference's
// per-element operations in the same order, so results are bit-identical;
// only independent elements run side by side.
#include <immintrin.h>

#include "engine/kernels/fast_math.h"
#include "engine/kernels/x86/fast_exp_avx2.h"
#include "engine/layers/feed_forward_isa.h"

namespace {

// R output rows by V vectors of 8 columns starting at column j0: every
// element is one ascending chain of fused multiply-adds from 0.
template <int R, int V>
inline void factor_tile(const float* coef, long row_stride, long k_stride, int K, const float* M,
                        int c, float* out, int r0, int j0) {
  __m256 acc[R][V];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
  const float* cr = coef + r0 * row_stride;
  for (int k = 0; k < K; ++k) {
    const float* m = M + static_cast<long>(k) * c + j0;
    __m256 mv[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) mv[v] = _mm256_loadu_ps(m + 8 * v);
    const float* ck = cr + k * k_stride;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 w = _mm256_set1_ps(ck[r * row_stride]);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(w, mv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) _mm256_storeu_ps(out + static_cast<long>(r0 + r) * c + j0 + 8 * v, acc[r][v]);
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

// Bands of 16 columns in tiles of 4 rows: on the block's products (32 x 64
// and 64 x 64 factors) these ran 1.6 times as fast as bands of 32 columns
// in tiles of 2 rows, whose multiply-adds read each column vector once per
// row from memory (and 1.1 to 1.4 times as fast as the other tiles of up
// to 12 accumulators).
void factor_rows_avx2(const float* coef, long row_stride, long k_stride, int K, const float* M, int c,
                      float* out, int row_begin, int row_end) {
  int j = 0;
  for (; j + 16 <= c; j += 16)
    factor_band<2>(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end, j);
  if (j + 8 <= c) factor_band<1>(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end, j);
}

void router_logits_avx2(const float* x, int d, const float* router, float* logits) {
  __m256 acc = _mm256_setzero_ps();
  for (int i = 0; i < d; ++i)
    acc = _mm256_fmadd_ps(_mm256_set1_ps(x[i]), _mm256_loadu_ps(router + static_cast<long>(i) * 8),
                          acc);
  _mm256_storeu_ps(logits, acc);
}

void mixture_sum_avx2(const float* p, const float* mixture, long stride, int count, float* out) {
  int j = 0;
  for (; j + 8 <= count; j += 8) {
    __m256 acc = _mm256_set1_ps(1.0f);
    for (int k = 0; k < 8; ++k)
      acc = _mm256_fmadd_ps(_mm256_set1_ps(p[k]),
                            _mm256_loadu_ps(mixture + k * stride + j), acc);
    _mm256_storeu_ps(out + j, acc);
  }
  for (; j < count; ++j) {
    float acc = 1.0f;
    for (int k = 0; k < 8; ++k) acc = __builtin_fmaf(p[k], mixture[k * stride + j], acc);
    out[j] = acc;
  }
}

// The gathers through perm are done with plain loads a block at a time
// (faster here than the gather instruction), then the arithmetic eight
// lanes wide.
void hidden_silu_avx2(const float* z, const int* perm, const float* m, const float* s,
                      const float* bias, float* out, int E) {
  constexpr int kBlock = 256;
  alignas(32) float zg[kBlock];
  for (int i0 = 0; i0 < E; i0 += kBlock) {
    const int n = E - i0 < kBlock ? E - i0 : kBlock;
    for (int k = 0; k < n; ++k) zg[k] = z[perm[i0 + k]];
    int k = 0;
    for (; k + 8 <= n; k += 8) {
      const int i = i0 + k;
      const __m256 ms = _mm256_mul_ps(_mm256_loadu_ps(m + i), _mm256_loadu_ps(s + i));
      _mm256_storeu_ps(out + i, fast_silu8(_mm256_fmadd_ps(_mm256_load_ps(zg + k), ms, _mm256_loadu_ps(bias + i))));
    }
    for (; k < n; ++k) {
      const int i = i0 + k;
      out[i] = fast_silu(__builtin_fmaf(zg[k], m[i] * s[i], bias[i]));
    }
  }
}

void gather_scale_avx2(const float* y, const int* perm, const float* scale, float* out, int count) {
  for (int i = 0; i < count; ++i) out[i] = y[perm[i]];
  int i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(out + i), _mm256_loadu_ps(scale + i)));
  for (; i < count; ++i) out[i] = out[i] * scale[i];
}

void multiply_avx2(const float* x, const float* scale, float* out, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(scale + i)));
  for (; i < count; ++i) out[i] = x[i] * scale[i];
}
