// Instruction-set forms of the many-token attention kernels
// (x86/attention_tokens_avx512.cpp, used with the capability flag set).
// Each gives exactly the numbers of its reference kernel in
// attention_tokens.cpp: the integer sums are exact, and the float steps are
// the same operations in the same order. The arguments are those of the
// references in attention_tokens.h.
#pragma once

#include <cstddef>
#include <cstdint>

// x86-64.
void score_slot_window_avx512(const int8_t* q8, const float* q_scales, int32_t rows, int32_t dqk,
                              const int8_t* keys, int32_t key_stride, const float* key_scales,
                              int32_t scale_stride, int32_t first, int32_t n, float* scores,
                              int32_t score_stride);
void interleave_value_slots_avx512(const int8_t* values_t, int32_t stride, int32_t dv,
                                   int32_t length, int8_t* out);
void accumulate_interleaved_planes_avx512(const uint8_t* planes, size_t plane_size,
                                          int32_t group, int32_t length, const int8_t* values,
                                          int32_t dv, float* acc, int32_t acc_stride,
                                          const float* factors);
