// Instruction-set forms of the short convolution's taps
// (x86/short_convolution_avx2.cpp, arm/short_convolution_neon.cpp).
#pragma once

// One token of the short convolution over n channels: out[i] = w[i]*src[0][i],
// then out[i] = fma(w[j*w_stride + i], src[j][i], out[i]) for taps j = 1 .. k-1
// in order. out may be src[0].
void conv_taps_avx2(const float* const* src, const float* w, long w_stride, int k, int n,
                    float* out);
void conv_taps_neon(const float* const* src, const float* w, long w_stride, int k, int n,
                    float* out);
