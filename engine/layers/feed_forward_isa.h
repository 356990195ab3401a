// Instruction-set forms of the feed-forward kernels (x86/feed_forward_avx2.cpp
// and, for the int8-dot machines, which all have AVX-512F,
// x86/feed_forward_avx512.cpp; arm/feed_forward_neon.cpp). Each gives
// exactly the bits of its plain reference in feed_forward.cpp: the same
// operations per element, in the same order; only independent elements run
// side by side.
#pragma once

#include <cstdint>

// Rows [row_begin, row_end) of out = C M, the one product behind both
// halves of a factored map: out[r][j] = sum over k < K, ascending, of
// coef[r*row_stride + k*k_stride] * M[k*c + j], one fused multiply-add
// chain from 0 per element. M has K rows of c columns. tmp = A^T X is
// (coef A, row_stride 1, k_stride b, K b, M X); Y = tmp B is
// (coef tmp, row_stride c, k_stride 1, K c, M B). c a multiple of 8 (AVX2),
// 16 (AVX-512) or 4 (NEON).
void factor_rows_avx2(const float* coef, long row_stride, long k_stride, int K, const float* M,
                      int c, float* out, int row_begin, int row_end);
void factor_rows_avx512(const float* coef, long row_stride, long k_stride, int K, const float* M,
                        int c, float* out, int row_begin, int row_end);
// The 8 router logits: l[k] = sum_i x[i] * router[i][k], i ascending.
void router_logits_avx2(const float* x, int d, const float* router, float* logits);
// out[j] = 1 + sum_k p[k] * mixture[k*stride + j] (k ascending) for j < count.
void mixture_sum_avx2(const float* p, const float* mixture, long stride, int count, float* out);
// u[i] = fma(z[perm[i]], m[i] * s[i], bias[i]); out[i] = SiLU(u[i]).
void hidden_silu_avx2(const float* z, const int* perm, const float* m, const float* s,
                      const float* bias, float* out, int E);
// The AVX-512 forms of the two above.
void mixture_sum_avx512(const float* p, const float* mixture, long stride, int count, float* out);
void hidden_silu_avx512(const float* z, const int* perm, const float* m, const float* s, const float* bias,
                        float* out, int E);
// out[i] = y[perm[i]] * scale[i] and out[i] = x[i] * scale[i] for i < count
// (the gather with plain loads, then the products eight or sixteen wide).
void gather_scale_avx2(const float* y, const int* perm, const float* scale, float* out, int count);
void multiply_avx2(const float* x, const float* scale, float* out, int count);
void gather_scale_avx512(const float* y, const int* perm, const float* scale, float* out, int count);
void multiply_avx512(const float* x, const float* scale, float* out, int count);

// Arm64: the same arguments and results.
void factor_rows_neon(const float* coef, long row_stride, long k_stride, int K, const float* M,
                      int c, float* out, int row_begin, int row_end);
void router_logits_neon(const float* x, int d, const float* router, float* logits);
void mixture_sum_neon(const float* p, const float* mixture, long stride, int count, float* out);
void hidden_silu_neon(const float* z, const int* perm, const float* m, const float* s,
                      const float* bias, float* out, int E);
