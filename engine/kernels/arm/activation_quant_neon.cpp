// NEON forms of the activation quantisers: the same steps as the portable
// ones, lane by lane. The largest magnitude is kept as the scalar loop keeps
// it (a larger value replaces it, a NaN never does), and each code is the
// value saturated to [-128, 127] (NaN to -128) and then rounded to the
// nearest integer with ties away from zero, which is FCVTAS.
#include <arm_neon.h>

#include "engine/kernels/activation_quant.h"
#include "engine/kernels/activation_quant_isa.h"
#include "engine/kernels/arm/float_select_neon.h"
#include "engine/kernels/arm/hadamard_neon.h"

namespace {

inline int32x4_t round_codes(float32x4_t y) {
  y = select_greater(y, vdupq_n_f32(-128.0f));
  y = select_less(y, vdupq_n_f32(127.0f));
  return vcvtaq_s32_f32(y);
}

// Sixteen codes (already in [-128, 127]) narrowed to bytes in order.
inline void store_codes16(int32x4_t a, int32x4_t b, int32x4_t c, int32x4_t d, int8_t* out) {
  const int16x8_t ab = vcombine_s16(vmovn_s32(a), vmovn_s32(b));
  const int16x8_t cd = vcombine_s16(vmovn_s32(c), vmovn_s32(d));
  vst1q_s8(out, vcombine_s8(vmovn_s16(ab), vmovn_s16(cd)));
}

inline float scale_of(float m) {
  const float scale = m * kInt8ScaleFactor;
  return scale > 0.0f ? scale : 1.0f;
}

}  // namespace

float quantize_block_int8_neon(const float* values, int32_t n, int8_t* codes) {
  float32x4_t mv = vdupq_n_f32(0.0f);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) mv = select_greater(vabsq_f32(vld1q_f32(values + i)), mv);
  float m = vmaxvq_f32(mv);  // lanes hold no NaN
  for (; i < n; ++i) {
    const float a = __builtin_fabsf(values[i]);
    if (a > m) m = a;
  }
  const float scale = scale_of(m);
  const float inv = 1.0f / scale;
  const float32x4_t vinv = vdupq_n_f32(inv);
  i = 0;
  for (; i + 16 <= n; i += 16) {
    store_codes16(round_codes(vmulq_f32(vld1q_f32(values + i), vinv)),
                  round_codes(vmulq_f32(vld1q_f32(values + i + 4), vinv)),
                  round_codes(vmulq_f32(vld1q_f32(values + i + 8), vinv)),
                  round_codes(vmulq_f32(vld1q_f32(values + i + 12), vinv)), codes + i);
  }
  for (; i < n; ++i) codes[i] = round_to_int8(values[i] * inv);
  return scale;
}

float quantize_activation_group_neon(const float* v, int8_t* codes) {
  float32x4_t r[32];
  for (int j = 0; j < 32; ++j) r[j] = vld1q_f32(v + 4 * j);
  hadamard128_neon(r);
  const float32x4_t rs = vdupq_n_f32(1.0f / __builtin_sqrtf(static_cast<float>(kQuantGroupSize)));
  float32x4_t mv = vdupq_n_f32(0.0f);
  for (int j = 0; j < 32; ++j) {
    r[j] = vmulq_f32(r[j], rs);
    mv = select_greater(vabsq_f32(r[j]), mv);
  }
  const float scale = scale_of(vmaxvq_f32(mv));
  const float32x4_t vinv = vdupq_n_f32(1.0f / scale);
  for (int j = 0; j < 32; j += 4) {
    store_codes16(round_codes(vmulq_f32(r[j], vinv)), round_codes(vmulq_f32(r[j + 1], vinv)),
                  round_codes(vmulq_f32(r[j + 2], vinv)), round_codes(vmulq_f32(r[j + 3], vinv)),
                  codes + 4 * j);
  }
  return scale;
}
