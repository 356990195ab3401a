// The one-token weight kernels of the flag-clear path on NEON: widening
// multiplies of the decoded weight bytes with the activation bytes, each
// product (at most 128 * 128) exact in 16 bits and pairs of them added into
// 32-bit lanes.
#include <arm_neon.h>

#include "engine/kernels/arm/weight_decode_neon.h"
#include "engine/kernels/weight_kernels_isa.h"

namespace {

struct WideningGroup {
  int32x4_t operator()(const int8x16_t* w, const int8x16_t* x) const {
    int32x4_t a = vdupq_n_s32(0), b = vdupq_n_s32(0);
    for (int j = 0; j < 8; ++j) {
      a = vpadalq_s16(a, vmull_s8(vget_low_s8(w[j]), vget_low_s8(x[j])));
      b = vpadalq_s16(b, vmull_high_s8(w[j], x[j]));
    }
    return vaddq_s32(a, b);
  }
};

}  // namespace

void matvec_rows_neon(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                      int32_t rows, int32_t groups, int32_t width, const int8_t* book, const int8_t* act,
                      const float* factors, float* out) {
  if (width == 4)
    matvec_rows_by_group_neon<4>(codes, row_stride, scales, scale_stride, rows, groups, book, act, factors,
                                 out, WideningGroup{});
  else
    matvec_rows_by_group_neon<2>(codes, row_stride, scales, scale_stride, rows, groups, book, act, factors,
                                 out, WideningGroup{});
}
