/*
 * Loads 128 floats into 32 registers, transforms them there and writes them back over x.
 */
#include "engine/kernels/arm/hadamard_neon.h"
#include "engine/kernels/hadamard_isa.h"

void hadamard_transform_128_neon(float* x) {
  float32x4_t r[32];
  for (int j = 0; j < 32; ++j) r[j] = vld1q_f32(x + 4 * j);
  hadamard128_neon(r);
  for (int j = 0; j < 32; ++j) vst1q_f32(x + 4 * j, r[j]);
}
