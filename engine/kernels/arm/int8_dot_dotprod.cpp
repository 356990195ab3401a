// The int8 sums on the 8-bit dot-product instruction. SDOT multiplies signed
// by signed bytes and adds each group of four products into a 32-bit lane,
// wrapping like the portable sum, so the result is its exact 32-bit value:
// 16 values per step, then 8, then a scalar tail.
#include <arm_neon.h>

#include "engine/kernels/int8_dot_isa.h"

int32_t dot_int8_dotprod(const int8_t* a, const int8_t* b, int32_t length) {
  int32x4_t acc0 = vdupq_n_s32(0), acc1 = vdupq_n_s32(0);
  int32_t i = 0;
  for (; i + 32 <= length; i += 32) {
    acc0 = vdotq_s32(acc0, vld1q_s8(a + i), vld1q_s8(b + i));
    acc1 = vdotq_s32(acc1, vld1q_s8(a + i + 16), vld1q_s8(b + i + 16));
  }
  for (; i + 16 <= length; i += 16) acc0 = vdotq_s32(acc0, vld1q_s8(a + i), vld1q_s8(b + i));
  int32x2_t acc2 = vdup_n_s32(0);
  for (; i + 8 <= length; i += 8) acc2 = vdot_s32(acc2, vld1_s8(a + i), vld1_s8(b + i));
  uint32_t total = static_cast<uint32_t>(vaddvq_s32(vaddq_s32(acc0, acc1))) +
                   static_cast<uint32_t>(vaddv_s32(acc2));
  for (; i < length; ++i) total += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * b[i]);
  return static_cast<int32_t>(total);
}

void dot_int8_4rows_dotprod(const int8_t* x, const int8_t* r0, const int8_t* r1, const int8_t* r2,
                            const int8_t* r3, int32_t length, int32_t* out) {
  int32x4_t a0 = vdupq_n_s32(0), a1 = a0, a2 = a0, a3 = a0;
  int32_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const int8x16_t vx = vld1q_s8(x + i);
    a0 = vdotq_s32(a0, vld1q_s8(r0 + i), vx);
    a1 = vdotq_s32(a1, vld1q_s8(r1 + i), vx);
    a2 = vdotq_s32(a2, vld1q_s8(r2 + i), vx);
    a3 = vdotq_s32(a3, vld1q_s8(r3 + i), vx);
  }
  // Lane r of the pairwise sums is the sum of row r's accumulator.
  int32x4_t sums = vpaddq_s32(vpaddq_s32(a0, a1), vpaddq_s32(a2, a3));
  if (i + 8 <= length) {
    const int8x8_t vx = vld1_s8(x + i);
    const int32x2_t p0 = vdot_s32(vdup_n_s32(0), vld1_s8(r0 + i), vx);
    const int32x2_t p1 = vdot_s32(vdup_n_s32(0), vld1_s8(r1 + i), vx);
    const int32x2_t p2 = vdot_s32(vdup_n_s32(0), vld1_s8(r2 + i), vx);
    const int32x2_t p3 = vdot_s32(vdup_n_s32(0), vld1_s8(r3 + i), vx);
    sums = vaddq_s32(sums, vcombine_s32(vpadd_s32(p0, p1), vpadd_s32(p2, p3)));
    i += 8;
  }
  uint32_t s[4];
  vst1q_u32(s, vreinterpretq_u32_s32(sums));
  const int8_t* rows[4] = {r0, r1, r2, r3};
  for (; i < length; ++i)
    for (int r = 0; r < 4; ++r) s[r] += static_cast<uint32_t>(static_cast<int32_t>(x[i]) * rows[r][i]);
  for (int r = 0; r < 4; ++r) out[r] = static_cast<int32_t>(s[r]);
}

uint32_t dotprod_register_loop(int64_t iterations) {
  // Enough independent chains to cover the instruction's latency.
  constexpr int chains = 24;
  int32x4_t acc[chains];
  for (int i = 0; i < chains; ++i) acc[i] = vdupq_n_s32(i);
  const int8x16_t a = vdupq_n_s8(3), b = vdupq_n_s8(-5);
  for (int64_t it = 0; it < iterations; ++it) {
    for (int i = 0; i < chains; ++i) acc[i] = vdotq_s32(acc[i], a, b);
    __asm__ volatile("" : "+w"(acc[0]));
  }
  int32x4_t s = acc[0];
  for (int i = 1; i < chains; ++i) s = vaddq_s32(s, acc[i]);
  return static_cast<uint32_t>(vaddvq_s32(s));
}
