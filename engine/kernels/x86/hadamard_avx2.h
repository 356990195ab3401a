// The unnormalised Walsh-Hadamard transform of 128 floats held in 16 AVX2
// registers (register j holds values 8j .. 8j+7), for the instruction-set
// files that keep a group in registers. Each butterfly adds or subtracts the
// same two values as the scalar transform of hadamard.h, so the results are
// identical to it.
//
// Static, so that each including file keeps its own copy, built with its own
// flags: nothing compiled here can stand in for baseline code.
#pragma once

#if !defined(__AVX2__)
#error "hadamard_avx2.h is for files built with AVX2"
#endif

#include <immintrin.h>

static inline void hadamard128_registers_avx2(__m256* r) {
  for (int j = 0; j < 16; ++j) {
    __m256 v = r[j];
    // h = 1: lanes (0,1), (2,3), ...
    __m256 b = _mm256_permute_ps(v, 0xB1);
    v = _mm256_blend_ps(_mm256_add_ps(v, b), _mm256_sub_ps(b, v), 0xAA);
    // h = 2
    b = _mm256_permute_ps(v, 0x4E);
    v = _mm256_blend_ps(_mm256_add_ps(v, b), _mm256_sub_ps(b, v), 0xCC);
    // h = 4
    b = _mm256_permute2f128_ps(v, v, 1);
    v = _mm256_blend_ps(_mm256_add_ps(v, b), _mm256_sub_ps(b, v), 0xF0);
    r[j] = v;
  }
  for (int h = 1; h < 16; h <<= 1) {
    for (int block = 0; block < 16; block += 2 * h) {
      for (int i = block; i < block + h; ++i) {
        const __m256 a = r[i];
        const __m256 b = r[i + h];
        r[i] = _mm256_add_ps(a, b);
        r[i + h] = _mm256_sub_ps(a, b);
      }
    }
  }
}
