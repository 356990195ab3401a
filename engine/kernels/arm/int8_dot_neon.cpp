// The flag-clear int8 sum on NEON: widening multiplies. A product of two
// int8 values fits 16 bits (at most 128 * 128), and pairs of products are
// added into 32-bit lanes before anything else, so no step can saturate.
#include <arm_neon.h>

#include "engine/kernels/int8_dot_isa.h"

int32_t dot_int8_neon(const int8_t* a, const int8_t* b, int32_t length) {
  int32x4_t acc0 = vdupq_n_s32(0), acc1 = vdupq_n_s32(0);
  int32_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const int8x16_t va = vld1q_s8(a + i), vb = vld1q_s8(b + i);
    acc0 = vpadalq_s16(acc0, vmull_s8(vget_low_s8(va), vget_low_s8(vb)));
    acc1 = vpadalq_s16(acc1, vmull_high_s8(va, vb));
  }
  uint32_t total = static_cast<uint32_t>(vaddvq_s32(vaddq_s32(acc0, acc1)));
  for (; i < length; ++i) total += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * b[i]);
  return static_cast<int32_t>(total);
}
