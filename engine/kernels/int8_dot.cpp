/*
 * Chooses at each call which routine computes an int8 sum. The public entry points deal with an
 * empty length and the capability flag, then fall through to one shared helper that tests for
 * vector support and ends in the scalar loop. The matrix product takes rows four at a time when
 * the flag is set and one by one otherwise, turning integer sums into floats only at the end.
 */
#include "engine/kernels/int8_dot.h"

#include "engine/kernels/cpu_features.h"
#include "engine/kernels/int8_dot_isa.h"

int32_t dot_int8_portable(const int8_t* a, const int8_t* b, int32_t length) {
  // Summed modulo 2^32 like the vector paths, so that even a sum beyond the
  // 32-bit range (over 131,072 values) is defined and the same everywhere.
  uint32_t s = 0;
  // A negative product wraps: -128 * 127 = -16256 is added as 4294951040, and the final cast
  // restores the sign.
  for (int32_t i = 0; i < length; ++i) s += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * b[i]);
  return static_cast<int32_t>(s);
}

namespace {

// The flag-clear sum: widening multiplies.
int32_t dot_int8_widening(const int8_t* a, const int8_t* b, int32_t length) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) return dot_int8_avx2(a, b, length);
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) return dot_int8_neon(a, b, length);
#endif
  return dot_int8_portable(a, b, length);
}

}  // namespace

int32_t dot_int8(const int8_t* a, const int8_t* b, int32_t length) {
  if (length <= 0) return 0;
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag()) return dot_int8_vnni(a, b, length);
#elif defined(VARNEL_ISA_ARM)
  if (cpu_feature_flag()) return dot_int8_dotprod(a, b, length);
#endif
  return dot_int8_widening(a, b, length);
}

void dot_int8_4rows(const int8_t* x, const int8_t* r0, const int8_t* r1, const int8_t* r2,
                    const int8_t* r3, int32_t length, int32_t* out) {
  if (length <= 0) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag()) {
    dot_int8_4rows_vnni(x, r0, r1, r2, r3, length, out);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_feature_flag()) {
    dot_int8_4rows_dotprod(x, r0, r1, r2, r3, length, out);
    return;
  }
#endif
  out[0] = dot_int8_widening(x, r0, length);
  out[1] = dot_int8_widening(x, r1, length);
  out[2] = dot_int8_widening(x, r2, length);
  out[3] = dot_int8_widening(x, r3, length);
}

void gemv_int8_rows(const int8_t* x, const int8_t* rows, const float* row_scales, int32_t length,
                    int32_t row_count, float* out, float x_scale) {
  if (row_count <= 0) return;
  // Kept in 64 bits so that j * stride does not overflow on a large matrix.
  const int64_t stride = length > 0 ? length : 0;
  int32_t j = 0;
  if (cpu_feature_flag()) {
    for (; j + 4 <= row_count; j += 4) {
      int32_t d[4];
      const int8_t* r = rows + j * stride;
      dot_int8_4rows(x, r, r + stride, r + 2 * stride, r + 3 * stride, length, d);
      for (int k = 0; k < 4; ++k) out[j + k] = (x_scale * row_scales[j + k]) * static_cast<float>(d[k]);
    }
    // With 10 rows, j arrives here as 8 and rows 8 and 9 go singly, scaled in the same order so
    // their rounding matches.
    for (; j < row_count; ++j)
      out[j] = (x_scale * row_scales[j]) * static_cast<float>(dot_int8(x, rows + j * stride, length));
    return;
  }
  for (; j < row_count; ++j) {
    // The helper has no length check of its own, so an empty row is settled here.
    const int32_t d = length > 0 ? dot_int8_widening(x, rows + j * stride, length) : 0;
    out[j] = (x_scale * row_scales[j]) * static_cast<float>(d);
  }
}
