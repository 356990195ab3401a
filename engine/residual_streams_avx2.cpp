// The log-domain Sinkhorn normalisation with the rows (or the columns) of
// the n x n matrix side by side in the lanes of one register. Each row of a
// row pass only reads and writes its own entries, and so does each column
// of a column pass, so handling them together changes no operation: every
// entry sees the steps of the plain loops in the same order, with the same
// fast exponential and the library logarithm.
#include <immintrin.h>

#include <cmath>

#include "engine/fast_math.h"
#include "engine/fast_math_avx2.h"
#include "engine/residual_streams.h"

namespace {

// One column pass over m (n rows of 8 floats, lanes >= n unused): for every
// column k, mx = max(-1e30, column maximum), l = mx + logf(sum of
// e^(x - mx) in row order), and l is taken off every entry of the column.
void column_pass(float* m, int n) {
  __m256 mx = _mm256_set1_ps(-1e30f);
  for (int r = 0; r < n; ++r) mx = _mm256_max_ps(_mm256_load_ps(m + 8 * r), mx);
  __m256 s = _mm256_setzero_ps();
  for (int r = 0; r < n; ++r)
    s = _mm256_add_ps(s, exp8(_mm256_sub_ps(_mm256_load_ps(m + 8 * r), mx)));
  alignas(32) float mxa[8], sa[8], la[8] = {};
  _mm256_store_ps(mxa, mx);
  _mm256_store_ps(sa, s);
  for (int k = 0; k < n; ++k) la[k] = mxa[k] + logf(sa[k]);
  const __m256 l = _mm256_load_ps(la);
  for (int r = 0; r < n; ++r) _mm256_store_ps(m + 8 * r, _mm256_sub_ps(_mm256_load_ps(m + 8 * r), l));
}

void transpose(const float* from, float* to, int n) {
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < n; ++k) to[8 * k + r] = from[8 * r + k];
}

}  // namespace

void sinkhorn_log_domain_avx2(const float* logits, float* out, int32_t n, int32_t iterations) {
  alignas(32) float w[64] = {};
  alignas(32) float t[64] = {};
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < n; ++k) w[8 * r + k] = logits[r * n + k];
  for (int it = 0; it < iterations; ++it) {
    transpose(w, t, n);  // the rows of w are the columns of t
    column_pass(t, n);
    transpose(t, w, n);
    column_pass(w, n);
  }
  for (int r = 0; r < n; ++r) {
    alignas(32) float e[8];
    _mm256_store_ps(e, exp8(_mm256_load_ps(w + 8 * r)));
    for (int k = 0; k < n; ++k) out[r * n + k] = e[k];
  }
}
