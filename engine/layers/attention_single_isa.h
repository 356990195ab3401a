// Instruction-set forms of the single-token attention kernels
// (x86/attention_single_avx512.cpp, arm/attention_single_dotprod.cpp and
// arm/attention_single_neon.cpp, used with the capability flag set). Each
// gives exactly the numbers of its reference kernel in attention_single.cpp:
// the integer sums are exact, and the float steps are the same operations in
// the same order. The arguments are those of the references in
// attention_single.h.
#pragma once

#include <cstddef>
#include <cstdint>

// Most live slots of one chunk (a work item); scores of query head l of a
// chunk sit at l * kAttentionChunkLimit.
constexpr int32_t kAttentionChunkLimit = 256;
// The code of a chunk's largest softmax weight in the 21-bit fixed-point
// planes (2^21 - 1).
constexpr float kPlaneScale = 2097151.0f;
// Its inverse in single precision: a chunk's factor is largest * kPlaneUnscale.
constexpr float kPlaneUnscale = 4.7683739e-7f;

// At most 8 query heads per key head.
void score_chunk_avx512(const int8_t* q8, const float* q_scales, int32_t group, int32_t dqk,
                        const int8_t* keys, int32_t key_stride, const float* key_scales,
                        int32_t scale_stride, const int32_t* slots, int32_t n, float* scores);
void accumulate_value_planes_avx512(const uint8_t* high, const uint8_t* mid, const uint8_t* low,
                                    int32_t length, const int8_t* values, int32_t stride,
                                    int32_t dv, float* acc, float factor);
void exp_shifted_avx512(const float* s, float m, float* e, int32_t n);
// False when the group is larger than 8 (nothing is written then).
bool accumulate_value_planes_group_avx512(const uint8_t* planes, size_t plane_size,
                                          int32_t group, int32_t length, const int8_t* values,
                                          int32_t stride, int32_t dv, float* acc,
                                          int32_t acc_stride, const float* factors);
// The ChunkWeights fields go to out[0] (largest score), out[1] (sum) and
// out[2] (largest weight): this file shares no type with the baseline code,
// so nothing compiled for AVX-512 can stand in for a baseline function.
void chunk_weights_avx512(const float* scores, const float* value_scales, const int32_t* slots,
                          int32_t n, int32_t base, float* w, uint8_t* high, uint8_t* mid,
                          uint8_t* low, float* out);
void merge_chunk_rows_avx512(const float* rows, size_t stride, const float* weights, int32_t count,
                             float inv, int32_t n, float* out);

// Arm64. Any group size; the exponential is exp_shifted_neon of
// attention_isa.h.
void score_chunk_dotprod(const int8_t* q8, const float* q_scales, int32_t group, int32_t dqk,
                         const int8_t* keys, int32_t key_stride, const float* key_scales,
                         int32_t scale_stride, const int32_t* slots, int32_t n, float* scores);
void accumulate_value_planes_dotprod(const uint8_t* high, const uint8_t* mid, const uint8_t* low,
                                     int32_t length, const int8_t* values, int32_t stride,
                                     int32_t dv, float* acc, float factor);
void accumulate_value_planes_group_dotprod(const uint8_t* planes, size_t plane_size,
                                           int32_t group, int32_t length, const int8_t* values,
                                           int32_t stride, int32_t dv, float* acc,
                                           int32_t acc_stride, const float* factors);
void chunk_weights_neon(const float* scores, const float* value_scales, const int32_t* slots,
                        int32_t n, int32_t base, float* w, uint8_t* high, uint8_t* mid,
                        uint8_t* low, float* out);
