// NEON form of the residual streams' Sinkhorn normalisation: the same bits
// as the plain loops of residual_streams.cpp.
#include <arm_neon.h>

#include <cmath>

#include "engine/kernels/arm/fast_exp_neon.h"
#include "engine/kernels/arm/float_select_neon.h"
#include "engine/layers/residual_streams_isa.h"

namespace {

// One column pass over m (n rows of 8 floats, two registers each, lanes
// >= n unused): for every column k, mx = max(-1e30, column maximum),
// l = mx + logf(sum of e^(x - mx) in row order), and l is taken off every
// entry of the column.
void sinkhorn_column_pass(float* m, int n) {
  for (int half = 0; half < 2; ++half) {
    float* col = m + 4 * half;
    float32x4_t mx = vdupq_n_f32(-1e30f);
    for (int r = 0; r < n; ++r) mx = select_greater(vld1q_f32(col + 8 * r), mx);
    float32x4_t s = vdupq_n_f32(0.0f);
    for (int r = 0; r < n; ++r) s = vaddq_f32(s, fast_exp4(vsubq_f32(vld1q_f32(col + 8 * r), mx)));
    float mxa[4], sa[4], la[4];
    vst1q_f32(mxa, mx);
    vst1q_f32(sa, s);
    for (int k = 0; k < 4; ++k) la[k] = mxa[k] + logf(sa[k]);
    const float32x4_t l = vld1q_f32(la);
    for (int r = 0; r < n; ++r) vst1q_f32(col + 8 * r, vsubq_f32(vld1q_f32(col + 8 * r), l));
  }
}

void transpose_8x8(const float* from, float* to, int n) {
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < n; ++k) to[8 * k + r] = from[8 * r + k];
}

}  // namespace

// The log-domain Sinkhorn normalisation with the rows (or the columns) of
// the n x n matrix side by side in the lanes of two registers. Each row of
// a row pass only reads and writes its own entries, and so does each column
// of a column pass, so handling them together changes no operation: every
// entry sees the steps of the plain loops in the same order, with the same
// fast exponential and the library logarithm.
void sinkhorn_log_domain_neon(const float* logits, float* out, int32_t n, int32_t iterations) {
  float w[64] = {};
  float t[64] = {};
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < n; ++k) w[8 * r + k] = logits[r * n + k];
  for (int it = 0; it < iterations; ++it) {
    transpose_8x8(w, t, n);  // the rows of w are the columns of t
    sinkhorn_column_pass(t, n);
    transpose_8x8(t, w, n);
    sinkhorn_column_pass(w, n);
  }
  for (int r = 0; r < n; ++r) {
    float e[8];
    vst1q_f32(e, fast_exp4(vld1q_f32(w + 8 * r)));
    vst1q_f32(e + 4, fast_exp4(vld1q_f32(w + 8 * r + 4)));
    for (int k = 0; k < n; ++k) out[r * n + k] = e[k];
  }
}
