// The one-token weight kernels on the 8-bit dot-product instruction: the
// decoded weight bytes meet the activation bytes as they stand (SDOT is
// signed by signed), sixteen products to a register step.
#include <arm_neon.h>

#include "engine/kernels/arm/weight_decode_neon.h"
#include "engine/kernels/weight_kernels_isa.h"

namespace {

struct SdotGroup {
  int32x4_t operator()(const int8x16_t* w, const int8x16_t* x) const {
    int32x4_t a = vdotq_s32(vdupq_n_s32(0), w[0], x[0]);
    int32x4_t b = vdotq_s32(vdupq_n_s32(0), w[1], x[1]);
    for (int j = 2; j < 8; j += 2) {
      a = vdotq_s32(a, w[j], x[j]);
      b = vdotq_s32(b, w[j + 1], x[j + 1]);
    }
    return vaddq_s32(a, b);
  }
};

}  // namespace

void matvec_rows_dotprod(const uint8_t* codes, int64_t row_stride, const uint8_t* scales,
                         int64_t scale_stride, int32_t rows, int32_t groups, int32_t width,
                         const int8_t* book, const int8_t* act, const float* factors, float* out) {
  switch (width) {
    case 4:
      matvec_rows_by_group_neon<4>(codes, row_stride, scales, scale_stride, rows, groups, book, act, factors,
                                   out, SdotGroup{});
      break;
    case 2:
    case 5:
      matvec_rows_by_group_neon<2>(codes, row_stride, scales, scale_stride, rows, groups, book, act, factors,
                                   out, SdotGroup{});
      break;
    case 1:
      matvec_rows_by_group_neon<1>(codes, row_stride, scales, scale_stride, rows, groups, book, act, factors,
                                   out, SdotGroup{});
      break;
    default:
      for (int32_t r = 0; r < rows; ++r) out[r] = 0.0f;
  }
}
