// Instruction-set forms of the general attention's float loops
// (x86/attention_avx2.cpp, arm/attention_neon.cpp). Each repeats the plain
// loop's operations per element in the same order, so the results are the
// same bits.
#pragma once

#include <cstdint>

// x86-64.

// out[e] = out[e] + c * v[e] (a product, then a sum: not fused).
void add_scaled_int8_row_avx2(float* out, const int8_t* v, float c, int32_t n);
// The rows of live slots, row j at base + slots[j] * stride: out[j] = the
// exact int8 dot product of q with row j over n values (modulo 2^32, as
// every path sums).
void dot_slot_rows_avx2(const int8_t* q, const int8_t* base, const int32_t* slots, int32_t count,
                        int64_t stride, int32_t n, int32_t* out);
// The same for `heads` query heads (q + b * n: head b's codes) over the same
// rows, head b's dots at out + b * count, each row loaded once for all of
// them: for 1 to 4 heads, n a multiple of 32 and no code of q -128, else
// false (nothing written).
bool dot_slot_rows_heads_avx2(const int8_t* q, int32_t heads, const int8_t* base, const int32_t* slots,
                              int32_t count, int64_t stride, int32_t n, int32_t* out);
// out[e] = out[e] + c[j] * row_j[e] for j = 0 .. count-1 in turn (each a
// product, then a sum), e < n.
void add_scaled_slot_rows_avx2(float* out, const int8_t* base, const int32_t* slots, const float* c,
                               int32_t count, int64_t stride, int32_t n);
// The same for `heads` heads over the same rows: outs[b][e] += coefs[b][j]
// * row_j[e], each row's values converted once for all of them.
void add_scaled_slot_rows_heads_avx2(float* const* outs, const float* const* coefs, int32_t heads,
                                     const int8_t* base, const int32_t* slots, int32_t count, int64_t stride,
                                     int32_t n);
// e[k] = fast_exp(s[k] - m) for k < n.
void exp_shifted_avx2(const float* s, float m, float* e, int32_t n);
// s[j] = (k[j] * float(dots[j])) * f; returns their maximum from -1e30,
// NaN passed over (which zero of two may differ from the plain loop's).
float score_slots_avx2(const int32_t* dots, const float* k, float f, int32_t count, float* s);
// e[j] = v[j] * (e[j] * w).
void weight_slots_avx2(float* e, const float* v, float w, int32_t count);

// Arm64 (the single-token attention's exponential as well).
void add_scaled_int8_row_neon(float* out, const int8_t* v, float c, int32_t n);
void exp_shifted_neon(const float* s, float m, float* e, int32_t n);
