// NEON forms of the float kernels of fast_math.h. Each repeats its
// reference's per-element operations in the same order, so results are
// bit-identical; only independent elements run side by side. The eight
// interleaved lanes of the reductions are two registers of four.
#include <arm_neon.h>

#include "engine/kernels/arm/fast_exp_neon.h"
#include "engine/kernels/fast_math.h"
#include "engine/kernels/fast_math_isa.h"
#include "engine/model/fp16.h"

namespace {

// The eight lanes combined as ((l0+l1)+(l2+l3))+((l4+l5)+(l6+l7)).
inline float combine_lanes(const float* l) {
  // Float addition is not associative, so this pairing is part of the result: another order could
  // change the last bits.
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// Widening fp16 to float is exact, so no rounding enters here.
inline float32x4_t load_fp16x4(const uint16_t* w) { return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(w))); }

}  // namespace

void silu_vector_neon(const float* in, float* out, int n) {
  int i = 0;
  // Four values are loaded before their four results are stored, so out may be the same array as
  // in.
  for (; i + 4 <= n; i += 4) vst1q_f32(out + i, fast_silu4(vld1q_f32(in + i)));
  for (; i < n; ++i) out[i] = fast_silu(in[i]);
}

// Works in place: out holds the values to be gated and is divided by 1 + e^(-gate).
void sigmoid_gate_vector_neon(float* out, const float* gate, int n) {
  int i = 0;
  const float32x4_t one = vdupq_n_f32(1.0f);
  for (; i + 4 <= n; i += 4) {
    const float32x4_t e = fast_exp4(vsubq_f32(vdupq_n_f32(0.0f), vld1q_f32(gate + i)));
    vst1q_f32(out + i, vdivq_f32(vld1q_f32(out + i), vaddq_f32(one, e)));
  }
  for (; i < n; ++i) out[i] = out[i] / (1.0f + fast_exp(-gate[i]));
}

float sum_of_squares_neon(const float* x, int n) {
  float32x4_t lo = vdupq_n_f32(0.0f), hi = lo;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const float32x4_t a = vld1q_f32(x + i), b = vld1q_f32(x + i + 4);
    lo = vfmaq_f32(lo, a, a);
    hi = vfmaq_f32(hi, b, b);
  }
  float lanes[8];
  vst1q_f32(lanes, lo);
  vst1q_f32(lanes + 4, hi);
  // i is a multiple of 8 here, so the tail carries on from lane 0: with n = 11, x[8], x[9] and
  // x[10] go to lanes 0, 1 and 2. The scalar step is fused because the vector steps round only
  // once too.
  for (; i < n; ++i) lanes[i & 7] = __builtin_fmaf(x[i], x[i], lanes[i & 7]);
  return combine_lanes(lanes);
}

float dot_f32_neon(const float* a, const float* b, int n) {
  float32x4_t lo = vdupq_n_f32(0.0f), hi = lo;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    lo = vfmaq_f32(lo, vld1q_f32(a + i), vld1q_f32(b + i));
    hi = vfmaq_f32(hi, vld1q_f32(a + i + 4), vld1q_f32(b + i + 4));
  }
  float lanes[8];
  vst1q_f32(lanes, lo);
  vst1q_f32(lanes + 4, hi);
  // Same lane rule as in sum_of_squares_neon; with n below 8 this loop does all the work, and n =
  // 0 gives 0.
  for (; i < n; ++i) lanes[i & 7] = __builtin_fmaf(a[i], b[i], lanes[i & 7]);
  return combine_lanes(lanes);
}

void fma_accumulate_neon(float* y, float a, const float* x, int n) {
  const float32x4_t av = vdupq_n_f32(a);
  int i = 0;
  // vfmaq_f32 takes the addend first, while __builtin_fmaf in the tail takes it last.
  for (; i + 4 <= n; i += 4) vst1q_f32(y + i, vfmaq_f32(vld1q_f32(y + i), av, vld1q_f32(x + i)));
  for (; i < n; ++i) y[i] = __builtin_fmaf(a, x[i], y[i]);
}

void fma_multiply_accumulate_neon(float* y, const float* a, const float* x, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4)
    vst1q_f32(y + i, vfmaq_f32(vld1q_f32(y + i), vld1q_f32(a + i), vld1q_f32(x + i)));
  for (; i < n; ++i) y[i] = __builtin_fmaf(a[i], x[i], y[i]);
}

void rms_scale_neon(const float* x, const uint16_t* w, float r, float* out, int n) {
  const float32x4_t rv = vdupq_n_f32(r);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const float32x4_t xr = vmulq_f32(vld1q_f32(x + i), rv);
    // The weight is an offset from one: out = xr * (1 + w), with xr rounded before the fused step.
    // For x = 2, r = 0.5 and w = 0.25, xr is 1 and out is 1.25.
    vst1q_f32(out + i, vfmaq_f32(xr, xr, load_fp16x4(w + i)));
  }
  for (; i < n; ++i) {
    const float xr = x[i] * r;
    out[i] = __builtin_fmaf(xr, fp16_to_float(w[i]), xr);
  }
}
