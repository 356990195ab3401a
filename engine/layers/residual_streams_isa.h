// Instruction-set forms of the residual streams' Sinkhorn normalisation
// (x86/residual_streams_avx2.cpp, arm/residual_streams_neon.cpp).
#pragma once

#include <cstdint>

// The log-domain Sinkhorn normalisation of sinkhorn_normalize (any n from 1
// to 8) with the rows or columns of a pass side by side in the lanes of a
// register; the same bits as the plain loops.
void sinkhorn_log_domain_avx2(const float* logits, float* out, int32_t n, int32_t iterations);
void sinkhorn_log_domain_neon(const float* logits, float* out, int32_t n, int32_t iterations);

// y[j] = y[j] + h[j], then delta[j] = y[j] - x[j], for j < n (the stream
// update's first steps), eight lanes at a time.
void add_and_difference_avx2(float* y, const float* h, const float* x, float* delta, int32_t n);
