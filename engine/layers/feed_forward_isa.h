// Vector forms of the layer-stage kernels (feed_forward_simd_avx2.cpp and,
// for the int8-dot machines, which all have AVX-512F, feed_forward_simd_avx512.cpp).
// Each gives exactly the bits of its plain reference: the same operations
// per element, in the same order; only independent elements run side by side.
#pragma once

#include <cstdint>

// fast_exp with hardware fused multiply-adds (the same bits as the portable form).
float fast_exp_fma(float x);
void silu_vector_avx2(const float* in, float* out, int n);
void sigmoid_gate_vector_avx2(float* out, const float* gate, int n);
float sum_of_squares_avx2(const float* x, int n);
float dot_f32_avx2(const float* a, const float* b, int n);
void fma_accumulate_avx2(float* y, float a, const float* x, int n);
void fma_multiply_accumulate_avx2(float* y, const float* a, const float* x, int n);
// out[i] = (x[i]*r) + (x[i]*r)*w[i] fused, w fp16.
void rms_scale_avx2(const float* x, const uint16_t* w, float r, float* out, int n);

// Rows [row_begin, row_end) of out = C M, the one product behind both
// halves of a factored map: out[r][j] = sum over k < K, ascending, of
// coef[r*row_stride + k*k_stride] * M[k*c + j], one fused multiply-add
// chain from 0 per element. M has K rows of c columns. tmp = A^T X is
// (coef A, row_stride 1, k_stride b, K b, M X); Y = tmp B is
// (coef tmp, row_stride c, k_stride 1, K c, M B). c a multiple of 8 (AVX2)
// or 16 (AVX-512).
void factor_rows_avx2(const float* coef, long row_stride, long k_stride, int K, const float* M,
                      int c, float* out, int row_begin, int row_end);
void factor_rows_avx512(const float* coef, long row_stride, long k_stride, int K, const float* M,
                        int c, float* out, int row_begin, int row_end);
// One token of the short convolution over n channels: out[i] = w[i]*src[0][i],
// then out[i] = fma(w[j*w_stride + i], src[j][i], out[i]) for taps j = 1 .. k-1
// in order. out may be src[0].
void conv_taps_avx2(const float* const* src, const float* w, long w_stride, int k, int n,
                    float* out);
// The log-domain Sinkhorn normalisation of sinkhorn_normalize (any n from 1
// to 8) with the rows or columns of a pass side by side in the lanes of a
// register; the same bits as the plain loops.
void sinkhorn_log_domain_avx2(const float* logits, float* out, int32_t n, int32_t iterations);
// The 8 router logits: l[k] = sum_i x[i] * router[i][k], i ascending.
void router_logits_avx2(const float* x, int d, const float* router, float* logits);
// out[j] = 1 + sum_k p[k] * mixture[k*stride + j] (k ascending) for j < count.
void mixture_sum_avx2(const float* p, const float* mixture, long stride, int count, float* out);
// u[i] = fma(z[perm[i]], m[i] * s[i], bias[i]); out[i] = SiLU(u[i]).
void hidden_silu_avx2(const float* z, const int* perm, const float* m, const float* s,
                      const float* bias, float* out, int E);
