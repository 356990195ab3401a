// AVX2 form of the residual streams' Sinkhorn normalisation: the same bits
// as the plain loops of residual_streams.cpp.
#include <immintrin.h>

#include "engine/kernels/x86/fast_exp_avx2.h"
#include "engine/layers/residual_streams_isa.h"

namespace {

// One column pass over m (n rows of 8 floats, lanes >= n unused): for every
// column k, mx = max(-1e30, column maximum), l = mx + __builtin_logf(sum of
// e^(x - mx) in row order), and l is taken off every entry of the column.
void sinkhorn_column_pass(float* m, int n) {
  __m256 mx = _mm256_set1_ps(-1e30f);
  for (int r = 0; r < n; ++r) mx = _mm256_max_ps(_mm256_load_ps(m + 8 * r), mx);
  __m256 s = _mm256_setzero_ps();
  for (int r = 0; r < n; ++r)
    s = _mm256_add_ps(s, fast_exp8(_mm256_sub_ps(_mm256_load_ps(m + 8 * r), mx)));
  alignas(32) float mxa[8], sa[8], la[8] = {};
  _mm256_store_ps(mxa, mx);
  _mm256_store_ps(sa, s);
  for (int k = 0; k < n; ++k) la[k] = mxa[k] + __builtin_logf(sa[k]);
  const __m256 l = _mm256_load_ps(la);
  for (int r = 0; r < n; ++r) _mm256_store_ps(m + 8 * r, _mm256_sub_ps(_mm256_load_ps(m + 8 * r), l));
}

void transpose_8x8(const float* from, float* to, int n) {
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < n; ++k) to[8 * k + r] = from[8 * r + k];
}

}  // namespace

void add_and_difference_avx2(float* y, const float* h, const float* x, float* delta, int32_t n) {
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 v = _mm256_add_ps(_mm256_loadu_ps(y + j), _mm256_loadu_ps(h + j));
    _mm256_storeu_ps(y + j, v);
    _mm256_storeu_ps(delta + j, _mm256_sub_ps(v, _mm256_loadu_ps(x + j)));
  }
  for (; j < n; ++j) {
    y[j] = y[j] + h[j];
    delta[j] = y[j] - x[j];
  }
}

// The log-domain Sinkhorn normalisation with the rows (or the columns) of
// the n x n matrix side by side in the lanes of one register. Each row of a
// row pass only reads and writes its own entries, and so does each column
// of a column pass, so handling them together changes no operation: every
// entry sees the steps of the plain loops in the same order, with the same
// fast exponential and the library logarithm.
void sinkhorn_log_domain_avx2(const float* logits, float* out, int32_t n, int32_t iterations) {
  alignas(32) float w[64] = {};
  alignas(32) float t[64] = {};
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < n; ++k) w[8 * r + k] = logits[r * n + k];
  for (int it = 0; it < iterations; ++it) {
    transpose_8x8(w, t, n);  // the rows of w are the columns of t
    sinkhorn_column_pass(t, n);
    transpose_8x8(t, w, n);
    sinkhorn_column_pass(w, n);
  }
  for (int r = 0; r < n; ++r) {
    alignas(32) float e[8];
    _mm256_store_ps(e, fast_exp8(_mm256_load_ps(w + 8 * r)));
    for (int k = 0; k < n; ++k) out[r * n + k] = e[k];
  }
}
