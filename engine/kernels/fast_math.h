// The engine's one exponential, the functions built on it, and the few float
// reductions the layer stages share (the RMS norm among them).
//
// Every stage whose exponential is not pinned to the math library uses
// fast_exp, so that the one-token and many-token paths, the scalar and the
// vector kernels and every thread split see the very same bits. It is the
// single-precision Cephes construction: clamp to +-88.37626, split off
// n = round-to-even(x / ln 2) in two parts, a degree-5 polynomial, and the
// factor 2^n placed straight into the exponent field. For x <= -88.37626 the
// factor is 0 (n = -127), so e^x is exactly 0 there; it never overflows.
//
// The reductions (sum of squares, dot product) accumulate in eight
// interleaved lanes (element i into lane i mod 8, one fused multiply-add
// each) combined as ((l0+l1)+(l2+l3))+((l4+l5)+(l6+l7)). That order is part
// of their definition: the scalar reference and the vector forms give the
// same bits, so the choice of path never changes a result.
#pragma once

#include <cstdint>

float fast_exp(float x);

// SiLU(u) = u / (1 + e^(-u)); SiLU(u) = u exactly for u >= 88.37626.
float fast_silu(float u);

// 1 / (1 + e^(-v)).
float fast_sigmoid(float v);

// out[i] = SiLU(in[i]) for i < n (in and out may be the same array).
void silu_vector(const float* in, float* out, int n);
void silu_vector_reference(const float* in, float* out, int n);

// out[i] = out[i] / (1 + e^(-gate[i])) for i < n.
void sigmoid_gate_vector(float* out, const float* gate, int n);
void sigmoid_gate_vector_reference(float* out, const float* gate, int n);

// Lane-ordered reductions (see above).
float sum_of_squares(const float* x, int n);
float sum_of_squares_reference(const float* x, int n);
float dot_f32(const float* a, const float* b, int n);
float dot_f32_reference(const float* a, const float* b, int n);

// out[i] = x[i]*r + (x[i]*r)*w[i] with r = 1/sqrt(mean(x^2) + 1e-6), the
// product and sum fused; w fp16. x and out may be the same array.
void rms_norm(const float* x, const uint16_t* w, float* out, int32_t len);

// y[i] = fma(a, x[i], y[i]) for i < n.
void fma_accumulate(float* y, float a, const float* x, int n);
// out[i] = x[i] * a for i < n (x and out may be the same array).
void scale_vector(const float* x, float a, float* out, int n);
// y[i] = fma(a[i], x[i], y[i]) for i < n.
void fma_multiply_accumulate(float* y, const float* a, const float* x, int n);
