// NEON forms of the attention's float loops. Each repeats the plain loop's
// operations per element in the same order, so the results are the same
// bits; only independent elements run side by side.
#include <arm_neon.h>

#include <cstdint>

#include "engine/kernels/arm/fast_exp_neon.h"
#include "engine/kernels/fast_math.h"
#include "engine/layers/attention_isa.h"

void add_scaled_int8_row_neon(float* out, const int8_t* v, float c, int32_t n) {
  const float32x4_t vc = vdupq_n_f32(c);
  int32_t e = 0;
  for (; e + 8 <= n; e += 8) {
    const int16x8_t w = vmovl_s8(vld1_s8(v + e));
    const float32x4_t lo = vcvtq_f32_s32(vmovl_s16(vget_low_s16(w)));
    const float32x4_t hi = vcvtq_f32_s32(vmovl_high_s16(w));
    vst1q_f32(out + e, vaddq_f32(vld1q_f32(out + e), vmulq_f32(vc, lo)));
    vst1q_f32(out + e + 4, vaddq_f32(vld1q_f32(out + e + 4), vmulq_f32(vc, hi)));
  }
  for (; e < n; ++e) out[e] += c * float(v[e]);
}

void exp_shifted_neon(const float* s, float m, float* e, int32_t n) {
  const float32x4_t vm = vdupq_n_f32(m);
  int32_t k = 0;
  for (; k + 4 <= n; k += 4) vst1q_f32(e + k, fast_exp4(vsubq_f32(vld1q_f32(s + k), vm)));
  for (; k < n; ++k) e[k] = fast_exp(s[k] - m);
}
