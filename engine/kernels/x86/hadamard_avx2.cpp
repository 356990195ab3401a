/*
 * Transforms 128 floats in place, unnormalised; x needs no alignment, since loads and stores are
 * unaligned.
 */
#include "engine/kernels/hadamard_isa.h"
#include "engine/kernels/x86/hadamard_avx2.h"

void hadamard_transform_128_avx2(float* x) {
  __m256 r[16];
  for (int j = 0; j < 16; ++j) r[j] = _mm256_loadu_ps(x + 8 * j);
  hadamard128_registers_avx2(r);
  for (int j = 0; j < 16; ++j) _mm256_storeu_ps(x + 8 * j, r[j]);
}
