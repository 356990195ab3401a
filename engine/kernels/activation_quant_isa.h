// Vectorised forms of the activation quantisers
// (x86/activation_quant_avx2.cpp, x86/activation_quant_avx512.cpp,
// arm/activation_quant_neon.cpp). Each gives exactly the results of its
// portable counterpart in activation_quant.cpp.
#pragma once

#include <cstdint>

// x86-64.
float quantize_block_int8_avx2(const float* values, int32_t n, int8_t* codes);
float quantize_activation_group_avx2(const float* v, int8_t* codes);
float quantize_activation_group_avx512(const float* v, int8_t* codes);

// Arm64.
float quantize_block_int8_neon(const float* values, int32_t n, int8_t* codes);
float quantize_activation_group_neon(const float* v, int8_t* codes);
