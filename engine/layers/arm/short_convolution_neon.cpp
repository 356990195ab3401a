// NEON form of the short convolution's taps: the same operations per
// channel, in the same order, as the plain loop of short_convolution.cpp.
#include <arm_neon.h>

#include "engine/layers/short_convolution_isa.h"

void conv_taps_neon(const float* const* src, const float* w, long w_stride, int k, int n,
                    float* out) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    float32x4_t y = vmulq_f32(vld1q_f32(w + i), vld1q_f32(src[0] + i));
    for (int j = 1; j < k; ++j) y = vfmaq_f32(y, vld1q_f32(w + j * w_stride + i), vld1q_f32(src[j] + i));
    vst1q_f32(out + i, y);
  }
  for (; i < n; ++i) {
    float y = w[i] * src[0][i];
    for (int j = 1; j < k; ++j) y = __builtin_fmaf(w[j * w_stride + i], src[j][i], y);
    out[i] = y;
  }
}
