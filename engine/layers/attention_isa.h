// Instruction-set forms of the general attention's float loops
// (x86/attention_avx2.cpp, arm/attention_neon.cpp). Each repeats the plain
// loop's operations per element in the same order, so the results are the
// same bits.
#pragma once

#include <cstdint>

// x86-64.

// out[e] = out[e] + c * v[e] (a product, then a sum: not fused).
void add_scaled_int8_row_avx2(float* out, const int8_t* v, float c, int32_t n);
// e[k] = fast_exp(s[k] - m) for k < n.
void exp_shifted_avx2(const float* s, float m, float* e, int32_t n);

// Arm64 (the single-token attention's exponential as well).
void add_scaled_int8_row_neon(float* out, const int8_t* v, float c, int32_t n);
void exp_shifted_neon(const float* s, float m, float* e, int32_t n);
