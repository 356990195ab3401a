// Instruction-set forms of the head finishing steps of the key/value append
// (x86/kv_cache_avx2.cpp, arm/kv_cache_neon.cpp). Each repeats the plain
// loop's per-element operations, so the bits are equal.
#pragma once

#include <cstdint>

// x86-64.

// x[i] = fma(x[i] * r, w[i], x[i] * r) with w fp16 (its conversion to
// single precision is exact).
void norm_head_scale_avx2(float* x, int32_t n, const uint16_t* w, float r);
// (a, b) -> (fma(c, a, -(z * b)), fma(c, b, z * a)) over the two halves.
void rotate_head_halves_avx2(float* x, int32_t half, const float* c, const float* z);

// Arm64.
void norm_head_scale_neon(float* x, int32_t n, const uint16_t* w, float r);
void rotate_head_halves_neon(float* x, int32_t half, const float* c, const float* z);
