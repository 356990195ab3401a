// NEON forms of the feed-forward kernels. Each repeats its reference's
// per-element operations in the same order, so results are bit-identical;
// only independent elements run side by side, four to a register.
#include <arm_neon.h>

#include "engine/kernels/arm/fast_exp_neon.h"
#include "engine/kernels/fast_math.h"
#include "engine/layers/feed_forward_isa.h"

namespace {

// R output rows by V vectors of 4 columns starting at column j0: every
// element is one ascending chain of fused multiply-adds from 0.
template <int R, int V>
inline void factor_tile(const float* coef, long row_stride, long k_stride, int K, const float* M,
                        int c, float* out, int r0, int j0) {
  // One register per four output columns of each row. The sums stay here for the whole k loop and
  // reach out only at the end, so out is overwritten, not added to, and K = 0 writes zeros.
  float32x4_t acc[R][V];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) acc[r][v] = vdupq_n_f32(0.0f);
  const float* cr = coef + r0 * row_stride;
  for (int k = 0; k < K; ++k) {
    const float* m = M + static_cast<long>(k) * c + j0;
    float32x4_t mv[V];
    for (int v = 0; v < V; ++v) mv[v] = vld1q_f32(m + 4 * v);
    // The coefficient for row r and step k is coef[r * row_stride + k * k_stride], so swapping the
    // two strides reads coef transposed without a copy.
    const float* ck = cr + k * k_stride;
    for (int r = 0; r < R; ++r) {
      const float32x4_t w = vdupq_n_f32(ck[r * row_stride]);
      for (int v = 0; v < V; ++v) acc[r][v] = vfmaq_f32(acc[r][v], w, mv[v]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) vst1q_f32(out + static_cast<long>(r0 + r) * c + j0 + 4 * v, acc[r][v]);
}

// Rows [row_begin, row_end) in tiles of about sixteen accumulators.
template <int V>
inline void factor_band(const float* coef, long row_stride, long k_stride, int K, const float* M,
                        int c, float* out, int row_begin, int row_end, int j0) {
  // V = 4, 2 or 1 gives 4, 8 or 16 rows, always 16 accumulators. With V = 4 the four loaded
  // vectors and the coefficient make 21 registers, within the 32 of AArch64.
  constexpr int R = 16 / V;
  int r = row_begin;
  for (; r + R <= row_end; r += R)
    factor_tile<R, V>(coef, row_stride, k_stride, K, M, c, out, r, j0);
  // Leftover rows run the same chain singly, so where [row_begin, row_end) is cut does not change
  // the bits.
  for (; r < row_end; ++r) factor_tile<1, V>(coef, row_stride, k_stride, K, M, c, out, r, j0);
}

}  // namespace

void factor_rows_neon(const float* coef, long row_stride, long k_stride, int K, const float* M, int c,
                      float* out, int row_begin, int row_end) {
  int j = 0;
  for (; j + 16 <= c; j += 16)
    factor_band<4>(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end, j);
  // Fewer than 16 columns remain, so one step of 8 and one of 4 finish them: c = 28 goes as 16, 8,
  // 4. There is no scalar tail, so c must be a multiple of 4.
  if (j + 8 <= c) {
    factor_band<2>(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end, j);
    j += 8;
  }
  if (j + 4 <= c) factor_band<1>(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end, j);
}

// Multiplies x by a d x 8 row-major matrix, adding row i scaled by x[i]; exactly 8 logits are
// written.
void router_logits_neon(const float* x, int d, const float* router, float* logits) {
  float32x4_t lo = vdupq_n_f32(0.0f), hi = lo;
  for (int i = 0; i < d; ++i) {
    const float32x4_t xi = vdupq_n_f32(x[i]);
    const float* r = router + static_cast<long>(i) * 8;
    lo = vfmaq_f32(lo, xi, vld1q_f32(r));
    hi = vfmaq_f32(hi, xi, vld1q_f32(r + 4));
  }
  vst1q_f32(logits, lo);
  vst1q_f32(logits + 4, hi);
}

void mixture_sum_neon(const float* p, const float* mixture, long stride, int count, float* out) {
  int j = 0;
  for (; j + 4 <= count; j += 4) {
    // Starting from 1 makes each output 1 plus the weighted sum of the 8 mixture rows.
    float32x4_t acc = vdupq_n_f32(1.0f);
    for (int k = 0; k < 8; ++k) acc = vfmaq_f32(acc, vdupq_n_f32(p[k]), vld1q_f32(mixture + k * stride + j));
    vst1q_f32(out + j, acc);
  }
  for (; j < count; ++j) {
    float acc = 1.0f;
    // Fused like the vector lanes: a separate multiply and add would round twice, and tail
    // elements could differ in the last bit.
    for (int k = 0; k < 8; ++k) acc = __builtin_fmaf(p[k], mixture[k * stride + j], acc);
    out[j] = acc;
  }
}

void hidden_silu_neon(const float* z, const int* perm, const float* m, const float* s,
                      const float* bias, float* out, int E) {
  int i = 0;
  for (; i + 4 <= E; i += 4) {
    // The inputs are picked by index one by one. Since perm may point back to earlier elements,
    // out must not overlap z.
    const float gathered[4] = {z[perm[i]], z[perm[i + 1]], z[perm[i + 2]], z[perm[i + 3]]};
    const float32x4_t ms = vmulq_f32(vld1q_f32(m + i), vld1q_f32(s + i));
    vst1q_f32(out + i, fast_silu4(vfmaq_f32(vld1q_f32(bias + i), vld1q_f32(gathered), ms)));
  }
  // m[i] * s[i] is rounded before the fused step, as ms is above.
  for (; i < E; ++i) out[i] = fast_silu(__builtin_fmaf(z[perm[i]], m[i] * s[i], bias[i]));
}
