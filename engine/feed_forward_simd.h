// Vector forms of the layer-stage kernels (feed_forward_simd_avx2.cpp).
// Each gives exactly the bits of its plain reference: the same operations
// per element, in the same order; only independent elements run side by side.
#pragma once

#include <cstdint>

void silu_vector_avx2(const float* in, float* out, int n);
void sigmoid_gate_vector_avx2(float* out, const float* gate, int n);
float sum_of_squares_avx2(const float* x, int n);
float dot_f32_avx2(const float* a, const float* b, int n);
void fma_accumulate_avx2(float* y, float a, const float* x, int n);
void fma_multiply_accumulate_avx2(float* y, const float* a, const float* x, int n);
// out[i] = (x[i]*r) + (x[i]*r)*w[i] fused, w fp16.
void rms_scale_avx2(const float* x, const uint16_t* w, float r, float* out, int n);

// Rows [row_begin, row_end) of tmp = A^T X, X of b rows of c columns
// (c a multiple of 8).
void kron_left_avx2(const float* X, const float* A, int b, int c, float* tmp,
                    int row_begin, int row_end);
// Rows [row_begin, row_end) of Y = tmp B, B of c x c (c a multiple of 8).
void kron_right_avx2(const float* tmp, const float* B, int c, float* Y, int row_begin,
                     int row_end);
// The 8 router logits: l[k] = sum_i x[i] * router[i][k], i ascending.
void router_logits_avx2(const float* x, int d, const float* router, float* logits);
// out[j] = 1 + sum_k p[k] * mixture[k][j] (k ascending) for j < E.
void mixture_sum_avx2(const float* p, const float* mixture, int E, float* out);
// u[i] = fma(z[perm[i]], m[i] * s[i], bias[i]); out[i] = SiLU(u[i]).
void hidden_silu_avx2(const float* z, const int* perm, const float* m, const float* s,
                      const float* bias, float* out, int E);
