// The unnormalised Walsh-Hadamard transform of 128 floats in place on NEON,
// for the files that transform one activation group. Each butterfly adds or
// subtracts the same two values as the scalar transform of hadamard.h, so
// the results are identical to it: the first two stages work within a
// register of four values, the others between registers.
//
// Static, so that each including file keeps its own copy, built with its own
// flags: nothing compiled here can stand in for baseline code.
#pragma once

#if !defined(__ARM_NEON)
#error "hadamard_neon.h is for files built with NEON"
#endif

#include <arm_neon.h>

#include <cstdint>

static inline void hadamard128_neon(float32x4_t* r) {
  const uint32_t odd_lanes[4] = {0, ~0u, 0, ~0u};
  const uint32_t high_lanes[4] = {0, 0, ~0u, ~0u};
  const uint32x4_t odd = vld1q_u32(odd_lanes), high = vld1q_u32(high_lanes);
  for (int j = 0; j < 32; ++j) {
    float32x4_t v = r[j];
    // h = 1: (x0, x1) -> (x0 + x1, x0 - x1), and so for (x2, x3).
    float32x4_t b = vrev64q_f32(v);
    v = vbslq_f32(odd, vsubq_f32(b, v), vaddq_f32(v, b));
    // h = 2: (x0, x2) and (x1, x3).
    b = vextq_f32(v, v, 2);
    v = vbslq_f32(high, vsubq_f32(b, v), vaddq_f32(v, b));
    r[j] = v;
  }
  for (int h = 1; h < 32; h <<= 1) {
    for (int block = 0; block < 32; block += 2 * h) {
      for (int i = block; i < block + h; ++i) {
        const float32x4_t a = r[i];
        const float32x4_t b = r[i + h];
        r[i] = vaddq_f32(a, b);
        r[i + h] = vsubq_f32(a, b);
      }
    }
  }
}
