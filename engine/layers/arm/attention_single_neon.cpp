// The single-token attention's float step on NEON: the softmax weights of
// one query head over a chunk and their 21-bit fixed-point planes. The same
// operations as chunk_weights_reference, in the same order: the largest
// score and the largest weight are kept as its comparisons keep them, and
// the sum runs in its sixteen lanes (k mod 16) with its pairwise tree.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/kernels/arm/fast_exp_neon.h"
#include "engine/kernels/arm/float_select_neon.h"
#include "engine/layers/attention_isa.h"
#include "engine/layers/attention_single_isa.h"

namespace {

// The largest of the four lanes as the reference's running comparison
// keeps it (lane 0 first, a later lane only when larger).
inline float first_greatest(float32x4_t v) {
  float l[4];
  vst1q_f32(l, v);
  float m = l[0];
  for (int i = 1; i < 4; ++i)
    if (l[i] > m) m = l[i];
  return m;
}

// Codes of w * to_fixed rounded to nearest, halves away from zero, within
// [0, 2^21 - 1] (NaN and negatives to 0), as to_plane_code.
inline uint32x4_t plane_codes(float32x4_t w, float32x4_t to_fixed) {
  float32x4_t x = vmulq_f32(w, to_fixed);
  x = select_greater(x, vdupq_n_f32(0.0f));
  x = select_less(x, vdupq_n_f32(kPlaneScale));
  const uint32x4_t whole = vcvtq_u32_f32(x);
  const uint32x4_t up = vcgeq_f32(vsubq_f32(x, vcvtq_f32_u32(whole)), vdupq_n_f32(0.5f));
  return vsubq_u32(whole, up);  // up is all ones, -1, where the fraction is at least 1/2
}

}  // namespace

void chunk_weights_neon(const float* scores, const float* value_scales, const int32_t* slots,
                        int32_t n, int32_t base, float* w, uint8_t* high, uint8_t* mid,
                        uint8_t* low, float* out) {
  // Sixteen values at a time; a short last step works on copies padded with
  // -3e38 (scores: never larger than the start) and 0 (weights: add 0).
  float m = -3.0e38f;
  {
    float32x4_t vmax[4];
    for (int j = 0; j < 4; ++j) vmax[j] = vdupq_n_f32(-3.0e38f);
    for (int32_t k = 0; k < n; k += 16) {
      float pad[16];
      const float* s = scores + k;
      if (n - k < 16) {
        for (int i = 0; i < 16; ++i) pad[i] = i < n - k ? scores[k + i] : -3.0e38f;
        s = pad;
      }
      for (int j = 0; j < 4; ++j) vmax[j] = select_greater(vld1q_f32(s + 4 * j), vmax[j]);
    }
    for (int j = 0; j < 4; ++j) {
      const float mj = first_greatest(vmax[j]);
      if (mj > m) m = mj;
    }
  }
  exp_shifted_neon(scores, m, w, n);
  float32x4_t lanes[4], vo = vdupq_n_f32(0.0f);
  for (int j = 0; j < 4; ++j) lanes[j] = vdupq_n_f32(0.0f);
  for (int32_t k = 0; k < n; k += 16) {
    const int32_t left = n - k < 16 ? n - k : 16;
    float e[16] = {}, vs[16] = {};
    std::memcpy(e, w + k, sizeof(float) * size_t(left));
    std::memcpy(vs, value_scales + k, sizeof(float) * size_t(left));
    float wk[16];
    for (int j = 0; j < 4; ++j) {
      const float32x4_t ej = vld1q_f32(e + 4 * j);
      lanes[j] = vaddq_f32(lanes[j], ej);
      const float32x4_t x = vmulq_f32(ej, vld1q_f32(vs + 4 * j));
      vst1q_f32(wk + 4 * j, x);
      vo = select_greater(x, vo);
    }
    std::memcpy(w + k, wk, sizeof(float) * size_t(left));
  }
  const float o = first_greatest(vo);
  if (o > 0.0f) {
    const float32x4_t to_fixed = vdupq_n_f32(kPlaneScale / o);
    for (int32_t k = 0; k < n; k += 16) {
      const int32_t left = n - k < 16 ? n - k : 16;
      float x[16] = {};
      std::memcpy(x, w + k, sizeof(float) * size_t(left));
      uint32x4_t q[4];
      for (int j = 0; j < 4; ++j) q[j] = plane_codes(vld1q_f32(x + 4 * j), to_fixed);
      const uint16x8_t q01 = vcombine_u16(vmovn_u32(q[0]), vmovn_u32(q[1]));
      const uint16x8_t q23 = vcombine_u16(vmovn_u32(q[2]), vmovn_u32(q[3]));
      const uint16x8_t h01 = vcombine_u16(vmovn_u32(vshrq_n_u32(q[0], 14)), vmovn_u32(vshrq_n_u32(q[1], 14)));
      const uint16x8_t h23 = vcombine_u16(vmovn_u32(vshrq_n_u32(q[2], 14)), vmovn_u32(vshrq_n_u32(q[3], 14)));
      const uint8x16_t seven = vdupq_n_u8(127);
      const uint8x16_t lw = vandq_u8(vcombine_u8(vmovn_u16(q01), vmovn_u16(q23)), seven);
      const uint8x16_t md =
          vandq_u8(vcombine_u8(vmovn_u16(vshrq_n_u16(q01, 7)), vmovn_u16(vshrq_n_u16(q23, 7))), seven);
      const uint8x16_t hg = vcombine_u8(vmovn_u16(h01), vmovn_u16(h23));
      bool run = true;  // consecutive slots: one store per plane
      for (int32_t i = 1; i < left; ++i) run = run && slots[k + i] == slots[k] + i;
      uint8_t hb[16], mb[16], lb[16];
      vst1q_u8(hb, hg);
      vst1q_u8(mb, md);
      vst1q_u8(lb, lw);
      if (run) {
        const size_t at = size_t(slots[k] - base);
        std::memcpy(high + at, hb, size_t(left));
        std::memcpy(mid + at, mb, size_t(left));
        std::memcpy(low + at, lb, size_t(left));
      } else {
        for (int32_t i = 0; i < left; ++i) {
          const size_t at = size_t(slots[k + i] - base);
          high[at] = hb[i];
          mid[at] = mb[i];
          low[at] = lb[i];
        }
      }
    }
  }
  // The reference's tree: (i, i+8), then (i, i+4), then (i, i+2), then (0, 1).
  const float32x4_t t4 = vaddq_f32(vaddq_f32(lanes[0], lanes[2]), vaddq_f32(lanes[1], lanes[3]));
  const float32x2_t t2 = vadd_f32(vget_low_f32(t4), vget_high_f32(t4));
  out[0] = m;
  out[1] = vget_lane_f32(t2, 0) + vget_lane_f32(t2, 1);
  out[2] = o;
}
