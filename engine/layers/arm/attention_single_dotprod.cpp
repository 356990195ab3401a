// The single-token attention's integer kernels on the 8-bit dot-product
// instruction. Each gives exactly the numbers of its reference kernel in
// attention_single.cpp: the integer sums are exact (SDOT multiplies the
// signed query and key bytes, and the plane bytes, 0..127, are signed bytes
// as they stand), and the float steps are the same operations in the same
// order.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "engine/layers/attention_single_isa.h"

namespace {

inline int32_t dot_bytes(const int8_t* a, const int8_t* b, int32_t length) {
  int32x4_t acc = vdupq_n_s32(0);
  for (int32_t j = 0; j < length; j += 16) acc = vdotq_s32(acc, vld1q_s8(a + j), vld1q_s8(b + j));
  return vaddvq_s32(acc);
}

inline int8x16_t plane_bytes(const uint8_t* p) { return vreinterpretq_s8_u8(vld1q_u8(p)); }

// acc = (dl + 128*dm + 16384*dh) * factor, the plane sums put back together
// in 64-bit integers as the reference does.
inline float combine_planes(int32x4_t h, int32x4_t m, int32x4_t l, float factor) {
  const int64_t total = int64_t(vaddvq_s32(l)) + 128 * int64_t(vaddvq_s32(m)) + 16384 * int64_t(vaddvq_s32(h));
  return float(total) * factor;
}

}  // namespace

// Four slots at a time (each query row against four key rows), then single
// slots; dqk is a multiple of 16.
void score_chunk_dotprod(const int8_t* q8, const float* q_scales, int32_t group, int32_t dqk,
                         const int8_t* keys, int32_t key_stride, const float* key_scales,
                         int32_t scale_stride, const int32_t* slots, int32_t n, float* scores) {
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int8_t* key[4];
    float ks[4];
    for (int s = 0; s < 4; ++s) {
      const size_t slot = size_t(slots[i + s]);
      key[s] = keys + slot * size_t(key_stride);
      ks[s] = key_scales[slot * size_t(scale_stride)];
    }
    const float32x4_t vks = vld1q_f32(ks);
    for (int32_t l = 0; l < group; ++l) {
      const int8_t* q = q8 + size_t(l) * dqk;
      int32x4_t a0 = vdupq_n_s32(0), a1 = a0, a2 = a0, a3 = a0;
      for (int32_t j = 0; j < dqk; j += 16) {
        const int8x16_t vq = vld1q_s8(q + j);
        a0 = vdotq_s32(a0, vld1q_s8(key[0] + j), vq);
        a1 = vdotq_s32(a1, vld1q_s8(key[1] + j), vq);
        a2 = vdotq_s32(a2, vld1q_s8(key[2] + j), vq);
        a3 = vdotq_s32(a3, vld1q_s8(key[3] + j), vq);
      }
      const int32x4_t dot = vpaddq_s32(vpaddq_s32(a0, a1), vpaddq_s32(a2, a3));
      const float32x4_t score = vmulq_f32(vmulq_f32(vks, vdupq_n_f32(q_scales[l])), vcvtq_f32_s32(dot));
      vst1q_f32(scores + size_t(l) * kAttentionChunkLimit + i, score);
    }
  }
  for (; i < n; ++i) {
    const size_t slot = size_t(slots[i]);
    const int8_t* key = keys + slot * size_t(key_stride);
    const float ks = key_scales[slot * size_t(scale_stride)];
    for (int32_t l = 0; l < group; ++l)
      scores[size_t(l) * kAttentionChunkLimit + i] =
          (ks * q_scales[l]) * float(dot_bytes(q8 + size_t(l) * dqk, key, dqk));
  }
}

// length is a multiple of 16.
void accumulate_value_planes_dotprod(const uint8_t* high, const uint8_t* mid, const uint8_t* low,
                                     int32_t length, const int8_t* values, int32_t stride,
                                     int32_t dv, float* acc, float factor) {
  for (int32_t e = 0; e < dv; ++e) {
    const int8_t* v = values + size_t(e) * size_t(stride);
    int32x4_t h = vdupq_n_s32(0), m = h, l = h;
    for (int32_t j = 0; j < length; j += 16) {
      const int8x16_t x = vld1q_s8(v + j);
      h = vdotq_s32(h, plane_bytes(high + j), x);
      m = vdotq_s32(m, plane_bytes(mid + j), x);
      l = vdotq_s32(l, plane_bytes(low + j), x);
    }
    acc[e] = combine_planes(h, m, l, factor);
  }
}

// Each value row is taken once for all query heads of the group (it stays
// in the first-level cache while they pass over it).
void accumulate_value_planes_group_dotprod(const uint8_t* planes, size_t plane_size,
                                           int32_t group, int32_t length, const int8_t* values,
                                           int32_t stride, int32_t dv, float* acc,
                                           int32_t acc_stride, const float* factors) {
  for (int32_t e = 0; e < dv; ++e) {
    const int8_t* v = values + size_t(e) * size_t(stride);
    for (int32_t g = 0; g < group; ++g) {
      const uint8_t* high = planes + size_t(3 * g) * plane_size;
      const uint8_t* mid = high + plane_size;
      const uint8_t* low = mid + plane_size;
      int32x4_t h = vdupq_n_s32(0), m = h, l = h;
      for (int32_t j = 0; j < length; j += 16) {
        const int8x16_t x = vld1q_s8(v + j);
        h = vdotq_s32(h, plane_bytes(high + j), x);
        m = vdotq_s32(m, plane_bytes(mid + j), x);
        l = vdotq_s32(l, plane_bytes(low + j), x);
      }
      acc[size_t(g) * size_t(acc_stride) + e] = combine_planes(h, m, l, factors[g]);
    }
  }
}
