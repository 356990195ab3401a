// Instruction-set forms of the float kernels of fast_math.h
// (x86/fast_math_avx2.cpp, arm/fast_math_neon.cpp). Each repeats its
// reference's per-element operations in the same order, so results are
// bit-identical; only independent elements run side by side.
#pragma once

#include <cstdint>

// x86-64. fast_exp with hardware fused multiply-adds.
float fast_exp_fma(float x);
void silu_vector_avx2(const float* in, float* out, int n);
void sigmoid_gate_vector_avx2(float* out, const float* gate, int n);
float sum_of_squares_avx2(const float* x, int n);
float dot_f32_avx2(const float* a, const float* b, int n);
void fma_accumulate_avx2(float* y, float a, const float* x, int n);
void scale_vector_avx2(const float* x, float a, float* out, int n);
void fma_multiply_accumulate_avx2(float* y, const float* a, const float* x, int n);
// out[i] = (x[i]*r) + (x[i]*r)*w[i] fused, w fp16.
void rms_scale_avx2(const float* x, const uint16_t* w, float r, float* out, int n);

// Arm64 (the scalar fast_exp needs no other form there).
void silu_vector_neon(const float* in, float* out, int n);
void sigmoid_gate_vector_neon(float* out, const float* gate, int n);
float sum_of_squares_neon(const float* x, int n);
float dot_f32_neon(const float* a, const float* b, int n);
void fma_accumulate_neon(float* y, float a, const float* x, int n);
void fma_multiply_accumulate_neon(float* y, const float* a, const float* x, int n);
void rms_scale_neon(const float* x, const uint16_t* w, float r, float* out, int n);
