// NEON forms of the head finishing steps of the key/value append. Each
// repeats the plain loop's per-element operations, so the bits are equal.
#include <arm_neon.h>

#include <cstdint>

#include "engine/layers/kv_cache_isa.h"
#include "engine/model/fp16.h"

void norm_head_scale_neon(float* x, int32_t n, const uint16_t* w, float r) {
  const float32x4_t vr = vdupq_n_f32(r);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float32x4_t xr = vmulq_f32(vld1q_f32(x + i), vr);
    const float32x4_t wf = vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(w + i)));
    vst1q_f32(x + i, vfmaq_f32(xr, xr, wf));
  }
  for (; i < n; ++i) {
    const float xr = x[i] * r;
    x[i] = __builtin_fmaf(xr, fp16_to_float(w[i]), xr);
  }
}

void rotate_head_halves_neon(float* x, int32_t half, const float* c, const float* z) {
  int32_t i = 0;
  for (; i + 4 <= half; i += 4) {
    const float32x4_t a = vld1q_f32(x + i), b = vld1q_f32(x + half + i);
    const float32x4_t vc = vld1q_f32(c + i), vz = vld1q_f32(z + i);
    // c*a - z*b and c*b + z*a, each product of z rounded first.
    vst1q_f32(x + i, vfmaq_f32(vnegq_f32(vmulq_f32(vz, b)), vc, a));
    vst1q_f32(x + half + i, vfmaq_f32(vmulq_f32(vz, a), vc, b));
  }
  for (; i < half; ++i) {
    const float a = x[i], b = x[i + half];
    x[i] = __builtin_fmaf(c[i], a, -(z[i] * b));
    x[i + half] = __builtin_fmaf(c[i], b, z[i] * a);
  }
}
