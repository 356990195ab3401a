/*
 * Filters the q, k and v token rows in place, carrying the last taps - 1 input rows between calls
 * in a history buffer. run_short_convolution cuts each part into channel blocks for the pool,
 * conv_job turns an item number back into a part and block, and conv_block filters it through
 * conv_taps. convolve_channels reaches conv_block directly for a caller's own range. Blocks write
 * disjoint channels, so they need no order among themselves.
 */
#include "engine/layers/short_convolution.h"

#include <cmath>
#include <cstring>

#include "engine/kernels/cpu_features.h"
#include "engine/kernels/prefetch_bytes.h"
#include "engine/kernels/thread_pool.h"
#include "engine/layers/short_convolution_isa.h"

void conv_taps(const float* const* src, const float* w, long w_stride, int k, int n, float* out) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    conv_taps_avx2(src, w, w_stride, k, n, out);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    conv_taps_neon(src, w, w_stride, k, n, out);
    return;
  }
#endif
  // Each element reads its own input before its output replaces it.
  for (int i = 0; i < n; ++i) {
    float y = w[i] * src[0][i];
    // A fused step rounds once; a separate multiply and add could differ in the last bit from the
    // vector forms.
    for (int j = 1; j < k; ++j) y = std::fma(w[j * w_stride + i], src[j][i], y);
    out[i] = y;
  }
}

namespace {

constexpr int32_t kConvBlock = 64;  // channels per work item

// Channels [c0, c0 + n) of part `part` (q, k or v), n <= kConvBlock.
void conv_block(const ShortConvolution& conv, int32_t part, int32_t c0, int32_t n, int32_t T) {
  const int32_t width = conv.widths[part];
  const int32_t channels = conv.widths[0] + conv.widths[1] + conv.widths[2];
  const int32_t hist = conv.taps - 1;
  int32_t base = c0;  // channel index in q | k | v
  for (int32_t p = 0; p < part; ++p) base += conv.widths[p];
  // Token rows are spaced by this part's width, while weights and history are spaced by all
  // channels, hence two offsets.
  float* rows = conv.rows[part] + c0;
  static const float zeros[kConvBlock] = {};
  // Window row i (0 <= i < hist + T): history row i, or token i - hist.
  auto window = [&](int32_t i) -> const float* {
    if (i >= hist) return rows + static_cast<int64_t>(i - hist) * width;
    return conv.use_history ? conv.history + static_cast<int64_t>(i) * channels + base : zeros;
  };
  float next[kConvMaxTaps - 1][kConvBlock];
  // With 4 taps and T = 1 this saves window rows 1 to 3: history rows 1 and 2, then token 0.
  for (int32_t r = 0; r < hist; ++r) std::memcpy(next[r], window(T + r), sizeof(float) * n);
  const float* src[kConvMaxTaps];
  for (int32_t t = T - 1; t >= 0; --t) {
    for (int32_t tap = 0; tap < conv.taps; ++tap) src[tap] = window(hist + t - tap);
    conv_taps(src, conv.weights + base, channels, conv.taps, n, rows + static_cast<int64_t>(t) * width);
  }
  // Written only now because the loop above still reads the old history. This happens even when
  // use_history is false, so two or more taps need a history buffer.
  for (int32_t r = 0; r < hist; ++r)
    std::memcpy(conv.history + static_cast<int64_t>(r) * channels + base, next[r], sizeof(float) * n);
}

struct ConvJob {
  const ShortConvolution* conv = nullptr;
  int32_t blocks[3] = {};   // blocks of kConvBlock channels per part
  int32_t T = 0;
};

void conv_job(void* user, int32_t first, int32_t end) {
  const ConvJob& j = *static_cast<const ConvJob*>(user);
  for (int32_t item = first; item < end; ++item) {
    // With blocks {2, 1, 1}, item 2 becomes part 1, block 0; a part of width 0 has no blocks and
    // is stepped over.
    int32_t part = 0, block = item;
    while (block >= j.blocks[part]) block -= j.blocks[part++];
    const int32_t c0 = block * kConvBlock;
    const int32_t left = j.conv->widths[part] - c0;
    conv_block(*j.conv, part, c0, left < kConvBlock ? left : kConvBlock, j.T);
  }
}

}  // namespace

bool short_convolution_applies(const ShortConvolution& conv) {
  return conv.taps >= 1 && conv.taps <= kConvMaxTaps && conv.weights;
}

void convolve_channels(const ShortConvolution& conv, int32_t part, int32_t c0, int32_t c1, int32_t T) {
  if (!short_convolution_applies(conv)) return;
  for (int32_t c = c0; c < c1; c += kConvBlock) conv_block(conv, part, c, c1 - c < kConvBlock ? c1 - c : kConvBlock, T);
}

void prefetch_conv_channels(const ShortConvolution& conv, int32_t part, int32_t c0, int32_t c1) {
  if (!short_convolution_applies(conv) || part < 0 || part > 2 || c0 < 0 || c1 > conv.widths[part] || c1 <= c0)
    return;
  const int64_t channels = int64_t{conv.widths[0]} + conv.widths[1] + conv.widths[2];
  int64_t base = c0;
  for (int32_t p = 0; p < part; ++p) base += conv.widths[p];
  const size_t bytes = sizeof(float) * size_t(c1 - c0);
  for (int32_t tap = 0; tap < conv.taps; ++tap) prefetch_bytes<0, 3>(conv.weights + tap * channels + base, bytes);
  if (conv.history)
    for (int32_t r = 0; r + 1 < conv.taps; ++r) prefetch_bytes<1, 3>(conv.history + r * channels + base, bytes);
}

void run_short_convolution(ThreadPool* pool, const ShortConvolution& conv, int32_t T) {
  if (!short_convolution_applies(conv)) return;
  ConvJob j;
  j.conv = &conv;
  int32_t items = 0;
  for (int p = 0; p < 3; ++p) {
    // Rounds up: 100 channels give 2 blocks, the second of 36.
    j.blocks[p] = (conv.widths[p] + kConvBlock - 1) / kConvBlock;
    items += j.blocks[p];
  }
  j.T = T;
  // The items read j and conv through pointers, so both must outlive the last item.
  parallel_for(pool, items, conv_job, &j);
}
