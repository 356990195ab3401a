// The many-token products on the 8-bit dot-product instruction. The lane
// form of SDOT multiplies one 4-value unit of a token's activation (a
// 32-bit lane of the activation register) with the same unit of four weight
// rows (one 16-byte unit of the tile) and adds each row's four products
// into that row's lane: a group's four row sums build up in one register.
#include <arm_neon.h>

#include "engine/kernels/batch_matmul_isa.h"

namespace {

// The four row sums of one token group against one group of the tile.
inline int32x4_t tile_group_sums(const int8_t* tg, const int8_t* a) {
  int32x4_t d = vdupq_n_s32(0);
  for (int j = 0; j < 8; ++j) {
    const int8x16_t x = vld1q_s8(a + 16 * j);
    const int8_t* u = tg + 64 * j;
    d = vdotq_laneq_s32(d, vld1q_s8(u), x, 0);
    d = vdotq_laneq_s32(d, vld1q_s8(u + 16), x, 1);
    d = vdotq_laneq_s32(d, vld1q_s8(u + 32), x, 2);
    d = vdotq_laneq_s32(d, vld1q_s8(u + 48), x, 3);
  }
  return d;
}

}  // namespace

void matmul_tile_block_dotprod(const int8_t* tile, const float* h4, int32_t groups, const int8_t* act,
                               int64_t token_stride, const float* factors, int32_t n, float* acc) {
  int32_t t = 0;
  // Four tokens share each load of the tile.
  for (; t + 4 <= n; t += 4) {
    float32x4_t total[4];
    for (int i = 0; i < 4; ++i) total[i] = vdupq_n_f32(0.0f);
    for (int32_t g = 0; g < groups; ++g) {
      const int8_t* tg = tile + static_cast<int64_t>(g) * 512;
      const int8_t* a[4];
      for (int i = 0; i < 4; ++i) a[i] = act + (t + i) * token_stride + static_cast<int64_t>(g) * 128;
      int32x4_t d[4];
      for (int i = 0; i < 4; ++i) d[i] = vdupq_n_s32(0);
      for (int j = 0; j < 8; ++j) {
        const int8_t* u = tg + 64 * j;
        const int8x16_t u0 = vld1q_s8(u), u1 = vld1q_s8(u + 16), u2 = vld1q_s8(u + 32), u3 = vld1q_s8(u + 48);
        for (int i = 0; i < 4; ++i) {
          const int8x16_t x = vld1q_s8(a[i] + 16 * j);
          d[i] = vdotq_laneq_s32(d[i], u0, x, 0);
          d[i] = vdotq_laneq_s32(d[i], u1, x, 1);
          d[i] = vdotq_laneq_s32(d[i], u2, x, 2);
          d[i] = vdotq_laneq_s32(d[i], u3, x, 3);
        }
      }
      const float32x4_t h = vld1q_f32(h4 + 4 * g);
      for (int i = 0; i < 4; ++i) {
        const float32x4_t f = vmulq_f32(vdupq_n_f32(factors[static_cast<int64_t>(t + i) * groups + g]), h);
        total[i] = vfmaq_f32(total[i], vcvtq_f32_s32(d[i]), f);
      }
    }
    for (int i = 0; i < 4; ++i) vst1q_f32(acc + 4 * (t + i), total[i]);
  }
  for (; t < n; ++t) {
    float32x4_t total = vdupq_n_f32(0.0f);
    for (int32_t g = 0; g < groups; ++g) {
      const int32x4_t d = tile_group_sums(tile + static_cast<int64_t>(g) * 512,
                                          act + t * token_stride + static_cast<int64_t>(g) * 128);
      const float32x4_t f = vmulq_f32(vdupq_n_f32(factors[static_cast<int64_t>(t) * groups + g]),
                                      vld1q_f32(h4 + 4 * g));
      total = vfmaq_f32(total, vcvtq_f32_s32(d), f);
    }
    vst1q_f32(acc + 4 * t, total);
  }
}

void dot_tile_4x4_dotprod(const int8_t* const* acts, const int8_t* const* rows, int32_t length,
                          int32_t* out) {
  int32x4_t s[16];
  for (int i = 0; i < 16; ++i) s[i] = vdupq_n_s32(0);
  int32_t i = 0;
  for (; i + 16 <= length; i += 16) {
    int8x16_t r[4], a[4];
    for (int k = 0; k < 4; ++k) {
      r[k] = vld1q_s8(rows[k] + i);
      a[k] = vld1q_s8(acts[k] + i);
    }
    for (int t = 0; t < 4; ++t)
      for (int k = 0; k < 4; ++k) s[4 * t + k] = vdotq_s32(s[4 * t + k], r[k], a[t]);
  }
  for (int t = 0; t < 4; ++t) {
    // Lane k of the pairwise sums is row k's sum.
    const int32x4_t d = vpaddq_s32(vpaddq_s32(s[4 * t], s[4 * t + 1]), vpaddq_s32(s[4 * t + 2], s[4 * t + 3]));
    uint32_t sums[4];
    vst1q_u32(sums, vreinterpretq_u32_s32(d));
    for (int32_t j = i; j < length; ++j)
      for (int k = 0; k < 4; ++k) sums[k] += static_cast<uint32_t>(static_cast<int32_t>(acts[t][j]) * rows[k][j]);
    for (int k = 0; k < 4; ++k) out[4 * t + k] = static_cast<int32_t>(sums[k]);
  }
}
