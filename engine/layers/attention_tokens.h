// Many-token attention over the int8 cache: the tokens of one call share
// the work the single-token path repeats for each of them. Per key/value
// head and block of tokens, the int8 dot products of every query head of
// the block against every slot the block reads are taken once, with the
// keys of sixteen slots transposed so that no horizontal sum is needed; the
// value rows are laid out once with four slots per output lane. Each token
// then takes its own scores in its own slot order and runs the chunks,
// softmax weights, weighted value sums and merge of the single-token path
// on them, so every output is the bits attend_single_token gives.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/layers/attention_single.h"
#include "engine/layers/kv_cache.h"

struct ThreadPool;

// scores[r*score_stride + i] = (key_scale(first + i) * q_scales[r]) *
// float(q8_r . key(first + i)) for r < rows, i < n: q8 [rows][dqk], keys
// and key_scales at the key/value head (slot s at keys + s*key_stride and
// key_scales + s*scale_stride).
void score_slot_window(const int8_t* q8, const float* q_scales, int32_t rows, int32_t dqk,
                       const int8_t* keys, int32_t key_stride, const float* key_scales,
                       int32_t scale_stride, int32_t first, int32_t n, float* scores,
                       int32_t score_stride);
void score_slot_window_reference(const int8_t* q8, const float* q_scales, int32_t rows,
                                 int32_t dqk, const int8_t* keys, int32_t key_stride,
                                 const float* key_scales, int32_t scale_stride, int32_t first,
                                 int32_t n, float* scores, int32_t score_stride);

// The transposed value rows of one key/value head (row e at values_t + e *
// stride, slots from the window's start) with four slots per output lane:
// out[(b*dv + e)*4 + i] = values_t[e*stride + 4b + i] for 4b + i < length
// (length a multiple of 16).
void interleave_value_slots(const int8_t* values_t, int32_t stride, int32_t dv, int32_t length,
                            int8_t* out);
void interleave_value_slots_reference(const int8_t* values_t, int32_t stride, int32_t dv,
                                      int32_t length, int8_t* out);

// accumulate_value_planes_group over interleaved values (`values` at the
// block of the planes' first slot, laid out as interleave_value_slots
// writes them): head l's results acc[l*acc_stride + e] = (Dlow + 128*Dmid +
// 16384*Dhigh) * factors[l], the combination in 64-bit integers. length a
// multiple of 16.
void accumulate_interleaved_planes(const uint8_t* planes, size_t plane_size, int32_t group,
                                   int32_t length, const int8_t* values, int32_t dv, float* acc,
                                   int32_t acc_stride, const float* factors);
void accumulate_interleaved_planes_reference(const uint8_t* planes, size_t plane_size,
                                             int32_t group, int32_t length,
                                             const int8_t* values, int32_t dv, float* acc,
                                             int32_t acc_stride, const float* factors);

// The attention of `tokens` (at least 2) tokens of the call `call` (its
// rows, positions and slot rules, as run_attend_tokens takes them), on the
// single-token path's terms (the cache passes single_token_path_applies):
// the same bits as attend_single_token per token, a token without live
// slots getting the general attention's row. False, with nothing written,
// where this form does not run (no vector form for the processor family):
// the caller then attends token by token.
bool attend_tokens_together(const AttendTokensJob& call, int32_t tokens);
