// The engine's fast exponential four lanes at a time, and SiLU on it, for
// the NEON files (the 4-lane forms of fast_exp and fast_silu in
// fast_math.h).
//
// The very steps of the scalar function, so every lane gives its bits: the
// clamps send NaN to the lower bound as the scalar comparisons do, n is
// rounded to even (FRINTN), the reduction and the polynomial are fused
// steps, and 2^n goes straight into the exponent field.
//
// Static, so that each including file keeps its own copy, built with its own
// flags: nothing compiled here can stand in for baseline code.
#pragma once

#if !defined(__ARM_NEON)
#error "fast_exp_neon.h is for files built with NEON"
#endif

#include <arm_neon.h>

#include "engine/kernels/arm/float_select_neon.h"

static inline float32x4_t fast_exp4(float32x4_t x) {
  float32x4_t t = select_greater(x, vdupq_n_f32(-88.37626f));
  t = select_less(t, vdupq_n_f32(88.37626f));
  const float32x4_t n = vrndnq_f32(vmulq_f32(t, vdupq_n_f32(1.442695f)));
  float32x4_t r = vfmsq_f32(t, n, vdupq_n_f32(0.693359375f));
  r = vfmaq_f32(r, n, vdupq_n_f32(0.00021219444f));
  float32x4_t p = vdupq_n_f32(0.00019875691f);
  p = vfmaq_f32(vdupq_n_f32(0.0013981999f), p, r);
  p = vfmaq_f32(vdupq_n_f32(0.0083334520f), p, r);
  p = vfmaq_f32(vdupq_n_f32(0.041665796f), p, r);
  p = vfmaq_f32(vdupq_n_f32(0.16666666f), p, r);
  p = vfmaq_f32(vdupq_n_f32(0.5f), p, r);
  const float32x4_t y = vaddq_f32(r, vmulq_f32(vmulq_f32(r, r), p));
  const int32x4_t e = vshlq_n_s32(vaddq_s32(vcvtq_s32_f32(n), vdupq_n_s32(127)), 23);
  const float32x4_t two_n = vreinterpretq_f32_s32(e);
  return vaddq_f32(two_n, vmulq_f32(two_n, y));
}

// u / (e^(-u) + 1), as fast_silu.
static inline float32x4_t fast_silu4(float32x4_t u) {
  const float32x4_t e = fast_exp4(vsubq_f32(vdupq_n_f32(0.0f), u));
  return vdivq_f32(u, vaddq_f32(e, vdupq_n_f32(1.0f)));
}
