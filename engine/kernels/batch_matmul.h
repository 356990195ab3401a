// Products of group-quantised weight matrices with the activation rows of n
// tokens (rotated and quantised in natural order by
// quantize_activation_rows). Output is token-major: out[t * rows + r].
//
// The value per (token, row) is the one of weight_kernels.h, combined in the
// same order, so a token computed here equals the same token computed alone
// by matvec_quantized, bit for bit.
#pragma once

#include <cstdint>

#include "engine/kernels/weight_kernels.h"

// The product of 4-bit (or int8) weights with the capability flag set;
// the same path and bits as matmul_quantized.
void matmul_q4_sdot(const KernelContext& ctx, const TensorView& w, float* out, int32_t n,
                    int32_t n_groups);

// Any width. With the flag set on x86-64: row tiles of 32 rows, decoded once
// per work item, against blocks of 16 tokens laid out one token per lane;
// on Arm64 with the flag, 4-row tiles for the dot-product instructions;
// otherwise blocks of 4 decoded rows with widening multiplies, the rows
// past the last whole block on the calling thread.
void matmul_quantized(const KernelContext& ctx, const TensorView& w, float* out, int32_t n,
                      int32_t n_groups);

// The many-token product by the fastest path for the width: matmul_q4_sdot
// for 4-bit weights with the flag set, matmul_quantized otherwise.
void matmul_tokens(const KernelContext& ctx, const TensorView& w, float* out, int32_t n,
                   int32_t n_groups);

void matmul_q4_sdot(EngineContext* engine, const TensorView& w, float* out, int32_t n,
                    int32_t n_groups);
void matmul_quantized(EngineContext* engine, const TensorView& w, float* out, int32_t n,
                      int32_t n_groups);

// Decodes n_groups groups of one row (codes as stored) into natural-order
// int8 values through the width's int8 book: 128 per group.
void decode_rows_int8(const Codebooks& books, const uint8_t* codes, int8_t* out, int32_t n_groups,
                      int32_t width);

// out[t*4 + r] = int8 dot of acts[t] with rows[r] over `length` values.
void dot_tile_4x4_sdot(const int8_t* const* acts, const int8_t* const* rows, int32_t length,
                       int32_t* out);
// out[r] = int8 dot of act with rows[r].
void dot_rows_1x4_sdot(const int8_t* act, const int8_t* const* rows, int32_t length, int32_t* out);
