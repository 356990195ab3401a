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
// The 128 codes q dealt into `planes` planes (2 or 4: code i to plane i mod
// planes, place i / planes) at out; returns their sum. The AVX-512 form
// needs VNNI.
int32_t deal_codes_avx2(const int8_t* q, int32_t planes, int8_t* out);
int32_t deal_codes_avx512(const int8_t* q, int32_t planes, int8_t* out);

// Arm64.
float quantize_block_int8_neon(const float* values, int32_t n, int8_t* codes);
float quantize_activation_group_neon(const float* v, int8_t* codes);
