// Exact int8 products: the dot product of two int8 vectors, the same against
// four rows at once, and a matrix-vector product over int8 rows with a float
// scale per row and one for the vector.
//
// With the capability flag set the sums use the 8-bit dot-product
// instructions (on x86-64 one operand biased by +128 and corrected by 128
// times the other's sum, exact also for -128; Arm's SDOT multiplies signed
// by signed as it stands); with it clear, widening multiplies (AVX2, NEON or
// portable). Every path gives the same 32-bit integers.
#pragma once

#include <cstdint>

int32_t dot_int8(const int8_t* a, const int8_t* b, int32_t length);

// out[j] = sum of x with rj, j = 0..3.
void dot_int8_4rows(const int8_t* x, const int8_t* r0, const int8_t* r1, const int8_t* r2,
                    const int8_t* r3, int32_t length, int32_t* out);

// out[j] = (x_scale * row_scales[j]) * float(sum_i x[i] * rows[j*length + i]).
void gemv_int8_rows(const int8_t* x, const int8_t* rows, const float* row_scales, int32_t length,
                    int32_t row_count, float* out, float x_scale);

// The plain scalar sum, the reference of every path.
int32_t dot_int8_portable(const int8_t* a, const int8_t* b, int32_t length);
