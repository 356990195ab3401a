// The short convolution of one layer: a causal depthwise convolution of
// `taps` taps over the query, key and value channels (q | k | v) of the new
// tokens, in place, continuing from the last taps - 1 rows of the previous
// call when asked to (zeros otherwise).
//
// It runs as a pool job over blocks of channels. Channels are independent,
// so any split gives the same values; within a block the tokens go from the
// last to the first, so that every output is formed from inputs not yet
// overwritten, and the history rows of the next call (the last taps - 1
// rows of the window formed by the saved rows, or zeros, and the new
// tokens) are taken before anything is overwritten.
#pragma once

#include <cstdint>

struct ThreadPool;

// Most taps the stage handles (the model file allows up to 8).
inline constexpr int32_t kConvMaxTaps = 8;

struct ShortConvolution {
  float* rows[3] = {};            // q, k, v rows of the T tokens, token-major
  int32_t widths[3] = {};         // their row widths
  const float* weights = nullptr; // [taps][q | k | v channels]
  float* history = nullptr;       // [taps - 1][channels], oldest row first; null below 2 taps
  int32_t taps = 0;
  bool use_history = false;       // false: the window starts with zero rows
};

// Convolves the T token rows of `conv` in place and leaves the last
// taps - 1 window rows in its history. Nothing happens for 0 taps, more
// than kConvMaxTaps, or no weights.
void run_short_convolution(ThreadPool* pool, const ShortConvolution& conv, int32_t T);

// False when the convolution does nothing (0 taps, more than kConvMaxTaps,
// no weights).
bool short_convolution_applies(const ShortConvolution& conv);

// The same for channels [c0, c1) of one part (0 q, 1 k, 2 v) alone: their
// outputs and their history rows. Channels are independent, so running the
// parts' channels in any ranges, on any threads, gives the values of
// run_short_convolution.
void convolve_channels(const ShortConvolution& conv, int32_t part, int32_t c0, int32_t c1, int32_t T);

// Asks for what convolve_channels(conv, part, c0, c1, 1) reads and writes
// besides the token rows: the taps' weights and the history rows of those
// channels. Hints only; nothing is read.
void prefetch_conv_channels(const ShortConvolution& conv, int32_t part, int32_t c0, int32_t c1);

// One token of the convolution over n channels: out[i] = w[i] * src[0][i],
// then out[i] = fma(w[j*w_stride + i], src[j][i], out[i]) for taps j = 1 ..
// k-1 in order. out may be src[0]. The same bits with AVX2 and without.
void conv_taps(const float* const* src, const float* w, long w_stride, int k, int n, float* out);
